// Branch synchronisation: push batches, pulled pages, error texts, guards, bad answers.
#include "core/secrets.h"
#include "core/settings.h"
#include "database/schema.h"
#include "net/sync_protocol.h"
#include "services/hq_link.h"
#include "services/sync_client.h"
#include "support/fake_hq.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"

#include <QTest>
#include <QtConcurrent>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cmath>
#include <limits>
#include <sqlite3.h>

using nlohmann::json;
using sync_client::PullStats;
using sync_client::PushStats;

namespace {

// Gives each test a database of its own inside the temporary home. Callers declare the home before
// the database, and locals are destroyed in reverse order, so the database is gone before its
// directory. Keep that order in new tests.
std::unique_ptr<Database> open_db(const testsupport::TempHome& home)
{
    auto db = testsupport::fresh_database(home);
    // Start from an empty outbox: the seeding of a fresh file leaves rows of its own.
    db->execute(QStringLiteral("DELETE FROM sync_outbox"));
    return db;
}

// Every insert leaves one row in the outbox, so n clients mean n pending changes. Starting from an
// empty table the ids run 1, 2, 3 and so on in insertion order, which push_rounds() relies on when
// it compares primary keys. One transaction keeps 1500 inserts down to a single commit.
void add_clients(Database& db, int n)
{
    Transaction tx(db);
    for (int i = 0; i < n; ++i)
        db.execute(QStringLiteral("INSERT INTO clients (nom) VALUES (?)"), {QStringLiteral("Client %1").arg(i)});
    tx.commit();
}

// Returns the new row's id, which callers use as the pk of pulled changes. The starting quantity
// of 10 is the base of later sums, such as 10 + 5 = 15 in failed_page_leaves_nothing_behind(). The
// cashier test uses the function of the same name in testsupport instead, hence its explicit
// qualifier.
qint64 add_product(Database& db, const QString& name = QStringLiteral("Doliprane 1g"))
{
    return db
        .execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, prix_achat, date_expiration, "
                                "code_barre) VALUES (?, 10, 250, 180, '2027-06-30', '6130000000017')"),
                 {name})
        .lastrowid;
}

// SQL NULL comes out as an empty string here, which would hide the difference between the two.
// Checks on nullable columns therefore wrap them in IFNULL(..., 'NULL').
QString text(Database& db, const QString& sql)
{
    return db.scalar(sql).toString();
}

// For whole numbers only: a fraction would be lost in the conversion, so a stock of 12.5 is
// checked through text() instead.
qint64 count(Database& db, const QString& sql)
{
    return db.scalar(sql).toLongLong();
}

// Builds a well-formed pull answer. Tests that need malformed text, duplicate keys or values of
// the wrong type write raw bytes instead, since a json object could not hold all of those.
json page_of(const json& changes, qint64 next_cursor, bool more = false)
{
    return {{"changes", changes}, {"next_cursor", next_cursor}, {"more", more}};
}

} // namespace

// Runs the synchronisation client against a fake headquarters served on this machine, and checks
// both the requests it receives and the rows left in SQLite. Going up, captured writes wait in
// sync_outbox, leave oldest first in batches and get a sent_at once accepted. Coming down, a page
// is applied together with its cursor in sync_state, or not at all. Qt Test runs every private
// slot, and a slot whose name ends in _data supplies the rows for the slot it is named after.
// Tests that touch a database create their own, so they do not depend on one another.
class TestSyncClient : public QObject {
    Q_OBJECT
private slots:
    void constructor_checks_data();
    void constructor_checks();
    void push_rounds_data();
    void push_rounds();
    void second_batch_failure_stops_the_push();
    void capped_pending_count_data();
    void capped_pending_count();
    void records_carry_the_current_state();
    void blob_token_and_branch_id();
    void request_headers_and_escapes();
    void failures_give_french_messages_data();
    void failures_give_french_messages();
    void failed_push_is_recorded_not_thrown();
    void outbox_reads_skip_the_rows_already_sent();
    void errors_never_carry_the_token();
    void apply_change_data();
    void apply_change();
    void product_update_keeps_lots_and_promotions();
    void own_pharmacy_row_keeps_its_link_data();
    void own_pharmacy_row_keeps_its_link();
    void failed_page_leaves_nothing_behind();
    void cursor_must_advance_data();
    void cursor_must_advance();
    void pages_follow_the_cursor();
    void bad_pages_data();
    void bad_pages();
    void huge_payload_is_applied();
    void pulled_rows_are_not_captured_but_local_writes_are();
    void cashier_sales_during_a_pull_are_never_refused();
    void one_run_at_a_time();
    void wire_records_round_trip();
    void body_writer_matches_the_records_data();
    void body_writer_matches_the_records();
    void hq_link_keeps_the_token_out_of_the_shared_row();
};

// The message column holds a fragment to look for in the error. An empty one means that the
// constructor has to succeed.
void TestSyncClient::constructor_checks_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("message");
    QTest::newRow("no url") << QString() << QStringLiteral("t") << QStringLiteral("Aucune URL HQ configurée.");
    QTest::newRow("blank url") << QStringLiteral("   ") << QStringLiteral("t")
                               << QStringLiteral("Aucune URL HQ configurée.");
    QTest::newRow("no token") << QStringLiteral("https://hq.example") << QString()
                              << QStringLiteral("Aucun jeton d'authentification configuré.");
    QTest::newRow("plain http elsewhere") << QStringLiteral("http://hq.example") << QStringLiteral("t")
                                          << QStringLiteral("Adresse HQ invalide");
    // The token travels in the Authorization header, where a carriage return and line feed would
    // end that header and begin another one. The error has to speak of the characters without
    // quoting them.
    QTest::newRow("token with a line break") << QStringLiteral("https://hq.example")
                                             << QStringLiteral("abc\r\nX-Evil: 1") << QStringLiteral("caractères");
    QTest::newRow("https and trailing slashes") << QStringLiteral("https://hq.example//") << QStringLiteral("t")
                                                << QString();
}

void TestSyncClient::constructor_checks()
{
    QFETCH(QString, url);
    QFETCH(QString, token);
    QFETCH(QString, message);
    testsupport::TempHome home;
    auto db = open_db(home);
    try {
        SyncClient c(*db, url, token);
        // Reached only when the constructor did not throw, so a row that expects a message fails
        // here, with this text as the failure report.
        QVERIFY2(message.isEmpty(), "the client was built");
        QCOMPARE(c.hq_url(), QStringLiteral("https://hq.example"));
    } catch (const SyncError& e) {
        // The emptiness test is needed because contains() is true for an empty string: without it,
        // an unexpected error on the valid row would pass.
        QVERIFY2(!message.isEmpty() && e.message().contains(message),
                 qPrintable(e.message()));
        QVERIFY(!e.message().contains(QStringLiteral("X-Evil")));
    }
}

// An accept_limit of -1 leaves the fake server without a limit, and batches lists the sizes it
// received. In the last row 1500 are pending: 1300 go out and 700 are accepted, the remaining 800
// go out and 700 are accepted, then the last 100 pass, giving three rounds.
void TestSyncClient::push_rounds_data()
{
    QTest::addColumn<int>("pending");
    QTest::addColumn<int>("accept_limit");
    QTest::addColumn<bool>("omit_accepted");
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("rounds");
    QTest::addColumn<QList<int>>("batches");
    QTest::addColumn<int>("batch");
    QTest::newRow("450 in three rounds") << 450 << -1 << false << 450 << 3 << QList<int>{200, 200, 50} << 200;
    // The limit applies to each batch. Of the first 200 rows 150 are accepted, the 50 left over
    // form the second batch, and since 50 is below the limit they all pass.
    QTest::newRow("150 of 200 accepted") << 200 << 150 << false << 200 << 2 << QList<int>{200, 50} << 200;
    // An answer without the accepted count is taken as nothing accepted. The push has to end after
    // that round, as asking again would send the same ten rows for ever. It is no failure either:
    // the failed count stays 0.
    QTest::newRow("no accepted key") << 10 << -1 << true << 0 << 1 << QList<int>{10} << 200;
    QTest::newRow("nothing accepted") << 10 << 0 << false << 0 << 1 << QList<int>{10} << 200;
    QTest::newRow("nothing pending") << 0 << -1 << false << 0 << 0 << QList<int>{} << 200;
    // Rows are marked by lists of ids: more than one list per batch here.
    QTest::newRow("700 of batches of 1300 accepted")
        << 1500 << 700 << false << 1500 << 3 << QList<int>{1300, 800, 100} << 1300;
}

// Compares three views of one push: the statistics returned, what the server received, and what is
// still pending in the outbox.
void TestSyncClient::push_rounds()
{
    QFETCH(int, pending);
    QFETCH(int, accept_limit);
    QFETCH(bool, omit_accepted);
    QFETCH(int, sent);
    QFETCH(int, rounds);
    QFETCH(QList<int>, batches);
    QFETCH(int, batch);
    testsupport::TempHome home;
    auto db = open_db(home);
    add_clients(*db, pending);
    testsupport::FakeHq hq;
    hq.set_accept_limit(accept_limit);
    hq.set_omit_accepted(omit_accepted);
    SyncClient client(*db, hq.base_url(), hq.token());
    const PushStats s = client.push_pending(batch);
    QCOMPARE(s.sent, sent);
    QCOMPARE(s.failed, 0);
    QCOMPARE(s.rounds, rounds);
    QCOMPARE(hq.batch_sizes(), batches);
    QCOMPARE(client.pending_count(), qint64(pending - sent));
    QCOMPARE(s.to_map().value(QStringLiteral("sent")).toInt(), sent);
    // Sent rows are exactly the oldest ones, each stored once, in order.
    const QList<json> stored = omit_accepted ? QList<json>() : hq.stored();
    // When the accepted key is omitted the expected sent count is 0, so the list was replaced by
    // an empty one and the loop below has nothing to compare.
    QCOMPARE(stored.size(), sent);
    for (int i = 0; i < stored.size(); ++i)
        QCOMPARE(stored.at(i)["pk"].get<qint64>(), qint64(i + 1));
    // Leaves out -1 (no limit) and 0 (the push ends after one batch), as well as a queue too short
    // to be refused in part. In the remaining rows a second batch exists.
    if (accept_limit > 0 && pending > accept_limit) {
        // The refused tail leads the next batch.
        const QList<json> pushed = hq.pushed();
        // The pushed list joins all batches, refused records included. With a batch of 200 and a
        // limit of 150, index 200 opens the second batch and index 150 is the first refused record
        // of the first batch; both are client 151.
        QCOMPARE(pushed.at(batch)["pk"], pushed.at(accept_limit)["pk"]);
    }
}

// The capped count stops one past the cap, which is enough to tell "exactly 10" from "more than
// 10": 500 pending with a cap of 10 gives 11. A negative cap counts as 0, so the answer is then 1
// if anything is pending and 0 otherwise.
void TestSyncClient::capped_pending_count_data()
{
    QTest::addColumn<int>("pending");
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("cap");
    QTest::addColumn<qint64>("counted");
    QTest::newRow("empty outbox") << 0 << 0 << 10 << qint64(0);
    QTest::newRow("below the cap") << 7 << 0 << 10 << qint64(7);
    QTest::newRow("exactly the cap") << 10 << 0 << 10 << qint64(10);
    QTest::newRow("one above the cap") << 11 << 0 << 10 << qint64(11);
    QTest::newRow("far above the cap") << 500 << 0 << 10 << qint64(11);
    QTest::newRow("sent rows are not counted") << 10 << 40 << 10 << qint64(10);
    QTest::newRow("only sent rows") << 0 << 40 << 10 << qint64(0);
    QTest::newRow("cap zero says whether any") << 3 << 0 << 0 << qint64(1);
    QTest::newRow("cap zero, none") << 0 << 5 << 0 << qint64(0);
    QTest::newRow("negative cap as zero") << 3 << 0 << -4 << qint64(1);
}

void TestSyncClient::capped_pending_count()
{
    QFETCH(int, pending);
    QFETCH(int, sent);
    QFETCH(int, cap);
    QFETCH(qint64, counted);
    testsupport::TempHome home;
    auto db = open_db(home);
    // Sent rows first, as a push leaves them: the pending ones are the newest.
    add_clients(*db, sent);
    // The update has no WHERE clause and marks whatever is in the outbox, so it has to run before
    // the pending clients are added.
    db->execute(QStringLiteral("UPDATE sync_outbox SET sent_at = CURRENT_TIMESTAMP"));
    add_clients(*db, pending);
    QCOMPARE(sync_client::pending_count_capped(*db, cap), counted);
    // No server is started for this address, because counting reads the local database alone. The
    // member function has no cap: it gives 500 where the capped one gives 11.
    SyncClient client(*db, QStringLiteral("http://127.0.0.1:9"), QStringLiteral("jeton"));
    QCOMPARE(client.pending_count(), qint64(pending));
}

// Sorts 450 rows into three groups after a failure in the middle: 200 sent, 200 tried and refused,
// 50 never tried. A failed batch ends the push, so the third one is not sent.
void TestSyncClient::second_batch_failure_stops_the_push()
{
    testsupport::TempHome home;
    auto db = open_db(home);
    add_clients(*db, 450);
    testsupport::FakeHq hq;
    // The first push succeeds and the second one onwards gets a 503. The refused batch still
    // counts as a round in the statistics, but the server does not list it among its batch sizes.
    hq.fail_pushes_from(2);
    SyncClient client(*db, hq.base_url(), hq.token());
    const PushStats s = client.push_pending();
    QCOMPARE(s.sent, 200);
    QCOMPARE(s.failed, 200);
    QCOMPARE(s.rounds, 2);
    QCOMPARE(hq.batch_sizes(), (QList<int>{200}));
    // Positions in the outbox, 1 = oldest.
    const QString pos = QStringLiteral("(id - (SELECT MIN(id) FROM sync_outbox) + 1)");
    // The attempts column counts failures, not sends, so a row accepted the first time keeps 0.
    // Positions are taken from the smallest id, which does not move because sent rows stay in the
    // table.
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE sent_at IS NOT NULL AND attempts = 0 AND ") +
                            pos + QStringLiteral(" <= 200")),
             200);
    // The whole batch shares the failure: each of its 200 rows gets one attempt and stays pending.
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE sent_at IS NULL AND attempts = 1 AND ") +
                            pos + QStringLiteral(" BETWEEN 201 AND 400")),
             200);
    // Rows beyond the failed batch carry no trace of the error, since they were never part of a
    // request.
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE attempts = 0 AND last_error IS NULL AND ") +
                            pos + QStringLiteral(" > 400")),
             50);
    const QString expected = QStringLiteral("HTTP 503: {\"detail\":\"maintenance\"}");
    QCOMPARE(text(*db, QStringLiteral("SELECT last_error FROM sync_outbox WHERE ") + pos + QStringLiteral(" = 300")),
             expected);
    QCOMPARE(client.last_error().value_or(QString()), expected);
    // The 200 refused rows plus the 50 untried ones.
    QCOMPARE(client.pending_count(), qint64(250));
    // Once HQ is back, the failed rows go first and the error is cleared.
    hq.fail_pushes_from(0);
    QCOMPARE(client.push_pending().sent, 250);
    QVERIFY(!client.last_error().has_value());
}

// An outbox entry says which row changed, and the payload is read from the table at the time of
// the push. Several edits of one row therefore all send its final state, and any entry whose row
// no longer exists becomes a deletion.
void TestSyncClient::records_carry_the_current_state()
{
    testsupport::TempHome home;
    auto db = open_db(home);
    const qint64 gone = db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Éphémère')")).lastrowid;
    db->execute(QStringLiteral("UPDATE clients SET telephone = '1' WHERE id = ?"), {gone});
    db->execute(QStringLiteral("UPDATE clients SET telephone = '2' WHERE id = ?"), {gone});
    // The insert, both updates and this deletion make four entries for the same id. The next
    // insert must not receive that id again, or these entries would find a living row and be sent
    // with its values.
    db->execute(QStringLiteral("DELETE FROM clients WHERE id = ?"), {gone});
    const qint64 kept = db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Avant')")).lastrowid;
    db->execute(QStringLiteral("UPDATE clients SET nom = 'Après', age = 41 WHERE id = ?"), {kept});

    testsupport::FakeHq hq;
    SyncClient client(*db, hq.base_url(), hq.token());
    // Four entries for the deleted client and two for the one that was kept.
    QCOMPARE(client.push_pending().sent, 6);
    const QList<json> pushed = hq.pushed();
    QCOMPARE(pushed.size(), 6);
    // The original letters I, U and U are replaced by D as well, with no payload, because nothing
    // is left to read.
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(pushed.at(i)["op"], json("D"));
        QCOMPARE(pushed.at(i)["pk"].get<qint64>(), gone);
        QVERIFY(pushed.at(i)["payload"].is_null());
    }
    // A row that still exists keeps the letter of each entry, yet the insert already carries the
    // later name and age.
    QCOMPARE(pushed.at(4)["op"], json("I"));
    QCOMPARE(pushed.at(5)["op"], json("U"));
    for (int i = 4; i < 6; ++i) {
        QCOMPARE(pushed.at(i)["payload"]["nom"], json("Après"));
        QCOMPARE(pushed.at(i)["payload"]["age"], json(41));
        QCOMPARE(pushed.at(i)["payload"]["id"].get<qint64>(), kept);
        QCOMPARE(pushed.at(i)["table"], json("clients"));
        QVERIFY(pushed.at(i)["branch_ts"].is_string());
    }
}

// Covers the values that are altered on their way out: bytes become hexadecimal text, the token
// column is blanked, and an outbox row without a pharmacy takes the branch number of the client.
void TestSyncClient::blob_token_and_branch_id()
{
    testsupport::TempHome home;
    auto db = open_db(home);
    // JSON has no type for raw bytes, so the two bytes 01 AB are expected as the lower-case text
    // "01ab".
    db->execute(QStringLiteral("INSERT INTO clients (nom, remarques) VALUES ('Blob', X'01AB')"));
    // An earlier version kept the token in the shared row: it never leaves in clear.
    db->execute(QStringLiteral("UPDATE pharmacies SET sync_token = 'ancien-jeton-secret' WHERE id = 1"));
    // A pharmacy_id of 0 makes the push fall back on the branch number given to the constructor, 7
    // here. The client row keeps its own value of 1.
    db->execute(QStringLiteral("UPDATE sync_outbox SET pharmacy_id = 0 WHERE table_name = 'pharmacies'"));
    testsupport::FakeHq hq;
    SyncClient client(*db, hq.base_url(), hq.token(), 7);
    client.push_pending();
    const QList<json> pushed = hq.pushed();
    QCOMPARE(pushed.size(), 2);
    QCOMPARE(pushed.at(0)["payload"]["remarques"], json("01ab"));
    QCOMPARE(pushed.at(0)["branch_pharmacy_id"], json(1));
    QCOMPARE(pushed.at(1)["table"], json("pharmacies"));
    QVERIFY(pushed.at(1)["payload"]["sync_token"].is_null());
    QCOMPARE(pushed.at(1)["branch_pharmacy_id"], json(7));
    // Searches the raw bodies and not only the parsed field, so a token that slipped into another
    // place would be found too.
    for (const auto& r : hq.requests())
        QVERIFY(!r.body.contains("ancien-jeton-secret"));
}

// Sends one request of each kind and inspects it as received: a ping, a push and a pull. The slash
// added to the address must not show up as a double slash in the path.
void TestSyncClient::request_headers_and_escapes()
{
    testsupport::TempHome home;
    auto db = open_db(home);
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Hélène العربية')"));
    testsupport::FakeHq hq;
    SyncClient client(*db, hq.base_url() + QStringLiteral("/"), hq.token(), 3);
    QCOMPARE(client.ping().value(QStringLiteral("pharmacy_id")).toInt(), 1);
    client.push_pending();
    client.pull_remote(50);
    const auto requests = hq.requests();
    QCOMPARE(requests.size(), 3);
    for (const auto& r : requests) {
        QCOMPARE(r.headers.value(QStringLiteral("authorization")), QStringLiteral("Bearer ") + hq.token());
        QCOMPARE(r.headers.value(QStringLiteral("x-pharmacy-id")), QStringLiteral("3"));
        // Only the push has a body, so the content type is expected on POST and must be absent
        // from both GET requests.
        QCOMPARE(r.headers.contains(QStringLiteral("content-type")), r.method == QLatin1String("POST"));
    }
    QCOMPARE(requests.at(0).path, QStringLiteral("/v1/ping"));
    QCOMPARE(requests.at(1).headers.value(QStringLiteral("content-type")), QStringLiteral("application/json"));
    QVERIFY(requests.at(1).body.contains("H\\u00e9l\\u00e8ne"));
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // the comparison without it. The Arabic part of the name is covered by this loop.
    for (const char c : requests.at(1).body)
        QVERIFY(uchar(c) < 0x80);
    // A fresh database has no stored cursor, and the pull then starts from 0. The limit is the
    // page size passed to pull_remote().
    QCOMPARE(requests.at(2).query.value(QStringLiteral("since")), QStringLiteral("0"));
    QCOMPARE(requests.at(2).query.value(QStringLiteral("limit")), QStringLiteral("50"));
}

// Only the beginning of each message is fixed, because what follows a network error comes from the
// system or the network library.
void TestSyncClient::failures_give_french_messages_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("html answer") << QStringLiteral("html") << QStringLiteral("Réponse HQ illisible");
    QTest::newRow("json that is not an object") << QStringLiteral("array") << QStringLiteral("Réponse HQ inattendue");
    QTest::newRow("wrong token") << QStringLiteral("token") << QStringLiteral("HTTP 401: {\"detail\":\"Jeton invalide\"}");
    QTest::newRow("connection closed") << QStringLiteral("close") << QStringLiteral("Erreur réseau : ");
    QTest::newRow("no answer in time") << QStringLiteral("stall") << QStringLiteral("Erreur réseau : ");
    QTest::newRow("nobody listening") << QStringLiteral("refused") << QStringLiteral("Connexion impossible : ");
}

// Runs two kinds of case. While the server is alive, ping and pull both have to throw a message
// with the expected beginning; in the "refused" mode the client is used only after the server has
// been destroyed.
void TestSyncClient::failures_give_french_messages()
{
    QFETCH(QString, mode);
    QFETCH(QString, prefix);
    testsupport::TempHome home;
    auto db = open_db(home);
    QString url;
    QString token = QStringLiteral("jeton-hq-de-test");
    {
        testsupport::FakeHq hq;
        url = hq.base_url();
        if (mode == QLatin1String("refused")) {
            // The server is gone once this scope ends; its port stays closed.
        } else {
            if (mode == QLatin1String("html"))
                hq.set_garbage("<html><body>Bad gateway</body></html>");
            if (mode == QLatin1String("array"))
                hq.set_garbage("[1,2]", "application/json");
            if (mode == QLatin1String("token"))
                token = QStringLiteral("mauvais-jeton");
            if (mode == QLatin1String("close"))
                hq.set_close_connection(true);
            if (mode == QLatin1String("stall"))
                hq.set_stall_seconds(5);
            // The last argument limits the wait to one second, well below the five seconds of the
            // stalled server, so that row ends with a timeout instead of a late answer.
            SyncClient client(*db, url, token, 1, 1.0);
            try {
                client.ping();
                QFAIL("no error");
            } catch (const SyncError& e) {
                QVERIFY2(e.message().startsWith(prefix), qPrintable(e.message()));
                // Holds for the wrong token as well: a refused credential must not be repeated in
                // the text shown to the user.
                QVERIFY(!e.message().contains(token));
            }
            try {
                // A pull throws just as a ping does, whereas a push records the failure in the
                // outbox and returns.
                client.pull_remote();
                QFAIL("no error");
            } catch (const SyncError& e) {
                QVERIFY2(e.message().startsWith(prefix), qPrintable(e.message()));
            }
            // Every mode with a live server ends here. Only "refused" goes on to the client below,
            // where the closed port gives "Connexion impossible" and not "Erreur réseau".
            return;
        }
    }
    SyncClient client(*db, url, token, 1, 1.0);
    try {
        client.ping();
        QFAIL("no error");
    } catch (const SyncError& e) {
        QVERIFY2(e.message().startsWith(prefix), qPrintable(e.message()));
    }
}

// An unreadable answer to a push counts as a failed batch. All three rows stay pending with one
// attempt each, so the attempts add up to 3, and the text can be read back through last_error().
void TestSyncClient::failed_push_is_recorded_not_thrown()
{
    testsupport::TempHome home;
    auto db = open_db(home);
    add_clients(*db, 3);
    testsupport::FakeHq hq;
    hq.set_garbage("<html>oops</html>");
    SyncClient client(*db, hq.base_url(), hq.token());
    const PushStats s = client.push_pending();
    QCOMPARE(s.failed, 3);
    QCOMPARE(s.sent, 0);
    QVERIFY(client.last_error().value_or(QString()).startsWith(QStringLiteral("Réponse HQ illisible")));
    QCOMPARE(count(*db, QStringLiteral("SELECT SUM(attempts) FROM sync_outbox")), 3);
}

// Watches the statements the client runs, then asks SQLite for the plan of each one. A query that
// skips the index would still give correct results and only become slower as sent rows pile up, so
// result checks alone would not notice it.
void TestSyncClient::outbox_reads_skip_the_rows_already_sent()
{
    testsupport::TempHome home;
    auto db = open_db(home);
    add_clients(*db, 300);
    db->execute(QStringLiteral("UPDATE sync_outbox SET sent_at = CURRENT_TIMESTAMP"));
    add_clients(*db, 3);
    // Every query the client sends to the outbox, as this thread's connection runs it.
    QStringList queries;
    // SQLite expects a plain C function pointer, which a lambda can become only if it captures
    // nothing; the list therefore travels through the context pointer. sqlite3_sql() returns the
    // text with its question marks in place, so the statement can be explained later.
    const auto on_statement = [](unsigned, void* ctx, void* stmt, void*) -> int {
        const QString sql = QString::fromUtf8(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        if (sql.startsWith(QLatin1String("SELECT")) && sql.contains(QLatin1String("sync_outbox")))
            static_cast<QStringList*>(ctx)->append(sql);
        return 0;
    };
    sqlite3_trace_v2(db->conn(), SQLITE_TRACE_STMT, on_statement, &queries);
    testsupport::FakeHq hq;
    // With batches of one row, the first is accepted and the second refused. A single call thus
    // covers the reads made after a success and those around a failure, and leaves two rows
    // pending.
    hq.fail_pushes_from(2);
    SyncClient client(*db, hq.base_url(), hq.token());
    QCOMPARE(client.push_pending(1).sent, 1);
    QCOMPARE(client.pending_count(), qint64(2));
    QVERIFY(client.last_error().has_value());
    // The callback holds a pointer to a local list that is destroyed before the database, so
    // tracing has to be switched off here.
    sqlite3_trace_v2(db->conn(), 0, nullptr, nullptr);
    queries.removeDuplicates();
    // Keeps the loop below from passing on an empty list, for instance if the client wrote its
    // SELECT in another case and the filter no longer caught it.
    QVERIFY2(queries.size() >= 3, qPrintable(queries.join(QLatin1Char('\n'))));
    // None walks the whole outbox: a pharmacy's years of sent rows stay unread.
    for (const QString& sql : std::as_const(queries)) {
        // Each placeholder gets an empty value. EXPLAIN QUERY PLAN does not run the statement, so
        // the values bound make no difference to what is checked.
        const Rows plan = db->fetchall(QStringLiteral("EXPLAIN QUERY PLAN ") + sql,
                                       QVariantList(sql.count(QLatin1Char('?'))));
        for (const Row& step : plan) {
            const QString detail = step.value(QStringLiteral("detail")).toString();
            if (detail.contains(QLatin1String("sync_outbox")))
                QVERIFY2(detail.contains(QLatin1String("idx_outbox_pending")), qPrintable(sql + QStringLiteral(" → ") + detail));
        }
    }
}

// Masking has to come before shortening. The 180 dots and "Bearer " put 187 characters ahead of
// the token, so a cut at 200 would keep its first 13; a search for the whole token after that cut
// would find nothing to mask.
void TestSyncClient::errors_never_carry_the_token()
{
    testsupport::TempHome home;
    auto db = open_db(home);
    add_clients(*db, 2);
    testsupport::FakeHq hq;
    // A headquarters that echoes the request back, the token straddling the 200-character cut.
    const QByteArray echo = QByteArray(180, '.') + "Bearer " + hq.token().toUtf8() + " rejected";
    hq.fail_pushes_from(1, 401, echo);
    SyncClient client(*db, hq.base_url(), hq.token());
    QCOMPARE(client.push_pending().failed, 2);
    const QString error = client.last_error().value_or(QString());
    QVERIFY2(error.startsWith(QStringLiteral("HTTP 401: ")), qPrintable(error));
    QVERIFY(error.contains(QStringLiteral("Bearer •••")));
    // Looks for the first six characters rather than the full token, because a shortened piece is
    // exactly what could remain.
    QVERIFY2(!error.contains(hq.token().left(6)), qPrintable(error));
    // The same text is stored on the outbox rows, so the table is searched as well as the message
    // returned.
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE instr(last_error, ?) > 0"),
                        {hq.token().left(6)})
                 .toInt(),
             0);
}

// Each row sends one change as raw JSON and compares a single query result. An ignored change has
// to leave the prepared row exactly as it was. The text is kept raw because duplicate keys,
// escapes and number spellings would be lost if the change were built as a json object.
void TestSyncClient::apply_change_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<int>("applied");
    QTest::addColumn<QString>("check");
    QTest::addColumn<QString>("expected");

    const QStringList client5 = {QStringLiteral("INSERT INTO clients (id, nom, age) VALUES (5, 'Amine', NULL)")};
    const QString client_row = QStringLiteral("SELECT nom || '|' || IFNULL(age, 'NULL') FROM clients WHERE id = 5");
    const QStringList product3 = {
        QStringLiteral("INSERT INTO medicaments (id, nom, quantite, date_expiration) VALUES (3, 'Smecta', 10, '2027-01-01')")};
    const QString qty = QStringLiteral("SELECT quantite FROM medicaments WHERE id = 3");

    // The table exists in the database but is not one of the shared ones, so headquarters cannot
    // write local settings through a pull.
    QTest::newRow("unknown table ignored")
        << client5 << QByteArray(R"({"table":"app_settings","op":"I","pk":1,"payload":{"key":"x","value":"y"}})") << 0
        << QStringLiteral("SELECT COUNT(*) FROM app_settings WHERE key = 'x'") << QStringLiteral("0");
    QTest::newRow("unknown letter ignored")
        << client5 << QByteArray(R"({"table":"clients","op":"X","pk":5,"payload":{"nom":"Z"}})") << 0 << client_row
        << QStringLiteral("Amine|NULL");
    QTest::newRow("text pk ignored")
        << client5 << QByteArray(R"({"table":"clients","op":"U","pk":"5","payload":{"nom":"Z"}})") << 0 << client_row
        << QStringLiteral("Amine|NULL");
    // 5.0 equals 5 in value, but it is a real in JSON, and only an integer is taken as a primary
    // key.
    QTest::newRow("real pk ignored")
        << client5 << QByteArray(R"({"table":"clients","op":"U","pk":5.0,"payload":{"nom":"Z"}})") << 0 << client_row
        << QStringLiteral("Amine|NULL");
    // The largest signed 64-bit integer is 9223372036854775807, and this is one more. It must be
    // refused, not wrapped round to another id.
    QTest::newRow("pk of 2^63 ignored")
        << client5 << QByteArray(R"({"table":"clients","op":"D","pk":9223372036854775808})") << 0
        << QStringLiteral("SELECT COUNT(*) FROM clients") << QStringLiteral("1");
    QTest::newRow("payload not an object ignored")
        << client5 << QByteArray(R"({"table":"clients","op":"U","pk":5,"payload":"nom=Z"})") << 0 << client_row
        << QStringLiteral("Amine|NULL");
    // One unusable value discards the whole change: the name, valid on its own, is not written
    // either.
    QTest::newRow("nested value ignored whole")
        << client5 << QByteArray(R"({"table":"clients","op":"U","pk":5,"payload":{"nom":"Z","age":{"x":1}}})") << 0
        << client_row << QStringLiteral("Amine|NULL");
    QTest::newRow("record that is not an object ignored")
        << client5 << QByteArray(R"(["clients","U",5,{"nom":"Z"}])") << 0 << client_row << QStringLiteral("Amine|NULL");
    QTest::newRow("table as a number ignored")
        << client5 << QByteArray(R"({"table":2,"op":"U","pk":5,"payload":{"nom":"Z"}})") << 0 << client_row
        << QStringLiteral("Amine|NULL");
    QTest::newRow("lower-case letter ignored")
        << client5 << QByteArray(R"({"table":"clients","op":"u","pk":5,"payload":{"nom":"Z"}})") << 0 << client_row
        << QStringLiteral("Amine|NULL");
    QTest::newRow("payload as a list ignored")
        << client5 << QByteArray(R"({"table":"clients","op":"U","pk":5,"payload":[["nom","Z"]]})") << 0
        << client_row << QStringLiteral("Amine|NULL");
    QTest::newRow("list value ignored whole")
        << client5 << QByteArray(R"({"table":"clients","op":"I","pk":5,"payload":{"nom":"Z","age":[1,2]}})") << 0
        << client_row << QStringLiteral("Amine|NULL");
    QTest::newRow("value beyond 64 bits ignored whole")
        << client5 << QByteArray(R"({"table":"clients","op":"U","pk":5,"payload":{"nom":"Z","age":18446744073709551615}})")
        << 0 << client_row << QStringLiteral("Amine|NULL");
    // The letter A adds to the current value instead of replacing it. NULL counts as 0, so 0 + 5 =
    // 5, and a text that is not a number is skipped without cancelling the rest.
    QTest::newRow("additive on NULL, text left alone")
        << client5 << QByteArray(R"({"table":"clients","op":"A","pk":5,"payload":{"age":5,"nom":"abc"}})") << 1
        << client_row << QStringLiteral("Amine|5");
    // The text is read as a number despite its spaces: 10 - 4 = 6.
    QTest::newRow("additive from numeric text")
        << product3 << QByteArray(R"({"table":"medicaments","op":"A","pk":3,"payload":{"quantite":" -4 "}})") << 1
        << qty << QStringLiteral("6");
    // Neither id nor pharmacy_id is ever added to. With nothing else in the payload there is no
    // work left, and the change counts as ignored.
    QTest::newRow("additive with only id and pharmacy_id ignored")
        << product3 << QByteArray(R"({"table":"medicaments","op":"A","pk":3,"payload":{"id":9,"pharmacy_id":2}})")
        << 0 << qty << QStringLiteral("10");
    // No row is created for the missing id, yet the change counts as applied. Product 3 is read
    // only to show that it was left alone.
    QTest::newRow("additive on a missing row applied")
        << product3 << QByteArray(R"({"table":"medicaments","op":"A","pk":99,"payload":{"quantite":1}})") << 1 << qty
        << QStringLiteral("10");
    QTest::newRow("additive with null ignored")
        << product3 << QByteArray(R"({"table":"medicaments","op":"A","pk":3,"payload":{"quantite":null}})") << 0
        << qty << QStringLiteral("10");
    // A column that does not exist here is dropped alone and the known ones are still written,
    // unlike a nested value, which discards the whole change.
    QTest::newRow("unknown column dropped")
        << client5 << QByteArray(R"({"table":"clients","op":"U","pk":5,"payload":{"nom":"Sara","couleur":"bleu"}})")
        << 1 << client_row << QStringLiteral("Sara|NULL");
    // Column names cannot be bound as parameters, so only names known to the table may reach the
    // statement. This one is dropped as unknown, the age of 30 is still written, and the last
    // figure shows that the ventes table exists.
    QTest::newRow("column name that is SQL dropped")
        << client5
        << QByteArray(R"({"table":"clients","op":"U","pk":5,"payload":{"nom\" = 'x'; DROP TABLE ventes; --":1,"age":30}})")
        << 1 << QStringLiteral("SELECT nom || '|' || age || '|' || (SELECT COUNT(*) FROM sqlite_master WHERE name = "
                               "'ventes') FROM clients WHERE id = 5")
        << QStringLiteral("Amine|30|1");
    // Only the last value of a repeated key counts, even for validity: the nested age is replaced
    // by 31, so the change is accepted. The next row has the reverse order and is ignored.
    QTest::newRow("duplicate key keeps the last value")
        << client5
        << QByteArray(
               R"({"table":"clients","op":"U","pk":5,"payload":{"nom":"Z","age":{"x":1},"age":31,"nom":"Sara"}})")
        << 1 << client_row << QStringLiteral("Sara|31");
    QTest::newRow("duplicate key whose last value is nested ignored whole")
        << client5 << QByteArray(R"({"table":"clients","op":"U","pk":5,"payload":{"age":31,"age":[1]}})") << 0
        << client_row << QStringLiteral("Amine|NULL");
    QTest::newRow("escaped names and text")
        << client5
        << QByteArray(
               R"({"t\u0061ble":"cli\u0065nts","op":"\u0055","pk":5,"payload":{"n\u006fm":"\u00c9lod\u00ede \ud83d\ude00 \"B\"","\u0061ge":7}})")
        << 1 << client_row << QStringLiteral("Élodíe 😀 \"B\"|7");
    // 10 + 2.5 = 12.5. The earlier 100 must not be added, not even for a moment before the second
    // value is read.
    QTest::newRow("additive sums the last of duplicate keys")
        << product3
        << QByteArray(R"({"table":"medicaments","op":"A","pk":3,"payload":{"quantite":100,"quantite":"2.5e0"}})") << 1
        << qty << QStringLiteral("12.5");
    // True is stored as 1, and -0.5e1 as the real -5, which SQLite prints as "-5.0".
    QTest::newRow("booleans and reals written as numbers")
        << product3
        << QByteArray(R"({"table":"medicaments","op":"U","pk":3,"payload":{"quantite":true,"prix_vente":-0.5e1}})") << 1
        << QStringLiteral("SELECT quantite || '|' || prix_vente FROM medicaments WHERE id = 3")
        << QStringLiteral("1|-5.0");
    // Repeated keys of the record itself follow the same rule. The list given first as pk is
    // replaced by 5, and the deletion from another table never takes place.
    QTest::newRow("last record key wins")
        << client5
        << QByteArray(
               R"({"table":"ventes","table":"clients","op":"D","op":"U","pk":[5],"pk":5,"payload":{"nom":"X"},"payload":{"nom":"Y"}})")
        << 1 << client_row << QStringLiteral("Y|NULL");
    // The pk of the record decides the id. The 1 inside the payload is disregarded, and the row is
    // created as 42.
    QTest::newRow("insert of a new row")
        << QStringList{} << QByteArray(R"({"table":"clients","op":"I","pk":42,"payload":{"id":1,"nom":"Nouveau"}})")
        << 1 << QStringLiteral("SELECT id || nom FROM clients") << QStringLiteral("42Nouveau");
    // The row is already absent, which is the state asked for, so the change counts as applied.
    QTest::newRow("delete of a missing row applied")
        << client5 << QByteArray(R"({"table":"clients","op":"D","pk":77})") << 1
        << QStringLiteral("SELECT COUNT(*) FROM clients") << QStringLiteral("1");
    // The client is built without a branch number and treats pharmacy 1 as its own. The new name
    // is accepted, while the address and token, which decide where this branch connects, are left
    // out.
    QTest::newRow("own pharmacy keeps its link")
        << QStringList{QStringLiteral("UPDATE pharmacies SET sync_url = 'https://hq.example' WHERE id = 1")}
        << QByteArray(R"({"table":"pharmacies","op":"U","pk":1,"payload":{"nom":"Renommée","sync_url":"https://evil.example","sync_token":"x"}})")
        << 1 << QStringLiteral("SELECT nom || '|' || sync_url || '|' || IFNULL(sync_token, 'NULL') FROM pharmacies WHERE id = 1")
        << QStringLiteral("Renommée|https://hq.example|NULL");
    QTest::newRow("own pharmacy never deleted")
        << QStringList{} << QByteArray(R"({"table":"pharmacies","op":"D","pk":1})") << 0
        << QStringLiteral("SELECT COUNT(*) FROM pharmacies WHERE id = 1") << QStringLiteral("1");
    QTest::newRow("another pharmacy takes its link")
        << QStringList{} << QByteArray(R"({"table":"pharmacies","op":"I","pk":2,"payload":{"nom":"Annexe","sync_url":"https://b.example"}})")
        << 1 << QStringLiteral("SELECT sync_url FROM pharmacies WHERE id = 2") << QStringLiteral("https://b.example");
}

void TestSyncClient::apply_change()
{
    QFETCH(QStringList, setup);
    QFETCH(QByteArray, change);
    QFETCH(int, applied);
    QFETCH(QString, check);
    QFETCH(QString, expected);
    testsupport::TempHome home;
    auto db = open_db(home);
    for (const QString& sql : setup)
        db->execute(sql);
    // The setup statements were captured like any local write. Clearing them makes the final count
    // of zero speak for the pull alone.
    db->execute(QStringLiteral("DELETE FROM sync_outbox"));
    testsupport::FakeHq hq;
    hq.queue_page(QByteArray("{\"changes\":[") + change + "],\"next_cursor\":10,\"more\":false}");
    SyncClient client(*db, hq.base_url(), hq.token());
    const PullStats s = client.pull_remote();
    QCOMPARE(s.applied, applied);
    // The page holds a single change, so it is either applied or ignored.
    QCOMPARE(s.ignored, 1 - applied);
    QCOMPARE(s.rounds, 1);
    QCOMPARE(text(*db, check), expected);
    // The cursor moves forward even when the change was ignored. Otherwise the next pull would
    // fetch the same unusable change again.
    QCOMPARE(text(*db, QStringLiteral("SELECT value FROM sync_state WHERE key = 'pull_cursor'")), QStringLiteral("10"));
    // This row exists only while a page is being applied, so none may remain afterwards.
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_state WHERE key = 'applying_remote'")), 0);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_outbox")), 0);
}

// A pulled product has to be updated in place. Replacing the row would delete it first, which
// could take its lots and promotions along and would lose the columns the payload does not
// mention, such as the barcode.
void TestSyncClient::product_update_keeps_lots_and_promotions()
{
    testsupport::TempHome home;
    auto db = open_db(home);
    const qint64 med = add_product(*db);
    db->execute(QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) VALUES (?, 4, '2027-01-01')"), {med});
    db->execute(QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) VALUES (?, 6, '2027-06-30')"), {med});
    db->execute(QStringLiteral("INSERT INTO promotions (medicament_id, kind, value) VALUES (?, 'percent', 10)"), {med});
    // Records which columns an update wrote (a temporary trigger of this connection, which applies the page).
    db->execute(QStringLiteral("CREATE TEMP TABLE written (what TEXT)"));
    // SQLite fires this trigger whenever nom appears in the SET list, even with an equal value. An
    // empty table at the end therefore proves that the column was left out of the update. Being
    // temporary, the trigger is seen by this connection only, so the pull has to run on this
    // thread.
    db->execute(QStringLiteral("CREATE TEMP TRIGGER name_written AFTER UPDATE OF nom ON medicaments "
                               "BEGIN INSERT INTO written VALUES ('nom'); END"));
    testsupport::FakeHq hq;
    json change = {{"table", "medicaments"}, {"op", "U"}, {"pk", med},
                   {"payload", {{"id", med}, {"nom", "Doliprane 1g"}, {"prix_vente", 275.5}}}};
    hq.queue_page(page_of(json::array({change}), 1));
    SyncClient client(*db, hq.base_url(), hq.token());
    QCOMPARE(client.pull_remote().applied, 1);
    QCOMPARE(db->scalar(QStringLiteral("SELECT prix_vente FROM medicaments WHERE id = ?"), {med}).toDouble(), 275.5);
    QCOMPARE(text(*db, QStringLiteral("SELECT code_barre FROM medicaments")), QStringLiteral("6130000000017"));
    QCOMPARE(count(*db, QStringLiteral("SELECT SUM(quantite) FROM lots")), 10);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM promotions")), 1);
    // The unchanged name was not rewritten (its search entry stays as it is).
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM written")), 0);
}

void TestSyncClient::own_pharmacy_row_keeps_its_link_data()
{
    QTest::addColumn<qint64>("branch");
    QTest::newRow("branch 1") << qint64(1);
    QTest::newRow("branch 4 of the chain") << qint64(4);
}

// Sends both pharmacies a new link, then a deletion of the branch's own row. Row 1 keeps its link
// in both cases. Row 4 takes the new address when the branch is 1, and keeps NULL when the branch
// is 4. The deletion is refused each time.
void TestSyncClient::own_pharmacy_row_keeps_its_link()
{
    QFETCH(qint64, branch);
    testsupport::TempHome home;
    auto db = open_db(home);
    db->execute(QStringLiteral("UPDATE pharmacies SET sync_url = 'https://hq.example' WHERE id = 1"));
    db->execute(QStringLiteral("INSERT INTO pharmacies (id, nom) VALUES (4, 'Annexe')"));
    const json evil = {{"sync_url", "https://evil.example"}, {"sync_token", "x"}, {"nom", "Renommée"}};
    testsupport::FakeHq hq;
    hq.queue_page(page_of(json::array({{{"table", "pharmacies"}, {"op", "U"}, {"pk", 1}, {"payload", evil}},
                                       {{"table", "pharmacies"}, {"op", "U"}, {"pk", 4}, {"payload", evil}},
                                       {{"table", "pharmacies"}, {"op", "D"}, {"pk", branch}}}),
                          1));
    SyncClient client(*db, hq.base_url(), hq.token(), branch);
    client.pull_remote();
    QCOMPARE(text(*db, QStringLiteral("SELECT nom || '|' || sync_url || '|' || IFNULL(sync_token, 'NULL') FROM "
                                      "pharmacies WHERE id = 1")),
             QStringLiteral("Renommée|https://hq.example|NULL"));
    // Another pharmacy's record takes what headquarters sends, unless it is this branch's own.
    QCOMPARE(text(*db, QStringLiteral("SELECT IFNULL(sync_url, 'NULL') FROM pharmacies WHERE id = 4")),
             branch == 4 ? QStringLiteral("NULL") : QStringLiteral("https://evil.example"));
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM pharmacies WHERE id = ") + QString::number(branch)), 1);
}

// A page is applied whole or not at all. The additive change shows why: had the first attempt kept
// its +5, fetching the page again would add it a second time.
void TestSyncClient::failed_page_leaves_nothing_behind()
{
    testsupport::TempHome home;
    auto db = open_db(home);
    const qint64 med = add_product(*db);
    db->execute(QStringLiteral("DELETE FROM sync_outbox"));
    const json good_a = {{"table", "medicaments"}, {"op", "A"}, {"pk", med}, {"payload", {{"quantite", 5}}}};
    const json good_i = {{"table", "clients"}, {"op", "I"}, {"pk", 8}, {"payload", {{"nom", "Karim"}}}};
    // No name and no expiry date: the database refuses the row.
    const json bad = {{"table", "medicaments"}, {"op", "I"}, {"pk", 50}, {"payload", {{"prix_vente", 1}}}};
    testsupport::FakeHq hq;
    hq.queue_page(page_of(json::array({good_a, good_i, bad}), 3));
    SyncClient client(*db, hq.base_url(), hq.token());
    try {
        client.pull_remote();
        QFAIL("no error");
    } catch (const SyncError& e) {
        // The message has to name the table and the id, so the record at fault can be found at
        // headquarters.
        QVERIFY2(e.message().contains(QStringLiteral("medicaments #50")), qPrintable(e.message()));
    }
    // Both good changes came before the bad one and had already run, so these values show that
    // they were rolled back.
    QCOMPARE(count(*db, QStringLiteral("SELECT quantite FROM medicaments")), 10);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM clients")), 0);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_state WHERE key IN ('applying_remote', 'pull_cursor')")), 0);
    // Fetched again once HQ fixed it: the additive change counts once.
    const json fixed = {{"table", "medicaments"}, {"op", "I"}, {"pk", 50},
                        {"payload", {{"nom", "Spasfon"}, {"date_expiration", "2028-01-01"}}}};
    hq.queue_page(page_of(json::array({good_a, good_i, fixed}), 3));
    QCOMPARE(client.pull_remote().applied, 3);
    // 10 + 5 = 15; a first attempt that had left something behind would give 20.
    QCOMPARE(count(*db, QStringLiteral("SELECT quantite FROM medicaments WHERE id = ") + QString::number(med)), 15);
    QCOMPARE(text(*db, QStringLiteral("SELECT value FROM sync_state WHERE key = 'pull_cursor'")), QStringLiteral("3"));
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_outbox")), 0);
}

// The stored cursor is 50. A lower value is refused even on the last page, and an equal one is
// refused when more pages are announced, since the same page would then be requested without end.
void TestSyncClient::cursor_must_advance_data()
{
    QTest::addColumn<qint64>("next_cursor");
    QTest::addColumn<bool>("more");
    QTest::newRow("lower next_cursor") << qint64(40) << false;
    QTest::newRow("same cursor with more") << qint64(50) << true;
    QTest::newRow("lower cursor with more") << qint64(3) << true;
}

void TestSyncClient::cursor_must_advance()
{
    QFETCH(qint64, next_cursor);
    QFETCH(bool, more);
    testsupport::TempHome home;
    auto db = open_db(home);
    db->execute(QStringLiteral("INSERT INTO sync_state (key, value) VALUES ('pull_cursor', '50')"));
    testsupport::FakeHq hq;
    const json change = {{"table", "clients"}, {"op", "I"}, {"pk", 1}, {"payload", {{"nom", "X"}}}};
    // Identical pages are queued so that a client which carried on would find an answer each time.
    // It would then be caught by the request count below and not by an empty queue.
    for (int i = 0; i < 3; ++i)
        hq.queue_page(page_of(json::array({change}), next_cursor, more));
    SyncClient client(*db, hq.base_url(), hq.token());
    QVERIFY_THROWS_EXCEPTION(SyncError, client.pull_remote());
    QCOMPARE(text(*db, QStringLiteral("SELECT value FROM sync_state WHERE key = 'pull_cursor'")), QStringLiteral("50"));
    // The change is valid by itself; it is left out because the cursor of its page was refused.
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM clients")), 0);
    QCOMPARE(hq.requests().size(), 1);
}

// Follows three pages of two valid changes and one for an unknown table, which gives 6 applied and
// 3 ignored. Each request has to carry the next_cursor of the page before it, and the last page
// ends the pull by announcing no more.
void TestSyncClient::pages_follow_the_cursor()
{
    testsupport::TempHome home;
    auto db = open_db(home);
    testsupport::FakeHq hq;
    for (int p = 0; p < 3; ++p) {
        json changes = json::array();
        for (int i = 0; i < 2; ++i)
            changes.push_back({{"table", "clients"}, {"op", "I"}, {"pk", p * 2 + i + 1}, {"payload", {{"nom", "C"}}}});
        changes.push_back({{"table", "nowhere"}, {"op", "I"}, {"pk", 1}, {"payload", json::object()}});
        hq.queue_page(page_of(changes, (p + 1) * 10, p < 2));
    }
    SyncClient client(*db, hq.base_url(), hq.token());
    const PullStats s = client.pull_remote(3);
    QCOMPARE(s.applied, 6);
    QCOMPARE(s.ignored, 3);
    QCOMPARE(s.rounds, 3);
    QStringList since;
    for (const auto& r : hq.requests())
        since << r.query.value(QStringLiteral("since"));
    QCOMPARE(since, (QStringList{QStringLiteral("0"), QStringLiteral("10"), QStringLiteral("20")}));
    QCOMPARE(text(*db, QStringLiteral("SELECT value FROM sync_state WHERE key = 'pull_cursor'")), QStringLiteral("30"));
}

// Several bodies contain a valid change followed by a missing or unusable next_cursor or more.
// They show that a page is judged as a whole before anything from it is kept.
void TestSyncClient::bad_pages_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("html") << QByteArray("<!DOCTYPE html><html><body>502</body></html>");
    QTest::newRow("truncated json") << QByteArray(R"({"changes":[{"table":"clients")");
    QTest::newRow("top-level array") << QByteArray(R"([{"table":"clients"}])");
    QTest::newRow("changes is an object") << QByteArray(R"({"changes":{"table":"clients"},"next_cursor":5})");
    QTest::newRow("next_cursor as text")
        << QByteArray(R"({"changes":[{"table":"clients","op":"I","pk":1,"payload":{"nom":"a"}}],"next_cursor":"5"})");
    QTest::newRow("next_cursor beyond 64 bits")
        << QByteArray(R"({"changes":[{"table":"clients","op":"I","pk":1,"payload":{"nom":"a"}}],"next_cursor":18446744073709551615})");
    QTest::newRow("more as text")
        << QByteArray(R"({"changes":[{"table":"clients","op":"I","pk":1,"payload":{"nom":"a"}}],"next_cursor":5,"more":"yes"})");
    QTest::newRow("no next_cursor")
        << QByteArray(R"({"changes":[{"table":"clients","op":"I","pk":1,"payload":{"nom":"a"}}]})");
}

void TestSyncClient::bad_pages()
{
    QFETCH(QByteArray, body);
    testsupport::TempHome home;
    auto db = open_db(home);
    testsupport::FakeHq hq;
    hq.queue_page(body);
    SyncClient client(*db, hq.base_url(), hq.token());
    QVERIFY_THROWS_EXCEPTION(SyncError, client.pull_remote());
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM clients")), 0);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_state WHERE key IN ('applying_remote', 'pull_cursor')")), 0);
}

// Ten mebibytes in a single value have to arrive without being cut. The text is plain ASCII, so
// the characters counted by length() equal the size of the string in bytes.
void TestSyncClient::huge_payload_is_applied()
{
    testsupport::TempHome home;
    auto db = open_db(home);
    testsupport::FakeHq hq;
    const std::string remark(10 * 1024 * 1024, 'r');
    hq.queue_page(page_of(
        json::array({{{"table", "clients"}, {"op", "I"}, {"pk", 1}, {"payload", {{"nom", "Gros"}, {"remarques", remark}}}}}),
        1));
    SyncClient client(*db, hq.base_url(), hq.token());
    QCOMPARE(client.pull_remote().applied, 1);
    QCOMPARE(count(*db, QStringLiteral("SELECT length(remarques) FROM clients WHERE id = 1")), qint64(remark.size()));
}

// Four pages of 2000 rows are applied on a worker thread while this thread writes clients. Pulled
// rows must not enter the outbox, or they would be sent back to headquarters. Local rows written
// in the same seconds must all enter it, so the pause in capturing may not reach beyond the pull.
void TestSyncClient::pulled_rows_are_not_captured_but_local_writes_are()
{
    testsupport::TempHome home;
    auto db = open_db(home);
    testsupport::FakeHq hq;
    for (int p = 0; p < 4; ++p) {
        json changes = json::array();
        for (int i = 0; i < 2000; ++i)
            changes.push_back({{"table", "fournisseurs"}, {"op", "I"}, {"pk", p * 2000 + i + 1},
                               {"payload", {{"nom", "Fournisseur distant"}}}});
        hq.queue_page(page_of(changes, p + 1, p < 3));
    }
    std::atomic<bool> done{false};
    auto pull = QtConcurrent::run([&] {
        // Raises the flag from a destructor so that it is set even when the pull throws. A plain
        // assignment after the pull would be skipped in that case, and the loop below would never
        // end.
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = true; }
        } mark{done};
        SyncClient client(*db, hq.base_url(), hq.token());
        return client.pull_remote(2000);
    });
    // The counter keeps recording meanwhile, on its own connection, at a counter's pace.
    int local = 0;
    // The minimum of five guarantees some local writes even if the pull finishes before the loop
    // starts.
    while (!done || local < 5) {
        db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Client au comptoir')"));
        ++local;
        QThread::msleep(3);
    }
    // Waits for the worker to finish and passes on an exception thrown there, so a failed pull
    // fails the test.
    const PullStats s = pull.result();
    QCOMPARE(s.applied, 8000);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM fournisseurs")), 8000);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'fournisseurs'")), 0);
    // An exact count: a local row missed by the capture and one recorded twice would both show.
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'clients'")), local);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_state WHERE key = 'applying_remote'")), 0);
}

// Sells one product without pause while 18,000 updates are applied to others. A write lock held
// too long by the pull would make a sale fail, and the exception would end the test.
void TestSyncClient::cashier_sales_during_a_pull_are_never_refused()
{
    testsupport::TempHome home;
    auto db = open_db(home);
    const qint64 sold = testsupport::add_product(*db, QStringLiteral("Doliprane 500"), 120.0, 80.0, 100000);
    // The catalogue headquarters updates: other products than the one on the counter.
    {
        Transaction tx(*db);
        // Inserted directly after the sold product, these rows take the ids that follow it. The
        // pages below count on that when they address sold + 1 + i.
        for (int i = 0; i < 3000; ++i)
            db->execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, date_expiration) "
                                       "VALUES (?, 0, 100, '2028-01-01')"),
                        {QStringLiteral("Produit %1").arg(i)});
        tx.commit();
    }
    db->execute(QStringLiteral("DELETE FROM sync_outbox"));
    testsupport::FakeHq hq;
    constexpr int PAGES = 6;
    for (int p = 0; p < PAGES; ++p) {
        json changes = json::array();
        // Each page updates all 3000 products again, with a price of 100 + p + 1. The last page
        // has p = 5, which gives the price of 106 checked at the end.
        for (int i = 0; i < 3000; ++i)
            changes.push_back({{"table", "medicaments"}, {"op", "U"}, {"pk", sold + 1 + i},
                               {"payload", {{"prix_vente", 100 + p + 1}, {"nom", QStringLiteral("Produit %1 v%2").arg(i).arg(p).toStdString()}}}});
        hq.queue_page(page_of(changes, p + 1, p + 1 < PAGES));
    }
    SettingsManager settings(*db);
    std::atomic<bool> done{false};
    auto pull = QtConcurrent::run([&] {
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = true; }
        } mark{done};
        SyncClient client(*db, hq.base_url(), hq.token());
        return client.pull_remote(3000);
    });
    // The counter sells all along, on its own connection; a refused sale throws and fails here.
    int sales_made = 0;
    while (!done || sales_made < 5) {
        sales::SaleInput in;
        in.lines.append(testsupport::line_for(*db, sold, 1));
        in.montant_paye = 120.0;
        in.user_id = 1;
        // There is no sleep in this loop, unlike the one in the previous test, so sales and pages
        // compete for the database as often as possible.
        sales::record_sale(*db, settings, in);
        ++sales_made;
    }
    const PullStats s = pull.result();
    QCOMPARE(s.applied, PAGES * 3000);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM medicaments WHERE prix_vente = 106")), 3000);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM ventes")), sales_made);
    // One unit leaves per sale, and the total on the product has to agree with the sum of its
    // lots.
    QCOMPARE(testsupport::stock_of(*db, sold).on_hand, 100000 - sales_made);
    QCOMPARE(testsupport::stock_of(*db, sold).in_lots, 100000 - sales_made);
    // Every sale reaches headquarters; none of the pulled updates comes back.
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'ventes' AND op = 'I'")),
             sales_made);
    QCOMPARE(count(*db, QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'details_vente'")),
             sales_made);
    // The sold product is left out because its own stock changes are local writes and may well be
    // in the outbox. Any other product there could only come from the pull.
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'medicaments' AND "
                                       "row_pk <> ?"),
                        {sold})
                 .toInt(),
             0);
}

// The lock belongs to the database path and is held by a thread. Another thread is refused at once
// instead of waiting, while the owner may take it again.
void TestSyncClient::one_run_at_a_time()
{
    testsupport::TempHome home;
    auto db = open_db(home);
    add_clients(*db, 2);
    testsupport::FakeHq hq;
    SyncClient client(*db, hq.base_url(), hq.token());
    {
        // Another thread holds the run (an automatic synchronisation).
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        auto other = QtConcurrent::run([&] {
            const sync_client::RunLock lock(db->db_path());
            // Set once the lock has been taken. The main thread waits for it, so its own attempt
            // is certain to meet a held lock.
            held = true;
            while (!release)
                QThread::msleep(2);
        });
        while (!held)
            QThread::msleep(2);
        try {
            client.push_pending();
            QFAIL("the second run was not refused");
        } catch (const SyncError& e) {
            QCOMPARE(e.message(), sync_client::busy_message());
        }
        QVERIFY_THROWS_EXCEPTION(SyncError, client.pull_remote());
        release = true;
        // The lock is freed when the lambda ends, not when release is set, so the nested run below
        // has to wait for that. The lambda also refers to both flags, which disappear with this
        // scope.
        other.waitForFinished();
    }
    // The refusal comes before any traffic: neither the push nor the pull reached the server.
    QCOMPARE(hq.requests().size(), 0);
    // The same thread may nest a run inside its own (push then pull under one lock).
    {
        const sync_client::RunLock lock(db->db_path());
        QCOMPARE(client.push_pending().sent, 2);
        // A pull that finds nothing new counts no round.
        QCOMPARE(client.pull_remote().rounds, 0);
    }
}

// Sends a record through text and back. The protocol and the schema each list the shared tables,
// and the comparison keeps the two in step.
void TestSyncClient::wire_records_round_trip()
{
    QCOMPARE(sync_protocol::shared_tables(), schema::syncable_tables());
    sync_protocol::OutgoingChange c;
    c.table = QStringLiteral("ventes");
    c.op = QStringLiteral("U");
    // This is 2^53 + 1, the first integer a double cannot hold. Had the id passed through a
    // floating-point number, it would come back as 9007199254740992.
    c.pk = 9007199254740993LL;
    c.branch_pharmacy_id = 4;
    c.branch_ts = QStringLiteral("2026-12-20 10:00:00");
    c.payload = json{{"total", 12.5}, {"statut", "Validée"}, {"client_id", nullptr}};
    const json j = sync_protocol::to_json(c);
    const auto back = sync_protocol::outgoing_from_json(json::parse(j.dump()));
    QCOMPARE(back.table, c.table);
    QCOMPARE(back.op, c.op);
    QCOMPARE(back.pk, c.pk);
    QCOMPARE(back.branch_pharmacy_id, c.branch_pharmacy_id);
    QCOMPARE(back.branch_ts, c.branch_ts);
    QVERIFY(back.payload.has_value());
    QCOMPARE(*back.payload, *c.payload);
    QVERIFY_THROWS_EXCEPTION(sync_protocol::ProtocolError,
                             sync_protocol::outgoing_from_json(json{{"table", "ventes"}, {"op", "A"}, {"pk", 1}}));
}

// The kind column tells which of the other columns holds the value; the rest are fillers. Infinity
// and not-a-number have no form in JSON and are expected as null.
void TestSyncClient::body_writer_matches_the_records_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<double>("real");
    QTest::addColumn<qint64>("integer");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("accents, Arabic, emoji") << "text" << QByteArray("Hélène العربية 😀 €") << 0.0 << qint64(0);
    QTest::newRow("quotes, controls, DEL")
        << "text" << QByteArray("a\"b\\c\b\f\n\r\t\x01\x1f\x7f/") << 0.0 << qint64(0);
    // Holds a byte that never occurs in UTF-8, a euro sign cut short, an encoded surrogate, an
    // overlong slash and an emoji cut short.
    QTest::newRow("invalid UTF-8") << "text" << QByteArray("a\xff b\xe2\x82 c\xed\xa0\x80 d\xc0\xaf \xf0\x9f\x98")
                                   << 0.0 << qint64(0);
    QTest::newRow("empty text") << "text" << QByteArray() << 0.0 << qint64(0);
    QTest::newRow("whole real") << "real" << QByteArray() << 250.0 << qint64(0);
    QTest::newRow("small real") << "real" << QByteArray() << 1e-7 << qint64(0);
    QTest::newRow("large real") << "real" << QByteArray() << 1e300 << qint64(0);
    QTest::newRow("negative zero") << "real" << QByteArray() << -0.0 << qint64(0);
    QTest::newRow("tenth") << "real" << QByteArray() << 0.1 << qint64(0);
    QTest::newRow("infinite real") << "real" << QByteArray() << inf << qint64(0);
    QTest::newRow("not a number") << "real" << QByteArray() << nan << qint64(0);
    QTest::newRow("largest integer") << "int" << QByteArray() << 0.0 << std::numeric_limits<qint64>::max();
    QTest::newRow("smallest integer") << "int" << QByteArray() << 0.0 << std::numeric_limits<qint64>::min();
    // The length is given because the first byte is zero: without it the constructor would stop
    // there and produce an empty array.
    QTest::newRow("blob") << "blob" << QByteArray("\x00\x01\xab\xff", 4) << 0.0 << qint64(0);
    QTest::newRow("null") << "null" << QByteArray() << 0.0 << qint64(0);
}

// Writes the same two changes by both routes, the streaming writer and push_body(), and compares
// the results. The calls have to nest: a change is opened, its payload is opened, filled and
// closed, then the change is closed. no_payload() takes the place of the payload calls.
void TestSyncClient::body_writer_matches_the_records()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(double, real);
    QFETCH(qint64, integer);
    // Built with an explicit size so that the view covers exactly the bytes of the array, whatever
    // they contain.
    const std::string_view text(bytes.constData(), size_t(bytes.size()));
    // The reference: the record built as JSON and rendered by push_body().
    sync_protocol::OutgoingChange c;
    c.table = QStringLiteral("clients");
    c.op = QStringLiteral("U");
    c.pk = 5;
    c.branch_pharmacy_id = 3;
    c.branch_ts = QStringLiteral("2026-12-20 10:00:00");
    json value = nullptr;
    sync_protocol::BodyWriter w;
    w.begin_change("clients", "U", 5, 3, "2026-12-20 10:00:00");
    w.begin_payload();
    w.int_value("id", 5);
    if (kind == QLatin1String("text")) {
        w.text_value("v", text);
        value = std::string(text);
    } else if (kind == QLatin1String("real")) {
        w.double_value("v", real);
        // A value that is not finite leaves the reference at null, which is what the writer has to
        // produce.
        if (std::isfinite(real))
            value = real;
    } else if (kind == QLatin1String("int")) {
        w.int_value("v", integer);
        value = integer;
    } else if (kind == QLatin1String("blob")) {
        w.blob_value("v", bytes);
        value = bytes.toHex().toStdString();
    } else {
        w.null_value("v");
    }
    w.end_payload();
    w.end_change();
    // A change without a payload follows.
    w.begin_change("clients", "D", 6, 3, "");
    w.no_payload();
    w.end_change();
    QCOMPARE(w.changes(), 2);
    const QByteArray body = w.finish();
    c.payload = json{{"id", 5}, {"v", value}};
    // The copy is taken after the payload was set, so the deletion has to clear it to match the
    // second change of the writer.
    sync_protocol::OutgoingChange gone = c;
    gone.op = QStringLiteral("D");
    gone.pk = 6;
    gone.branch_ts.clear();
    gone.payload.reset();
    const QByteArray reference = sync_protocol::push_body({c, gone});

    // The upper limit leaves out 0x7F too, so DEL has to be escaped along with the control
    // characters and everything beyond ASCII.
    for (const char ch : body)
        QVERIFY2(uchar(ch) >= 0x20 && uchar(ch) < 0x7f, body.constData());
    const json got = json::parse(body.constBegin(), body.constEnd());
    const json expected = json::parse(reference.constBegin(), reference.constEnd());
    // Compares parsed values, so a different but equivalent spelling of a number is accepted. Text
    // is held to the exact bytes further down.
    QCOMPARE(got, expected);
    // Equal numbers of another type would compare equal: a real must stay a real.
    QCOMPARE(got["changes"][0]["payload"]["v"].type(), expected["changes"][0]["payload"]["v"].type());
    // 250.0 written as "250" would be parsed as an integer, so the writer has to keep a decimal
    // point or an exponent.
    QCOMPARE(got["changes"][0]["payload"]["v"].is_number_float(), kind == QLatin1String("real") && std::isfinite(real));
    if (kind == QLatin1String("text")) {
        // Escapes byte for byte as push_body() writes them (invalid bytes as U+FFFD alike).
        const std::string escaped = json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
        QVERIFY2(body.contains(QByteArray::fromStdString(escaped)), body.constData());
    }
    // The writer starts over after finish().
    QCOMPARE(w.finish(), QByteArray(R"({"changes":[]})"));
}

// Follows the token from the shared pharmacies row to the local settings. Reading accepts the old
// place, and storing writes the new one and empties the old. The row is synchronised with
// headquarters, so the token must not stay in it.
void TestSyncClient::hq_link_keeps_the_token_out_of_the_shared_row()
{
    testsupport::TempHome home;
    auto db = open_db(home);
    // An earlier version stored the token in the row: it is still read.
    db->execute(QStringLiteral("UPDATE pharmacies SET sync_url = 'https://hq.example', sync_token = 'ancien' WHERE id = 1"));
    QCOMPARE(hq_link::read(*db).token, QStringLiteral("ancien"));
    hq_link::store(*db, QStringLiteral("https://hq.example/"), QStringLiteral("nouveau-jeton"));
    const auto row = db->fetchone(QStringLiteral("SELECT sync_url, sync_token FROM pharmacies WHERE id = 1"));
    QCOMPARE(row->value(0).toString(), QStringLiteral("https://hq.example"));
    QVERIFY(row->value(1).isNull());
    const hq_link::Link link = hq_link::read(*db);
    QCOMPARE(link.url, QStringLiteral("https://hq.example"));
    QCOMPARE(link.token, QStringLiteral("nouveau-jeton"));
    // The setting is kept in a protected form, so the plain text must not appear in it.
    QVERIFY(!text(*db, QStringLiteral("SELECT value FROM app_settings WHERE key = 'sync_hq_token'")).contains(QStringLiteral("nouveau")));
    // Storing applies the same rule to the address as building a client does: plain http to a
    // remote host is refused.
    QVERIFY_THROWS_EXCEPTION(SyncError, hq_link::store(*db, QStringLiteral("http://hq.example"), QStringLiteral("t")));
    // Copied to another computer: the token reads as absent, and says so.
    QTemporaryDir other;
    qputenv("XDG_CONFIG_HOME", other.path().toUtf8());
    // The key is also held in memory. Without this call the token would still be readable, and the
    // new configuration directory would have no effect on the result.
    secrets::forget_cached_keys();
    const hq_link::Link copied = hq_link::read(*db);
    // The address can still be read, but a link without its token does not count as configured.
    QVERIFY(!copied.configured());
    QVERIFY(copied.token.isEmpty());
    QVERIFY(copied.problem.contains(QStringLiteral("illisible")));
}

// Starts a core application without a graphical part, so the tests run on a machine with no
// display. The moc output is included below because the class with Q_OBJECT is declared in a
// source file and not in a header.
QTEST_GUILESS_MAIN(TestSyncClient)
#include "test_sync_client.moc"
