// Headquarters server: real branches (SyncClient on demonstration databases) against real
// apothix-hq processes over a private PostgreSQL cluster.
#include "core/crypto.h"
#include "core/dates.h"
#include "net/sync_protocol.h"
#include "database/database.h"
#include "services/outbox_retention.h"
#include "services/sync_client.h"
#include "support/hq_process.h"
#include "support/pg_cluster.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>

using nlohmann::json;
using testsupport::HqServer;
using testsupport::run_hq;

namespace {

// The demonstration data is generated for this fixed day and the chain summary is asked for the
// same day, so the compared figures do not depend on when the tests run.
const QString DEMO_DATE = QStringLiteral("2026-06-15");

// A branch pharmacy: a demonstration database of its own and its link to headquarters.
struct BranchSite {
    // Declared before `db`: members are destroyed in reverse order, so the database is closed
    // before the directory and its contents are deleted.
    QTemporaryDir home;
    // Null until demo_branch() fills it. A site that is only enrolled has a token and an id but no
    // database, so client() must not be called on it.
    std::unique_ptr<Database> db;
    QString token;
    // Set by enrol(), which accepts only a value above zero. Some tests overwrite it with another
    // branch's id to provoke a refusal.
    qint64 pharmacy_id = 0;

    QString db_path() const { return home.filePath(QStringLiteral("data/pharma.db")); }
    // Builds a new client on each call from the token and id held at that moment, so a test can
    // change either and the next call uses it. The client is given the site's own `db`, so it
    // stays on the thread that uses that connection.
    SyncClient client(const QString& url) { return SyncClient(*db, url, token, pharmacy_id, 30.0); }
};

std::unique_ptr<BranchSite> demo_branch(int seed, const QString& date = DEMO_DATE)
{
    // Runs the real admin tool as a child process to create the database, then opens it from here.
    // Different seeds are passed for the different branches of a test. The child must have ended
    // before the file is opened.
    auto b = std::make_unique<BranchSite>();
    QProcess p;
    // setProcessEnvironment() replaces the whole environment, so the system's own is copied first
    // and only APOTHIX_HOME is changed. The tool then works under the temporary directory and not
    // in the user's data.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APOTHIX_HOME"), b->home.path());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(APOTHIX_BIN_DIR "/apothix-admin"),
            {QStringLiteral("demo"), QStringLiteral("--size"), QStringLiteral("tiny"), QStringLiteral("--seed"),
             QString::number(seed), QStringLiteral("--date"), date});
    p.waitForFinished(120000);
    // Logged with qWarning because QVERIFY leaves with a plain `return;`, which does not compile
    // in a function that has a result.
    if (p.exitCode() != 0)
        qWarning() << p.readAllStandardError();
    b->db = std::make_unique<Database>(b->db_path());
    return b;
}

// Registers the branch at headquarters; the token is the command's last line.
void enrol(BranchSite& b, const QString& db, const QString& name)
{
    // The command works on the PostgreSQL database itself, so a branch can be enrolled before or
    // after a server is started on it.
    const testsupport::HqRun r =
        run_hq({QStringLiteral("add-branch"), QStringLiteral("--db"), db, QStringLiteral("--name"), name});
    // A failed QVERIFY2 marks the test as failed but returns only from enrol(); the calling test
    // goes on with its next line.
    QVERIFY2(r.code == 0, qPrintable(r.err));
    b.token = r.last_line();
    const QRegularExpression id(QStringLiteral("pharmacy_id (\\d+)"));
    // Without a match captured(1) is empty and converts to 0, which the check below turns into a
    // test failure.
    b.pharmacy_id = id.match(r.out).captured(1).toLongLong();
    QVERIFY(b.pharmacy_id > 0);
}

// What the tests need of one answer. A status of 0 means that no HTTP answer came at all, which
// the TLS test relies on.
struct Http {
    int status = 0;
    std::string body;
    std::string cookie;
    std::string retry_after;
};

// Sends one request over a new client, so no connection or cookie carries over from an earlier
// call. Any method other than "POST" is sent as GET, and then `body` and `type` are ignored.
Http http(int port,
          const std::string& method,
          const std::string& path,
          const httplib::Headers& headers = {},
          const std::string& body = {},
          const char* type = "application/json")
{
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60);
    httplib::Result r = method == "POST" ? c.Post(path.c_str(), headers, body, type) : c.Get(path.c_str(), headers);
    Http out;
    // No answer, for instance a refused connection or a time-out: the default Http goes back with
    // status 0 rather than an exception, so a status comparison in the caller fails normally.
    if (!r)
        return out;
    out.status = r->status;
    out.body = r->body;
    const std::string set = r->get_header_value("Set-Cookie");
    // Keeps only the name and value, ready to be sent back in a Cookie header: "hq_owner=abc;
    // Secure" becomes "hq_owner=abc". Without the header the text is empty, find() gives npos and
    // the result is empty too.
    out.cookie = set.substr(0, set.find(';'));
    out.retry_after = r->get_header_value("Retry-After");
    return out;
}

// With the default of -1 the branch gives its own id. Passing another id pairs this branch's token
// with a pharmacy it does not belong to, which the server has to refuse.
httplib::Headers branch_headers(const BranchSite& b, qint64 pharmacy_id = -1)
{
    return {{"Authorization", "Bearer " + b.token.toStdString()},
            {"X-Pharmacy-Id", std::to_string(pharmacy_id < 0 ? b.pharmacy_id : pharmacy_id)}};
}

// The branch's own figures over a range of stored times, as its dashboard counts them.
double branch_turnover(Database& db, const QDate& from, const QDate& to_inclusive)
{
    // The range is half open: for 15 June to 15 June it runs from the start of the 15th up to, but
    // without, the start of the 16th. COALESCE turns "no sale" into 0, and rounding to two
    // decimals lets the result be compared exactly with the server's figure.
    return db
        .scalar(QStringLiteral("SELECT ROUND(COALESCE(SUM(total), 0), 2) FROM ventes WHERE statut = 'Validée' "
                               "AND date_vente >= ? AND date_vente < ?"),
                {dates::utc_day_start(from), dates::utc_day_start(to_inclusive.addDays(1))})
        .toDouble();
}

// Signs in and returns the session cookie, or an empty string for any status but 303. The password
// is put in the form body as written, so the caller encodes what has a meaning there: a space as
// "+", an apostrophe as "%27".
QString owner_cookie(int port, const QString& password)
{
    const Http r = http(port, "POST", "/owner/login", {}, "password=" + password.toStdString(),
                        "application/x-www-form-urlencoded");
    return r.status == 303 ? QString::fromStdString(r.cookie) : QString();
}

// A batch of `n` well-formed changes whose primary keys start at `first_pk`.
json changes_batch(int n, int first_pk = 1)
{
    // With n = 3 and first_pk = 1 the keys are 1, 2 and 3. The time is fixed, so equal arguments
    // give identical changes; the lost-answer test uses this to send one batch twice.
    json list = json::array();
    for (int i = 0; i < n; ++i)
        list.push_back({{"table", "clients"},
                        {"op", "I"},
                        {"pk", first_pk + i},
                        {"branch_pharmacy_id", 1},
                        {"branch_ts", "2026-06-15 10:00:00"},
                        {"payload", {{"id", first_pk + i}, {"nom", "Client"}}}});
    return {{"changes", list}};
}

} // namespace

// All tests share one PostgreSQL cluster, but each creates its own headquarters database in it, so
// row counts can be compared exactly without seeing another test's rows. Only the rows of a
// data-driven test share a database and server. Qt Test runs initTestCase() first,
// cleanupTestCase() last, and the other slots in between.
class TestHq : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void tokens_belong_to_one_branch();
    void admin_tool_links_a_branch();
    void chain_figures_equal_the_branches_own();
    void central_price_change_reaches_every_branch();
    void lost_answer_is_stored_once();
    void killed_mid_push_loses_nothing();
    void standalone_pharmacy_joins_with_a_full_push();
    // Qt Test pairs the two by name: bad_input() runs once for each row that bad_input_data()
    // adds.
    void bad_input_data();
    void bad_input();
    void bad_page_query_data();
    void bad_page_query();
    void owner_sign_in();
    void owner_sign_in_slows_down();
    void prune_keeps_what_branches_still_need();
    void owner_page_in_chromium();
    void serves_tls_with_its_own_certificate();

private:
    QString fresh_hq();
    // One headquarters shared by the rows of a data-driven test.
    struct Shared {
        // Empty means not set up yet; shared() tests this to decide whether to build the rest.
        QString db;
        std::unique_ptr<HqServer> server;
        // Enrolled only, without a demonstration database: its token and id serve to build request
        // headers.
        BranchSite site;
    };
    Shared& shared(Shared& s, const QString& name);
    // Kept apart from m_page_query because the two tests make different demands: bad_input()
    // counts the stored changes and branches, so nothing else may write to its database.
    Shared m_bad_input;
    Shared m_page_query;
    std::unique_ptr<testsupport::PgCluster> m_pg;
    // The number of the last database created. Tests rebuild its name from it as "hq%1" for direct
    // SQL, so they must do so before fresh_hq() is called again.
    int m_databases = 0;
};

// When the check here fails, Qt Test runs none of the test functions, so they may use m_pg without
// testing it.
void TestHq::initTestCase()
{
    m_pg = std::make_unique<testsupport::PgCluster>();
    QVERIFY2(m_pg->error().isEmpty(), qPrintable(m_pg->error()));
}

void TestHq::cleanupTestCase()
{
    // The servers go before the cluster.
    m_bad_input.server.reset();
    m_page_query.server.reset();
    m_pg.reset();
}

// Builds the headquarters at the first row and hands the same one to the later rows. The order
// matters: enrol() needs the database, and `server` is started on it last. The servers live until
// cleanupTestCase().
TestHq::Shared& TestHq::shared(Shared& s, const QString& name)
{
    if (s.db.isEmpty()) {
        s.db = fresh_hq();
        enrol(s.site, s.db, name);
        s.server = std::make_unique<HqServer>(s.db);
    }
    return s;
}

QString TestHq::fresh_hq()
{
    // The counter goes up first, so the first database is hq1. What comes back is a connection
    // string for the --db option, not the bare name that m_pg->sql() takes.
    const QString db = m_pg->create_database(QStringLiteral("hq%1").arg(++m_databases));
    // `init` prepares the empty database. The tests add branches, set a password or start a server
    // only after this has run.
    const testsupport::HqRun r = run_hq({QStringLiteral("init"), QStringLiteral("--db"), db});
    if (r.code != 0)
        qWarning() << r.err;
    return db;
}

void TestHq::tokens_belong_to_one_branch()
{
    const QString db = fresh_hq();
    const QString dbname = QStringLiteral("hq%1").arg(m_databases);
    BranchSite a;
    BranchSite b;
    // Two branches at one headquarters are needed: every refusal below pairs the token of one with
    // the id of the other.
    enrol(a, db, QStringLiteral("Pharmacie des Oliviers"));
    enrol(b, db, QStringLiteral("Pharmacie du Port"));
    QVERIFY(a.pharmacy_id != b.pharmacy_id);
    QVERIFY(a.token != b.token);
    QVERIFY(a.token.size() >= 40);
    // Only the digest is kept: the token itself appears nowhere in the table.
    const QString digest = crypto::sha256_hex(a.token.toUtf8());
    QCOMPARE(m_pg->sql(dbname, QStringLiteral("SELECT count(*) FROM branches WHERE token_hash = '%1'").arg(digest)),
             QStringLiteral("1"));
    // row_to_json() turns the whole row into text, so the token would be found in whichever column
    // held it. In the pattern only "%1" is replaced; the percent signs around it remain as LIKE
    // wildcards.
    QCOMPARE(m_pg->sql(dbname, QStringLiteral("SELECT count(*) FROM branches WHERE row_to_json(branches)::text "
                                              "LIKE '%%1%'")
                                   .arg(a.token)),
             QStringLiteral("0"));
    const testsupport::HqRun listed = run_hq({QStringLiteral("list-branches"), QStringLiteral("--db"), db});
    QVERIFY(listed.out.contains(QStringLiteral("Pharmacie du Port")));
    QVERIFY(!listed.out.contains(a.token));

    HqServer server(db);
    QVERIFY2(server.running(), qPrintable(server.output()));
    const int port = server.port();
    QCOMPARE(http(port, "GET", "/v1/ping", branch_headers(a)).status, 200);
    // The answer names the pharmacy the server recognised, which shows that the token led to B and
    // not merely that some token was accepted.
    QCOMPARE(json::parse(http(port, "GET", "/v1/ping", branch_headers(b)).body)["pharmacy_id"].get<qint64>(),
             b.pharmacy_id);

    // A's token with B's id, on every route; nothing is stored.
    const std::string batch = changes_batch(3).dump();
    // Two kinds of refusal are told apart: 403 for a valid token used with another pharmacy's id,
    // 401 for an empty or unknown token.
    QCOMPARE(http(port, "GET", "/v1/ping", branch_headers(a, b.pharmacy_id)).status, 403);
    QCOMPARE(http(port, "POST", "/v1/changes", branch_headers(a, b.pharmacy_id), batch).status, 403);
    QCOMPARE(http(port, "GET", "/v1/changes?since=0&limit=10", branch_headers(a, b.pharmacy_id)).status, 403);
    QCOMPARE(http(port, "GET", "/v1/ping", {{"Authorization", "Bearer "}, {"X-Pharmacy-Id", "1"}}).status, 401);
    QCOMPARE(http(port, "GET", "/v1/ping", {{"Authorization", "Bearer inconnu"}, {"X-Pharmacy-Id", "1"}}).status, 401);
    // The batch posted above was well formed, so the only thing wrong with it was the id. A count
    // of zero shows that the refusal came before anything was written.
    QCOMPARE(m_pg->sql(dbname, QStringLiteral("SELECT count(*) FROM changes")), QStringLiteral("0"));

    // The program's own client says what headquarters refused.
    auto site = demo_branch(11);
    // The demonstration branch was never enrolled itself. It borrows A's token and B's id, so the
    // same mismatch now goes through SyncClient instead of a handmade request.
    site->token = a.token;
    site->pharmacy_id = b.pharmacy_id;
    try {
        site->client(server.base_url()).ping();
        // Reached only if ping() returns normally. SyncError is the expected way out, and its
        // message must begin with the status.
        QFAIL("ping with another branch's id was accepted");
    } catch (const SyncError& e) {
        QVERIFY2(e.message().startsWith(QStringLiteral("HTTP 403")), qPrintable(e.message()));
    }

    // Revoked: refused from then on, by every process.
    QCOMPARE(run_hq({QStringLiteral("revoke-branch"), QStringLiteral("--db"), db, QStringLiteral("--pharmacy-id"),
                     QString::number(a.pharmacy_id)})
                 .code,
             0);
    // The server was started before the revocation and is not restarted, so it has to notice the
    // change while running. B's ping afterwards shows that only the revoked branch is shut out.
    QCOMPARE(http(port, "GET", "/v1/ping", branch_headers(a)).status, 401);
    QCOMPARE(http(port, "POST", "/v1/changes", branch_headers(a), batch).status, 401);
    QCOMPARE(http(port, "GET", "/v1/ping", branch_headers(b)).status, 200);
}

void TestHq::admin_tool_links_a_branch()
{
    const QString db = fresh_hq();
    const QString dbname = QStringLiteral("hq%1").arg(m_databases);
    BranchSite first;
    // This branch exists only to take pharmacy 1. The branch under test then gets id 2, so that
    // leaving the id out of `set-hq` gives a wrong value instead of one that happens to fit.
    enrol(first, db, QStringLiteral("Pharmacie Une"));
    auto site = demo_branch(61);
    enrol(*site, db, QStringLiteral("Pharmacie Deux"));
    QCOMPARE(site->pharmacy_id, 2);
    HqServer server(db);
    QVERIFY2(server.running(), qPrintable(server.output()));
    // From here on separate apothix-admin processes work on this database, so the test gives up
    // its own connection first. A new one is opened at the end to look at the result.
    site->db.reset();
    // Runs one admin command in the branch's home and returns its exit code with both output
    // streams joined, standard output first. The expected codes are 0 for success, 1 for a refusal
    // by headquarters and 2 for wrong arguments.
    const auto admin = [&](const QStringList& args, const QByteArray& input = {}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("APOTHIX_HOME"), site->home.path());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(APOTHIX_BIN_DIR "/apothix-admin"), args);
        p.write(input);
        // Closing the channel gives the command an end of input, so one that reads the token from
        // standard input does not wait for more.
        p.closeWriteChannel();
        p.waitForFinished(120000);
        return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()));
    };
    // Without its id the branch speaks for pharmacy 1, whose token this is not.
    QCOMPARE(admin({QStringLiteral("set-hq"), QStringLiteral("--url"), server.base_url()}, site->token.toUtf8() + "\n")
                 .first,
             0);
    const auto refused = admin({QStringLiteral("sync"), QStringLiteral("--ping")});
    QCOMPARE(refused.first, 1);
    QVERIFY2(refused.second.contains(QStringLiteral("HTTP 403")), qPrintable(refused.second));
    // Zero is not a valid pharmacy id and is refused as a wrong argument, before the right id is
    // set below.
    QCOMPARE(admin({QStringLiteral("set-hq"), QStringLiteral("--url"), server.base_url(), QStringLiteral("--pharmacy-id"),
                    QStringLiteral("0")},
                   site->token.toUtf8() + "\n")
                 .first,
             2);
    QCOMPARE(admin({QStringLiteral("set-hq"), QStringLiteral("--url"), server.base_url(), QStringLiteral("--pharmacy-id"),
                    QStringLiteral("2")},
                   site->token.toUtf8() + "\n")
                 .first,
             0);
    const auto synced = admin({QStringLiteral("sync")});
    QVERIFY2(synced.first == 0, qPrintable(synced.second));
    QVERIFY(synced.second.contains(QStringLiteral("failed=0")));
    // Counts at headquarters rather than trusting the tool's own report. The join to `branches`
    // makes sure that the rows were stored for pharmacy 2.
    QVERIFY(m_pg->sql(dbname, QStringLiteral("SELECT count(*) FROM changes c JOIN branches b ON b.id = c.branch_id "
                                             "WHERE b.pharmacy_id = 2"))
                .toInt() > 1000);
    // The full push goes through the same link; accepted rows can then be pruned.
    const auto full = admin({QStringLiteral("sync"), QStringLiteral("--full")});
    QVERIFY2(full.first == 0, qPrintable(full.second));
    QVERIFY2(full.second.contains(QStringLiteral("full  sent=")), qPrintable(full.second));
    // With zero days to keep, no accepted row is too recent to go. As everything was accepted by
    // the two syncs, nothing may be left waiting and the outbox must end up empty.
    const auto pruned = admin({QStringLiteral("prune-outbox"), QStringLiteral("--days"), QStringLiteral("0")});
    QCOMPARE(pruned.first, 0);
    QVERIFY2(pruned.second.contains(QStringLiteral("En attente d'envoi : 0")), qPrintable(pruned.second));
    Database after(site->db_path());
    QCOMPARE(after.scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox")).toLongLong(), 0);
    // An option without its value is a wrong argument, and gives exit code 2 again.
    QCOMPARE(admin({QStringLiteral("prune-outbox"), QStringLiteral("--days")}).first, 2);
}

void TestHq::chain_figures_equal_the_branches_own()
{
    const QString db = fresh_hq();
    // The command reads the password from standard input. The same text is used for the sign-in
    // further down.
    QVERIFY(run_hq({QStringLiteral("set-owner-password"), QStringLiteral("--db"), db}, "propriétaire-2026\n").code == 0);
    // Two stateless processes over one database; the branches use either.
    HqServer one(db);
    HqServer two(db);
    QVERIFY2(one.running() && two.running(), qPrintable(one.output() + two.output()));

    std::vector<std::unique_ptr<BranchSite>> sites;
    const QStringList names = {QStringLiteral("Pharmacie El Bahia"), QStringLiteral("Pharmacie Ibn Sina"),
                               QStringLiteral("Pharmacie des Roses")};
    for (int i = 0; i < 3; ++i) {
        sites.push_back(demo_branch(21 + i));
        enrol(*sites.back(), db, names.at(i));
    }
    // The branches push at the same time, to either process.
    QList<QFuture<sync_client::PushStats>> pushes;
    for (std::size_t i = 0; i < sites.size(); ++i) {
        // Branches 0 and 2 push to the first process and branch 1 to the second, so both write to
        // the one database at the same time.
        const QString url = i % 2 ? two.base_url() : one.base_url();
        const QString path = sites[i]->db_path();
        const QString token = sites[i]->token;
        const qint64 pid = sites[i]->pharmacy_id;
        // Everything is captured by value and the task opens a Database of its own, so the threads
        // share neither a connection nor the site objects.
        pushes.append(QtConcurrent::run([url, path, token, pid] {
            Database own(path);
            return SyncClient(own, url, token, pid, 30.0).push_pending();
        }));
    }
    for (std::size_t i = 0; i < sites.size(); ++i) {
        // result() waits until that push has finished, so the figures below are read only after
        // all three branches are done. Demanding more than 1000 sent rows rules out a push that
        // succeeded because it had nothing to send.
        QCOMPARE(pushes[int(i)].result().failed, 0);
        QVERIFY(pushes[int(i)].result().sent > 1000);
        QCOMPARE(sites[i]->client(one.base_url()).pending_count(), 0);
    }

    const QString cookie = owner_cookie(two.port(), QStringLiteral("propriétaire-2026"));
    QVERIFY(!cookie.isEmpty());
    // The session was opened on the second process and is used on the first. It works only because
    // sessions are kept in the shared database and not in a process's memory.
    const Http r = http(one.port(), "GET", "/owner/api/summary?date=" + DEMO_DATE.toStdString(),
                        {{"Cookie", cookie.toStdString()}});
    QCOMPARE(r.status, 200);
    const json summary = json::parse(r.body);
    QCOMPARE(summary.size(), std::size_t(3));
    const QDate day = QDate::fromString(DEMO_DATE, Qt::ISODate);
    // The summary lists the branches in the order they were enrolled, so row i belongs to
    // sites[i]; the id and name are checked before the figures.
    for (std::size_t i = 0; i < sites.size(); ++i) {
        const json& row = summary[i];
        QCOMPARE(row["pharmacy_id"].get<qint64>(), sites[i]->pharmacy_id);
        QCOMPARE(QString::fromStdString(row["name"].get<std::string>()), names.at(int(i)));
        const double today = branch_turnover(*sites[i]->db, day, day);
        // From the first of the month up to the chosen day: for 15 June this covers 1 to 15 June,
        // both included.
        const double month = branch_turnover(*sites[i]->db, QDate(day.year(), day.month(), 1), day);
        // Without a sale on that day the comparison below could pass as 0 = 0 and prove nothing.
        QVERIFY(today > 0);
        QCOMPARE(row["turnover_today"].get<double>(), today);
        QCOMPARE(row["turnover_month"].get<double>(), month);
        QVERIFY(!row["last_sync"].is_null());
        // An alert means stock from 1 to 9: a product at 0 is not counted, nor is one at 10.
        const qint64 low = sites[i]
                               ->db->scalar(QStringLiteral("SELECT COUNT(*) FROM medicaments WHERE quantite > 0 AND "
                                                           "quantite < 10"))
                               .toLongLong();
        QCOMPARE(row["stock_alerts"].get<qint64>(), low);
        // Only what is still to be paid on debts marked 'En cours' is added up; settled ones do
        // not count.
        const double debts =
            sites[i]
                ->db->scalar(QStringLiteral("SELECT ROUND(COALESCE(SUM(montant_restant), 0), 2) FROM dettes WHERE "
                                            "statut = 'En cours'"))
                .toDouble();
        QCOMPARE(row["open_debts"].get<double>(), debts);
    }
}

void TestHq::central_price_change_reaches_every_branch()
{
    const QString db = fresh_hq();
    HqServer server(db);
    QVERIFY2(server.running(), qPrintable(server.output()));
    const QString barcode = QStringLiteral("6130000000017");
    // The same product at three branches, under three different local ids.
    std::vector<std::unique_ptr<BranchSite>> sites;
    // Products are matched by barcode between headquarters and the branches, while a row's id has
    // a meaning only inside one branch. Different ids at each branch show that the barcode is
    // translated into the local id.
    const QList<qint64> local_ids = {5, 17, 42};
    const QList<qint64> partner_ids = {6, 18, 43};
    for (int i = 0; i < 3; ++i) {
        sites.push_back(demo_branch(31 + i));
        enrol(*sites.back(), db, QStringLiteral("Branche %1").arg(i + 1));
        sites.back()->db->execute(QStringLiteral("UPDATE medicaments SET code_barre = ? WHERE id = ?"),
                                  {barcode, local_ids.at(i)});
        sites.back()->db->execute(QStringLiteral("UPDATE medicaments SET code_barre = ? WHERE id = ?"),
                                  {QStringLiteral("6130000000024"), partner_ids.at(i)});
        // Headquarters has to receive the barcodes before the commands below, since these name
        // products by barcode alone.
        QCOMPARE(sites.back()->client(server.base_url()).push_pending().failed, 0);
    }

    // Puts the stock and the lots of one product into a single text, such as "12;3/12/2027-01-31"
    // for 12 in stock in lot 3. Comparing it before and after the pull shows that a central price
    // change leaves the quantities alone.
    const auto snapshot = [](Database& d, qint64 id) {
        QStringList out;
        out << d.scalar(QStringLiteral("SELECT quantite FROM medicaments WHERE id = ?"), {id}).toString();
        for (const Row& r : d.fetchall(QStringLiteral("SELECT id, quantite, date_expiration FROM lots WHERE "
                                                      "medicament_id = ? ORDER BY id"),
                                       {id}))
            out << r.value(0).toString() + QLatin1Char('/') + r.value(1).toString() + QLatin1Char('/') +
                       r.value(2).toString();
        return out.join(QLatin1Char(';'));
    };
    QStringList before;
    for (int i = 0; i < 3; ++i)
        before << snapshot(*sites[i]->db, local_ids.at(i));

    QVERIFY(run_hq({QStringLiteral("set-product"), QStringLiteral("--db"), db, QStringLiteral("--barcode"), barcode,
                    QStringLiteral("--price"), QStringLiteral("1234.5"), QStringLiteral("--name"),
                    QStringLiteral("Paracétamol 1 g HQ")})
                .code == 0);
    QVERIFY(run_hq({QStringLiteral("set-promotion"), QStringLiteral("--db"), db, QStringLiteral("--barcode"), barcode,
                    QStringLiteral("--kind"), QStringLiteral("percent"), QStringLiteral("--value"), QStringLiteral("10")})
                .code == 0);
    QVERIFY(run_hq({QStringLiteral("set-interaction"), QStringLiteral("--db"), db, QStringLiteral("--barcode-a"),
                    barcode, QStringLiteral("--barcode-b"), QStringLiteral("6130000000024"),
                    QStringLiteral("--severity"), QStringLiteral("Sévère")})
                .code == 0);

    for (int i = 0; i < 3; ++i) {
        Database& d = *sites[i]->db;
        const sync_client::PullStats s = sites[i]->client(server.base_url()).pull_remote();
        // Three commands were given at headquarters, a product, a promotion and an interaction, so
        // each branch must apply exactly three changes and pass over none.
        QCOMPARE(s.applied, 3);
        QCOMPARE(s.ignored, 0);
        const auto row = d.fetchone(QStringLiteral("SELECT nom, prix_vente FROM medicaments WHERE id = ?"),
                                    {local_ids.at(i)});
        QCOMPARE(row->value(0).toString(), QStringLiteral("Paracétamol 1 g HQ"));
        QCOMPARE(row->value(1).toDouble(), 1234.5);
        QCOMPARE(snapshot(d, local_ids.at(i)), before.at(i));
        // Rows headquarters creates use ids the branch never hands out, tied to its own products.
        const auto promo = d.fetchone(QStringLiteral("SELECT id, medicament_id, kind, value FROM promotions WHERE id < 0"));
        QVERIFY(promo);
        // The promotion was set for a barcode; here it must point to this branch's own id for that
        // product, for example 17 at the second branch. The interaction below is checked in the
        // same way for both of its products.
        QCOMPARE(promo->value(1).toLongLong(), local_ids.at(i));
        QCOMPARE(promo->value(3).toDouble(), 10.0);
        const auto rule = d.fetchone(QStringLiteral("SELECT med_a_id, med_b_id, severity FROM interactions WHERE id < 0"));
        QVERIFY(rule);
        QCOMPARE(rule->value(0).toLongLong(), local_ids.at(i));
        QCOMPARE(rule->value(1).toLongLong(), partner_ids.at(i));
        // Applied changes are not sent back, and each arrives once.
        QCOMPARE(sites[i]->client(server.base_url()).pending_count(), 0);
        // A second pull brings nothing, since the branch has moved past the changes it already
        // applied.
        QCOMPARE(sites[i]->client(server.base_url()).pull_remote().applied, 0);
        // A product created afterwards gets new ids of the branch's own range.
        d.execute(QStringLiteral("INSERT INTO promotions (medicament_id, kind, value) VALUES (?, 'fixed', 5)"),
                  {local_ids.at(i)});
        // The negative ids of the rows from headquarters must not draw the branch's own numbering
        // below zero.
        QVERIFY(d.scalar(QStringLiteral("SELECT MAX(id) FROM promotions")).toLongLong() > 0);
    }

    // A rule queued by headquarters meets the branch's own rule for the same pair, made before
    // the branch pulled: the pair is unique there, so headquarters' change goes to that rule.
    QVERIFY(run_hq({QStringLiteral("set-interaction"), QStringLiteral("--db"), db, QStringLiteral("--barcode-a"),
                    QStringLiteral("6130000000024"), QStringLiteral("--barcode-b"), barcode,
                    QStringLiteral("--severity"), QStringLiteral("Contre-indiquée")})
                .code == 0);
    Database& second = *sites[1]->db;
    // The pair is the reverse of the first rule, with the partner product first, so it does not
    // clash with the rule pulled earlier. It does match the pair headquarters has just queued.
    second.execute(QStringLiteral("INSERT INTO interactions (med_a_id, med_b_id, severity) VALUES (?, ?, 'Mineure')"),
                   {partner_ids.at(1), local_ids.at(1)});
    QCOMPARE(sites[1]->client(server.base_url()).push_pending().failed, 0);
    QCOMPARE(sites[1]->client(server.base_url()).pull_remote().applied, 1);
    // One row must remain for the pair, carrying headquarters' severity in place of 'Mineure'. A
    // second row would mean that the change had been added beside the local rule.
    QCOMPARE(second.scalar(QStringLiteral("SELECT COUNT(*) FROM interactions WHERE med_a_id = ? AND med_b_id = ?"),
                           {partner_ids.at(1), local_ids.at(1)})
                 .toLongLong(),
             1);
    QCOMPARE(second.scalar(QStringLiteral("SELECT severity FROM interactions WHERE med_a_id = ? AND med_b_id = ?"),
                           {partner_ids.at(1), local_ids.at(1)})
                 .toString(),
             QStringLiteral("Contre-indiquée"));
    // The other branches had no rule of their own: theirs is created.
    QCOMPARE(sites[0]->client(server.base_url()).pull_remote().applied, 1);

    // A local price edit is pushed, then headquarters' price is put back at the next pull.
    Database& first = *sites[0]->db;
    first.execute(QStringLiteral("UPDATE medicaments SET prix_vente = 99 WHERE id = ?"), {local_ids.at(0)});
    // The edit has to be pushed first: headquarters learns from it that the branch's price differs
    // from its own and queues 1234.5 again for the next pull.
    QCOMPARE(sites[0]->client(server.base_url()).push_pending().failed, 0);
    QCOMPARE(sites[0]->client(server.base_url()).pull_remote().applied, 1);
    QCOMPARE(first.scalar(QStringLiteral("SELECT prix_vente FROM medicaments WHERE id = ?"), {local_ids.at(0)}).toDouble(),
             1234.5);

    // A branch that deleted the product is not sent what it could not apply.
    Database& third = *sites[2]->db;
    third.execute(QStringLiteral("DELETE FROM lots WHERE medicament_id = ?"), {local_ids.at(2)});
    third.execute(QStringLiteral("DELETE FROM promotions WHERE medicament_id = ?"), {local_ids.at(2)});
    third.execute(QStringLiteral("DELETE FROM interactions WHERE med_a_id = ? OR med_b_id = ?"),
                  {local_ids.at(2), local_ids.at(2)});
    // The loop ends with the product itself. The rows that refer to it, in these tables and in the
    // three cleared above, go first, so none is left pointing to a product that no longer exists.
    for (const char* sql : {"DELETE FROM details_vente WHERE medicament_id = ?",
                            "DELETE FROM ordonnance_lignes WHERE medicament_id = ?",
                            "DELETE FROM details_facture WHERE medicament_id = ?",
                            "DELETE FROM medicaments WHERE id = ?"})
        third.execute(QString::fromLatin1(sql), {local_ids.at(2)});
    // The push tells headquarters that the product is gone, and must come before the new price is
    // set.
    QCOMPARE(sites[2]->client(server.base_url()).push_pending().failed, 0);
    QVERIFY(run_hq({QStringLiteral("set-product"), QStringLiteral("--db"), db, QStringLiteral("--barcode"), barcode,
                    QStringLiteral("--price"), QStringLiteral("1300")})
                .code == 0);
    // This branch had not pulled the second interaction rule either, so the zero covers both that
    // rule and the new price.
    QCOMPARE(sites[2]->client(server.base_url()).pull_remote().applied, 0);
    QVERIFY(!third.fetchone(QStringLiteral("SELECT id FROM medicaments WHERE id = ?"), {local_ids.at(2)}));
    // The branches that still have the product are not affected by the deletion elsewhere: the
    // second one receives just the new price.
    QCOMPARE(sites[1]->client(server.base_url()).pull_remote().applied, 1);
    QCOMPARE(sites[1]->db->scalar(QStringLiteral("SELECT prix_vente FROM medicaments WHERE id = ?"), {local_ids.at(1)})
                 .toDouble(),
             1300.0);
}

void TestHq::lost_answer_is_stored_once()
{
    const QString db = fresh_hq();
    const QString dbname = QStringLiteral("hq%1").arg(m_databases);
    HqServer server(db);
    QVERIFY2(server.running(), qPrintable(server.output()));
    auto site = demo_branch(41);
    enrol(*site, db, QStringLiteral("Pharmacie de la Gare"));
    // Stands between the branch and the server. It passes the push on but drops the answer, so the
    // server stores the batch while the branch believes it failed.
    testsupport::AnswerDropper cut(server.port());
    cut.drop_next_pushes(1);

    const sync_client::PushStats first = site->client(cut.base_url()).push_pending(200);
    QCOMPARE(cut.dropped(), 1);
    QCOMPARE(first.sent, 0);
    // Only the first batch of 200 was tried. The run stops at a failure, so the later rows are not
    // counted as failed but stay pending.
    QCOMPARE(first.failed, 200);
    const QString stored = m_pg->sql(dbname, QStringLiteral("SELECT count(*) FROM changes"));
    // Not compared with 200, because outbox rows that share branch, table, letter, row and capture
    // time count as one change and are stored once.
    QVERIFY(stored.toInt() > 0); // headquarters did commit the batch the branch never heard of

    // Sends the same rows again. The one planned drop is used up, so the answers now get through,
    // and the server has to recognise what it already holds.
    const sync_client::PushStats retry = site->client(cut.base_url()).push_pending(200);
    QCOMPARE(retry.failed, 0);
    QCOMPARE(site->client(cut.base_url()).pending_count(), 0);
    // Every outbox row once: the identity of a change is its branch, table, letter, row and capture time.
    const qint64 distinct =
        site->db->scalar(QStringLiteral("SELECT COUNT(*) FROM (SELECT DISTINCT table_name, op, row_pk, created_at "
                                        "FROM sync_outbox)"))
            .toLongLong();
    QCOMPARE(m_pg->sql(dbname, QStringLiteral("SELECT count(*) FROM changes")).toLongLong(), distinct);

    // The same batch sent twice by hand: the same answer, nothing more stored.
    const std::string batch = changes_batch(50, 900000).dump();
    const Http a = http(server.port(), "POST", "/v1/changes", branch_headers(*site), batch);
    const Http b = http(server.port(), "POST", "/v1/changes", branch_headers(*site), batch);
    QCOMPARE(a.status, 200);
    // The repeated batch gets the same body, again with 50 accepted. A branch that missed the
    // first answer therefore loses nothing by asking again.
    QCOMPARE(b.body, a.body);
    QCOMPARE(json::parse(b.body)["accepted"].get<int>(), 50);
    QCOMPARE(m_pg->sql(dbname, QStringLiteral("SELECT count(*) FROM changes")).toLongLong(), distinct + 50);
}

void TestHq::killed_mid_push_loses_nothing()
{
    const QString db = fresh_hq();
    const QString dbname = QStringLiteral("hq%1").arg(m_databases);
    auto site = demo_branch(51);
    enrol(*site, db, QStringLiteral("Pharmacie du Marché"));
    auto server = std::make_unique<HqServer>(db);
    QVERIFY2(server->running(), qPrintable(server->output()));
    const QString url = server->base_url();
    const QString path = site->db_path();
    const QString token = site->token;
    const qint64 pid = site->pharmacy_id;

    // The branch pushes on a thread with its own connection; the server dies under it.
    QFuture<sync_client::PushStats> pushing = QtConcurrent::run([&] {
        Database own(path);
        return SyncClient(own, url, token, pid, 30.0).push_pending(100);
    });
    QElapsedTimer t;
    t.start();
    // Waits until 1500 changes are stored, so that the server is stopped in the middle of the push
    // and not before or after it. The limit of 60 seconds keeps the loop from running for ever if
    // the push stalls.
    while (m_pg->sql(dbname, QStringLiteral("SELECT count(*) FROM changes")).toInt() < 1500 && t.elapsed() < 60000)
        QTest::qWait(20);
    server->kill();
    const sync_client::PushStats interrupted = pushing.result();
    // 1500 stored changes need at least 15 batches of 100. The answer to the last one may not have
    // reached the branch when the server died, so only 14 batches, or 1400 rows, are sure to be
    // confirmed.
    QVERIFY(interrupted.sent >= 1400);
    // Just the batch under way counts as failed; the push does not go on to the remaining rows,
    // which stay pending.
    QCOMPARE(interrupted.failed, 100);
    QVERIFY(site->client(url).pending_count() > 0);

    // A new process on the same database. The branch continues from its own outbox, and the batch
    // whose fate was unknown is sent again without being stored twice.
    HqServer again(db);
    QVERIFY2(again.running(), qPrintable(again.output()));
    QCOMPARE(site->client(again.base_url()).push_pending().failed, 0);
    QCOMPARE(site->client(again.base_url()).pending_count(), 0);
    const qint64 distinct =
        site->db->scalar(QStringLiteral("SELECT COUNT(*) FROM (SELECT DISTINCT table_name, op, row_pk, created_at "
                                        "FROM sync_outbox)"))
            .toLongLong();
    QCOMPARE(m_pg->sql(dbname, QStringLiteral("SELECT count(*) FROM changes")).toLongLong(), distinct);
    // The current state holds each live row of the branch once.
    QCOMPARE(m_pg->sql(dbname, QStringLiteral("SELECT count(*) FROM branch_rows WHERE table_name = 'ventes'")).toLongLong(),
             site->db->scalar(QStringLiteral("SELECT COUNT(*) FROM ventes")).toLongLong());
}

void TestHq::standalone_pharmacy_joins_with_a_full_push()
{
    const QString db = fresh_hq();
    const QString dbname = QStringLiteral("hq%1").arg(m_databases);
    auto site = demo_branch(81);
    Database& local = *site->db;
    // Standalone for years: only the newest changes are kept. Counted first: the two arguments
    // of a comparison may be evaluated in either order.
    const qint64 before = local.scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox")).toLongLong();
    // The outbox is cut down to its 500 newest rows: with 5,000 rows, 4,500 would be removed.
    QCOMPARE(outbox_retention::prune(local, 30, 500).standalone_removed, before - 500);
    // The removed changes can no longer be sent one by one, so only a push of all current rows can
    // give headquarters the full state.
    QVERIFY(outbox_retention::full_push_needed(local));

    enrol(*site, db, QStringLiteral("Pharmacie Nouvelle"));
    HqServer server(db);
    QVERIFY2(server.running(), qPrintable(server.output()));
    testsupport::AnswerDropper cut(server.port());
    // The fifth batch's answer is lost: the run stops there, and the next one takes up from it.
    cut.drop_next_pushes(1, 4);
    try {
        // Sends in batches of 200. The four batches that were answered are remembered in the
        // branch's database, which is what lets the second call go on instead of starting over.
        outbox_retention::full_push(local, cut.base_url(), site->token, site->pharmacy_id, 200);
        // A lost answer must come out as a SyncError; a normal return would mean that the branch
        // took the batch as accepted.
        QFAIL("the lost answer went unnoticed");
    } catch (const SyncError& e) {
        QVERIFY2(e.message().contains(QStringLiteral("réseau")) || e.message().contains(QStringLiteral("Connexion")),
                 qPrintable(e.message()));
    }
    QCOMPARE(cut.dropped(), 1);
    // An interrupted run must not clear the need for a full push, otherwise the branch would go on
    // as if headquarters had everything.
    QVERIFY(outbox_retention::full_push_needed(local));
    const outbox_retention::FullPushStats rest =
        outbox_retention::full_push(local, cut.base_url(), site->token, site->pharmacy_id, 200);
    QVERIFY(rest.complete);
    // The 500 changes left in the outbox are covered by the full push, which sends the rows as
    // they stand now, so they need not be sent separately.
    QCOMPARE(rest.superseded, 500);
    QVERIFY(!outbox_retention::full_push_needed(local));

    qint64 rows = 0;
    // Compares table by table, so a shortage in one table cannot be hidden by a surplus in
    // another. The sum in `rows` is used below for the whole change log.
    for (const QString& table : sync_protocol::shared_tables()) {
        const qint64 n = local.scalar(QStringLiteral("SELECT COUNT(*) FROM ") + table).toLongLong();
        rows += n;
        QCOMPARE(m_pg->sql(dbname, QStringLiteral("SELECT count(*) FROM branch_rows WHERE table_name = '%1'").arg(table))
                     .toLongLong(),
                 n);
    }
    // What the first run had sent was not sent again; the batch whose answer was lost was stored once.
    QVERIFY(rest.sent > 0 && rest.sent < rows);
    // One change for each live row: neither the resumed run nor the batch sent twice has left a
    // duplicate.
    QCOMPARE(m_pg->sql(dbname, QStringLiteral("SELECT count(*) FROM changes")).toLongLong(), rows);
    QCOMPARE(site->client(server.base_url()).pending_count(), 0);

    // Afterwards the branch is a linked one: its pending changes are never pruned.
    local.execute(QStringLiteral("UPDATE clients SET telephone = '0550000000' WHERE id = 1"));
    // Even with nothing to be kept, by age or by number, no row goes. The same function removed
    // pending rows earlier, while the pharmacy was standalone.
    QCOMPARE(outbox_retention::prune(local, 0, 0).standalone_removed, 0);
    QCOMPARE(site->client(server.base_url()).pending_count(), 1);
}

void TestHq::bad_input_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // Wraps a single change into a complete request body, so that each row below differs from a
    // valid request in one detail only.
    const auto one = [](const json& change) { return QByteArray::fromStdString(json{{"changes", {change}}}.dump()); };
    const json good = changes_batch(1)["changes"][0];
    json text_pk = good;
    text_pk["pk"] = "1";
    json unknown_table = good;
    unknown_table["table"] = "app_settings";
    json sql_table = good;
    sql_table["table"] = "clients; DROP TABLE branches; --";
    json sql_column = good;
    // The text stands in a column name, not in a value. A name cannot be passed as a bound
    // parameter, so the server has to check it against the columns it knows.
    sql_column["payload"]["nom\" = 1; DROP TABLE changes; --"] = 1;
    json nested = good;
    nested["payload"]["nom"] = {{"a", 1}};
    json nul = good;
    // The length is given because a plain C string would end at the NUL: with 3 the text keeps
    // "a", the NUL and "b".
    nul["payload"]["nom"] = std::string("a\0b", 3);
    json no_payload = good;
    // The letter "I" stands for an insert here, and an insert has no meaning without the values of
    // the row.
    no_payload["payload"] = nullptr;
    json bad_op = good;
    bad_op["op"] = "X";

    QTest::newRow("malformed JSON") << QByteArray("{\"changes\": [") << 400;
    QTest::newRow("not an object") << QByteArray("[1, 2]") << 400;
    QTest::newRow("changes not a list") << QByteArray("{\"changes\": {}}") << 400;
    QTest::newRow("pk as text") << one(text_pk) << 400;
    QTest::newRow("unknown table") << one(unknown_table) << 400;
    QTest::newRow("SQL as table") << one(sql_table) << 400;
    QTest::newRow("SQL as column") << one(sql_column) << 400;
    QTest::newRow("nested value") << one(nested) << 400;
    QTest::newRow("NUL in text") << one(nul) << 400;
    QTest::newRow("insert without payload") << one(no_payload) << 400;
    QTest::newRow("unknown letter") << one(bad_op) << 400;
    // A good change then a bad one: nothing of the batch is kept.
    json mixed = changes_batch(3);
    // The two changes before it are valid. They must not be stored either, which bad_input()
    // checks by counting the changes after each row.
    mixed["changes"][2]["pk"] = 1.5;
    QTest::newRow("third of three bad") << QByteArray::fromStdString(mixed.dump()) << 400;
    // Small records, so that the count is refused rather than the size.
    json many = json::array();
    for (int i = 0; i < 100000; ++i)
        many.push_back({{"table", "lots"}, {"op", "D"}, {"pk", i}, {"branch_pharmacy_id", 1}});
    QTest::newRow("100,000 changes") << QByteArray::fromStdString(json{{"changes", many}}.dump()) << 413;
    json big = changes_batch(1);
    // One change with ten million characters: here the size is too large while the count is not,
    // the opposite of the row before. Both must be answered with 413.
    big["changes"][0]["payload"]["remarques"] = std::string(10 * 1000 * 1000, 'x');
    QTest::newRow("10 MB batch") << QByteArray::fromStdString(big.dump()) << 413;
}

void TestHq::bad_input()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    Shared& hq = shared(m_bad_input, QStringLiteral("Pharmacie Test"));
    const QString& db = hq.db;
    HqServer* server = hq.server.get();
    BranchSite& site = hq.site;
    QVERIFY2(server->running(), qPrintable(server->output()));
    const Http r = http(server->port(), "POST", "/v1/changes", branch_headers(site), body.toStdString());
    QCOMPARE(r.status, status);
    // With exceptions turned off, text that is not JSON gives a discarded value. is_object() is
    // then false, and the check below fails and shows the body instead of the test ending in an
    // exception.
    const json answer = json::parse(r.body, nullptr, false);
    QVERIFY2(answer.is_object() && answer["detail"].is_string(), r.body.c_str());
    // PostgreSQL starts its error messages with "ERROR", so finding that word would mean that the
    // database's own message had been passed on to the client.
    QVERIFY(r.body.find("ERROR") == std::string::npos);
    // Takes what follows "dbname=" in the connection string, so "host=/tmp dbname=hq7" gives
    // "hq7". The name has to come last in the string. The counter is not used because the database
    // belongs to all the rows.
    const QString dbname = db.section(QStringLiteral("dbname="), 1);
    // The database is shared, so this also shows that none of the earlier rows left anything
    // behind.
    QCOMPARE(m_pg->sql(dbname, QStringLiteral("SELECT count(*) FROM changes")), QStringLiteral("0"));
    QCOMPARE(m_pg->sql(dbname, QStringLiteral("SELECT count(*) FROM branches")), QStringLiteral("1"));

    // SQL in a value is only text: stored and given back as sent.
    if (QTest::currentDataTag() == QLatin1String("10 MB batch")) {
        // This stores a real change, so it has to stay tied to the last row: any row run after it
        // would no longer find zero changes.
        json ok = changes_batch(1, 77);
        const std::string nasty = "Robert'); DROP TABLE changes; --";
        ok["changes"][0]["payload"]["nom"] = nasty;
        QCOMPARE(http(server->port(), "POST", "/v1/changes", branch_headers(site), ok.dump()).status, 200);
        QCOMPARE(m_pg->sql(dbname, QStringLiteral("SELECT data->>'nom' FROM branch_rows WHERE pk = 77")),
                 QString::fromStdString(nasty));
    }
}

void TestHq::bad_page_query_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("status");
    QTest::newRow("since text") << QStringLiteral("since=abc&limit=10") << 400;
    QTest::newRow("since negative") << QStringLiteral("since=-1&limit=10") << 400;
    QTest::newRow("since real") << QStringLiteral("since=1.5&limit=10") << 400;
    // Twenty digits do not fit in a 64-bit integer, so the overflow must be refused and not
    // wrapped round to some other position.
    QTest::newRow("since too big") << QStringLiteral("since=99999999999999999999&limit=10") << 400;
    // Decoded, the value reads "0;DROP TABLE feed". It starts with a valid number, so reading only
    // the leading digits would not be enough.
    QTest::newRow("since SQL") << QStringLiteral("since=0%3BDROP%20TABLE%20feed&limit=10") << 400;
    QTest::newRow("limit zero") << QStringLiteral("since=0&limit=0") << 400;
    QTest::newRow("good") << QStringLiteral("since=0&limit=10") << 200;
    // A limit that is too large is accepted, unlike zero: the server lowers it by itself.
    QTest::newRow("limit huge is capped") << QStringLiteral("since=0&limit=100000000") << 200;
}

void TestHq::bad_page_query()
{
    QFETCH(QString, query);
    QFETCH(int, status);
    Shared& hq = shared(m_page_query, QStringLiteral("Pharmacie Curseur"));
    HqServer* server = hq.server.get();
    const BranchSite& site = hq.site;
    QVERIFY2(server->running(), qPrintable(server->output()));
    const Http r = http(server->port(), "GET", "/v1/changes?" + query.toStdString(), branch_headers(site));
    QCOMPARE(r.status, status);
    if (status == 200) {
        const json page = json::parse(r.body);
        // Nothing was queued for this branch, so a good query gives a list and says that no
        // further page follows.
        QVERIFY(page["changes"].is_array());
        QCOMPARE(page["more"].get<bool>(), false);
    }
}

void TestHq::owner_sign_in()
{
    const QString db = fresh_hq();
    const QString dbname = QStringLiteral("hq%1").arg(m_databases);
    // A password this short is refused with exit code 1. The one below is accepted, and its outer
    // spaces are dropped: the sign-in further down succeeds without them.
    QCOMPARE(run_hq({QStringLiteral("set-owner-password"), QStringLiteral("--db"), db}, "court\n").code, 1);
    QCOMPARE(run_hq({QStringLiteral("set-owner-password"), QStringLiteral("--db"), db}, "  clé du siège 2026 \n").code, 0);
    // "$2b$" is the prefix of a bcrypt hash, so the password is not stored as typed.
    QVERIFY(m_pg->sql(dbname, QStringLiteral("SELECT password_hash FROM owner")).startsWith(QStringLiteral("$2b$")));
    HqServer server(db);
    QVERIFY2(server.running(), qPrintable(server.output()));
    const int port = server.port();

    // Without a session the data address answers 401, which a script can act on, while the page
    // itself redirects the browser with 303.
    QCOMPARE(http(port, "GET", "/owner/api/summary").status, 401);
    QCOMPARE(http(port, "GET", "/owner/").status, 303);
    QCOMPARE(owner_cookie(port, QStringLiteral("mauvais")), QString());
    QCOMPARE(owner_cookie(port, QString()), QString());
    // The form encoding of "clé du siège 2026": each accented letter is two UTF-8 bytes, and "+"
    // stands for a space.
    const QString cookie = owner_cookie(port, QStringLiteral("cl%C3%A9+du+si%C3%A8ge+2026"));
    QVERIFY(cookie.startsWith(QStringLiteral("hq_owner=")));
    const httplib::Headers with = {{"Cookie", cookie.toStdString()}};
    QCOMPARE(http(port, "GET", "/owner/api/summary", with).status, 200);
    QCOMPARE(http(port, "GET", "/owner/api/summary?date=2026-13-01", with).status, 400);
    QCOMPARE(http(port, "GET", "/owner/", with).status, 200);
    // Sessions live in the database, hashed, and expire.
    QCOMPARE(m_pg->sql(dbname, QStringLiteral("SELECT count(*) FROM owner_sessions WHERE token_hash = '%1'")
                                   .arg(crypto::sha256_hex(cookie.section(QLatin1Char('='), 1).toUtf8()))),
             QStringLiteral("1"));
    // Moves the end of the session into the past, so that expiry can be tested without waiting.
    // The cookie has not changed, so the refusal comes from the stored date.
    m_pg->sql(dbname, QStringLiteral("UPDATE owner_sessions SET expires_at = now() - interval '1 second'"));
    QCOMPARE(http(port, "GET", "/owner/api/summary", with).status, 401);
    // Signing out ends the session at once.
    const QString second = owner_cookie(port, QStringLiteral("cl%C3%A9+du+si%C3%A8ge+2026"));
    const httplib::Headers with2 = {{"Cookie", second.toStdString()}};
    QCOMPARE(http(port, "GET", "/owner/api/summary", with2).status, 200);
    QCOMPARE(http(port, "POST", "/owner/logout", with2, "", "application/x-www-form-urlencoded").status, 303);
    // The same cookie is sent again after signing out. It is refused because the server has ended
    // the session, not because the browser has forgotten it.
    QCOMPARE(http(port, "GET", "/owner/api/summary", with2).status, 401);
}

void TestHq::owner_sign_in_slows_down()
{
    const QString db = fresh_hq();
    const QString dbname = QStringLiteral("hq%1").arg(m_databases);
    QCOMPARE(run_hq({QStringLiteral("set-owner-password"), QStringLiteral("--db"), db}, "clé du siège 2026\n").code, 0);
    HqServer server(db);
    QVERIFY2(server.running(), qPrintable(server.output()));
    const int port = server.port();
    const auto sign_in = [port](const std::string& password) {
        return http(port, "POST", "/owner/login", {}, "password=" + password, "application/x-www-form-urlencoded");
    };
    const std::string good = "cl%C3%A9+du+si%C3%A8ge+2026";
    const auto sessions = [&] { return m_pg->sql(dbname, QStringLiteral("SELECT count(*) FROM owner_sessions")); };
    // Five failures from one address, then even the right password waits its turn and is not checked.
    // The first wait is one second: on a machine so loaded that the next request comes later, the
    // right password is accepted (which clears the failures) and the round is tried again.
    Http wait;
    QString before;
    // Normally ends after one round. A 303 means that the wait was already over; the failures are
    // then cleared, so the next round must start again with five. After five such rounds the check
    // below fails.
    for (int round = 0; round < 5 && wait.status != 429; ++round) {
        for (int i = 0; i < 5; ++i)
            QCOMPARE(sign_in("mauvais").status, 401);
        // Taken just before the right password is tried. An equal count afterwards shows that the
        // refused attempt opened no session.
        before = sessions();
        wait = sign_in(good);
        QVERIFY2(wait.status == 429 || wait.status == 303, qPrintable(QString::number(wait.status)));
    }
    QCOMPARE(wait.status, 429);
    QVERIFY(wait.cookie.empty());
    // atoi() gives 0 for a missing or unreadable header, so this check also demands that
    // Retry-After is present.
    QVERIFY(std::atoi(wait.retry_after.c_str()) >= 1);
    QVERIFY(wait.body.find("Trop de tentatives") != std::string::npos);
    QCOMPARE(sessions(), before);
    // A slowdown, not a lock-out: once the wait is over the right password signs in.
    QTRY_VERIFY_WITH_TIMEOUT(sign_in(good).status == 303, 5000);
}

// Feed and change-log rows of two branches, of every age, pulled or not; prune removes exactly
// the old ones nobody needs, and a branch still receives what it had not pulled.
void TestHq::prune_keeps_what_branches_still_need()
{
    const QString db = fresh_hq();
    const QString dbname = QStringLiteral("hq%1").arg(m_databases);
    BranchSite a;
    BranchSite b;
    enrol(a, db, QStringLiteral("Pharmacie des Oliviers"));
    enrol(b, db, QStringLiteral("Pharmacie du Port"));
    QCOMPARE(run_hq({QStringLiteral("revoke-branch"), QStringLiteral("--db"), db, QStringLiteral("--pharmacy-id"),
                     QString::number(b.pharmacy_id)})
                 .code,
             0);
    // A and B are subqueries put into the SQL text: the tables refer to a branch by its internal
    // id, while the test knows only the pharmacy id.
    const QString A = QStringLiteral("(SELECT id FROM branches WHERE pharmacy_id = %1)").arg(a.pharmacy_id);
    const QString B = QStringLiteral("(SELECT id FROM branches WHERE pharmacy_id = %1)").arg(b.pharmacy_id);
    // Far beyond the 30 days used below, so these rows are old enough to go and are kept only if
    // something still needs them.
    const QString old = QStringLiteral("now() - interval '100 days'");
    // A pulled up to 2: its 1 is old and pulled, its 2 pulled but recent, its 3 old but not pulled.
    // B, revoked, never pulled its old 1.
    m_pg->sql(dbname,
              QStringLiteral("INSERT INTO feed (branch_id, seq, table_name, op, pk, payload, created_at) VALUES "
                             "(%1, 1, 'clients', 'U', 5, '{\"nom\": \"Un\"}', %3), "
                             "(%1, 2, 'clients', 'U', 5, '{\"nom\": \"Deux\"}', now()), "
                             "(%1, 3, 'clients', 'U', 5, '{\"nom\": \"Trois\"}', %3), "
                             "(%2, 1, 'clients', 'U', 5, '{\"nom\": \"Un\"}', %3); "
                             "UPDATE branches SET feed_seq = 3, pulled_cursor = 2 WHERE id = %1; "
                             "UPDATE branches SET feed_seq = 1 WHERE id = %2")
                  .arg(A, B, old));
    // A's client 7 changed three times (twice long ago), its client 8 once long ago; B's client 7 and
    // A's sale 7 once long ago each.
    const QString change = QStringLiteral("(%1, '%2', 'U', %3, %4, '%5', '{}', %6)");
    m_pg->sql(dbname, QStringLiteral("INSERT INTO changes (branch_id, table_name, op, pk, branch_pharmacy_id, "
                                     "branch_ts, payload, received_at) VALUES ") +
                          QStringList{change.arg(A, QStringLiteral("clients"), QStringLiteral("7"), QString::number(a.pharmacy_id), QStringLiteral("t1"), old),
                                      change.arg(A, QStringLiteral("clients"), QStringLiteral("7"), QString::number(a.pharmacy_id), QStringLiteral("t2"), old),
                                      change.arg(A, QStringLiteral("clients"), QStringLiteral("7"), QString::number(a.pharmacy_id), QStringLiteral("t3"), QStringLiteral("now()")),
                                      change.arg(A, QStringLiteral("clients"), QStringLiteral("8"), QString::number(a.pharmacy_id), QStringLiteral("t1"), old),
                                      change.arg(B, QStringLiteral("clients"), QStringLiteral("7"), QString::number(b.pharmacy_id), QStringLiteral("t1"), old),
                                      change.arg(A, QStringLiteral("ventes"), QStringLiteral("7"), QString::number(a.pharmacy_id), QStringLiteral("t1"), old)}
                              .join(u','));
    // Gives the feed as one text, such as "1:1 1:2 1:3 2:1", with pharmacy and sequence number in
    // a fixed order, so the whole content can be compared at once.
    const auto feed = [&] {
        return m_pg->sql(dbname, QStringLiteral("SELECT string_agg(b.pharmacy_id || ':' || f.seq, ' ' ORDER BY "
                                                "b.pharmacy_id, f.seq) FROM feed f JOIN branches b ON b.id = f.branch_id"));
    };
    const auto changes = [&] {
        return m_pg->sql(dbname, QStringLiteral("SELECT string_agg(b.pharmacy_id || ':' || c.table_name || ':' || c.pk "
                                                "|| ':' || c.branch_ts, ' ' ORDER BY b.pharmacy_id, c.table_name, c.pk, "
                                                "c.branch_ts) FROM changes c JOIN branches b ON b.id = c.branch_id"));
    };
    const QString feed_before = feed(), changes_before = changes();
    // Each feed entry has one colon, so four colons mean four rows. The entries of the change log
    // have several, so there the spaces between them are counted: five spaces for six rows.
    QCOMPARE(feed_before.count(u':'), 4);
    QCOMPARE(changes_before.count(u' ') + 1, 6);

    // Too short a retention is refused and removes nothing.
    const testsupport::HqRun refused =
        run_hq({QStringLiteral("prune"), QStringLiteral("--db"), db, QStringLiteral("--days"), QStringLiteral("3")});
    // Three days is under the minimum of seven, and both tables must be exactly as they were.
    QCOMPARE(refused.code, 1);
    QVERIFY2(refused.err.contains(QStringLiteral("au moins 7 jours")), qPrintable(refused.err));
    QCOMPARE(feed(), feed_before);
    QCOMPARE(changes(), changes_before);

    const testsupport::HqRun pruned =
        run_hq({QStringLiteral("prune"), QStringLiteral("--db"), db, QStringLiteral("--days"), QStringLiteral("30")});
    QVERIFY2(pruned.code == 0, qPrintable(pruned.err));
    // The one feed row is A's 1, both old and pulled. The two changes are t1 and t2 of A's client
    // 7, which the newer t3 replaces. Client 8's change is as old but stays, being the last one
    // known for that row.
    QVERIFY2(pruned.out.contains(QStringLiteral(": 1 diffusion(s)")) && pruned.out.contains(QStringLiteral(", 2 changement(s)")),
             qPrintable(pruned.out));
    const QString ida = QString::number(a.pharmacy_id), idb = QString::number(b.pharmacy_id);
    // A keeps its 2, which is recent, and its 3, which it has not pulled. B keeps its 1 although
    // it is revoked, because it never pulled it.
    QCOMPARE(feed(), ida + QStringLiteral(":2 ") + ida + QStringLiteral(":3 ") + idb + QStringLiteral(":1"));
    QCOMPARE(changes(), QStringList({ida + QStringLiteral(":clients:7:t3"), ida + QStringLiteral(":clients:8:t1"),
                                     ida + QStringLiteral(":ventes:7:t1"), idb + QStringLiteral(":clients:7:t1")})
                            .join(u' '));
    // Again: nothing more to remove.
    const testsupport::HqRun again = run_hq({QStringLiteral("prune"), QStringLiteral("--db"), db});
    QVERIFY2(again.out.contains(QStringLiteral(": 0 diffusion(s)")) && again.out.contains(QStringLiteral(", 0 changement(s)")),
             qPrintable(again.out));

    // A still receives the change it had not pulled.
    HqServer server(db);
    QVERIFY2(server.running(), qPrintable(server.output()));
    // Asks from the position A had reached, 2, so that only number 3 is due. It is the old row
    // that prune had to spare.
    const Http page = http(server.port(), "GET", "/v1/changes?since=2", branch_headers(a));
    QCOMPARE(page.status, 200);
    const json body = json::parse(page.body);
    QCOMPARE(int(body["changes"].size()), 1);
    QCOMPARE(body["changes"][0]["payload"]["nom"].get<std::string>(), std::string("Trois"));
    QCOMPARE(body["next_cursor"].get<long long>(), 3LL);
}

// Headless Chromium opens a local page whose form signs in to headquarters, follows the
// redirect to the owner's page and runs its script; the DOM it ends with comes back.
static QString chromium_dom(const QString& hq_url, const QString& password)
{
    QTemporaryDir dir;
    QFile page(dir.filePath(QStringLiteral("signin.html")));
    if (!page.open(QIODevice::WriteOnly))
        return {};
    // The browser submits the form by itself, so the password goes through its real form encoding.
    // It is escaped here for the HTML attribute only. Both values are put in by one arg() call, so
    // a "%1" inside the password would not be replaced.
    page.write(QStringLiteral("<!doctype html><meta charset=\"utf-8\"><form method=\"post\" action=\"%1/owner/login\">"
                              "<input name=\"password\" value=\"%2\"></form>"
                              "<script>document.forms[0].submit()</script>")
                   .arg(hq_url, password.toHtmlEscaped())
                   .toUtf8());
    // Closing writes out the buffered text before Chromium reads the page.
    page.close();
    QProcess p;
    // The profile lies in the temporary directory, so each run starts without cookies and an
    // earlier sign-in cannot help a later one. The virtual time budget lets the page's requests
    // and timers run for 8 simulated seconds before the DOM is printed.
    p.start(QStringLiteral("chromium"),
            {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
             QStringLiteral("--user-data-dir=") + dir.filePath(QStringLiteral("profile")),
             QStringLiteral("--virtual-time-budget=8000"), QStringLiteral("--dump-dom"),
             QUrl::fromLocalFile(page.fileName()).toString()});
    // A browser that hangs is stopped after two minutes. Whatever it printed is returned, and the
    // caller's search for a marker then fails with that text.
    if (!p.waitForFinished(120000))
        p.kill();
    return QString::fromUtf8(p.readAllStandardOutput());
}

static QString money_fr(double v)
{
    // For 1234567.5 the digits are "1234567.50": the cents are "50" and the whole part, without
    // the point, is "1234567". The result is "1&nbsp;234&nbsp;567,50 DA".
    QString digits = QString::number(v, 'f', 2);
    const QString cents = digits.right(2);
    QString whole = digits.left(digits.size() - 3);
    // Goes from right to left, so an inserted separator does not shift the places still to come:
    // 4, then 1 for seven digits. With three digits the start is 0 and nothing is inserted.
    for (int i = whole.size() - 3; i > 0; i -= 3)
        whole.insert(i, QStringLiteral("&nbsp;")); // as the DOM is written out
    return whole + QLatin1Char(',') + cents + QStringLiteral(" DA");
}

void TestHq::owner_page_in_chromium()
{
    const QString db = fresh_hq();
    QCOMPARE(run_hq({QStringLiteral("set-owner-password"), QStringLiteral("--db"), db}, "vue d'ensemble 2026\n").code, 0);
    HqServer server(db);
    QVERIFY2(server.running(), qPrintable(server.output()));
    std::vector<std::unique_ptr<BranchSite>> sites;
    // The angle brackets in the first name would be read as a tag if the page did not escape it.
    const QStringList names = {QStringLiteral("Pharmacie <Les Pins>"), QStringLiteral("Pharmacie Étoile")};
    for (int i = 0; i < 2; ++i) {
        // The page is opened without a date and shows the current day, so this demonstration data
        // has to be made for today and not for DEMO_DATE.
        sites.push_back(demo_branch(71 + i, dates::local_today_iso()));
        enrol(*sites.back(), db, names.at(i));
        QCOMPARE(sites.back()->client(server.base_url()).push_pending().failed, 0);
    }
    const QString cookie = owner_cookie(server.port(), QStringLiteral("vue+d%27ensemble+2026"));
    // The figures are fetched as JSON first and then looked for in the page, so the browser test
    // checks the display; the sums themselves are compared with the branches in the chain test.
    const json summary =
        json::parse(http(server.port(), "GET", "/owner/api/summary", {{"Cookie", cookie.toStdString()}}).body);
    QCOMPARE(summary.size(), std::size_t(2));

    const QString dom = chromium_dom(server.base_url(), QStringLiteral("vue d'ensemble 2026"));
    // The mark that the page's script has filled the table. Without it the DOM may have been
    // written out too early, and the checks on the rows would mean nothing.
    QVERIFY2(dom.contains(QStringLiteral("data-loaded=\"yes\"")), qPrintable(dom.left(2000)));
    for (std::size_t i = 0; i < sites.size(); ++i) {
        const json& row = summary[i];
        const QString marker = QStringLiteral("data-pharmacy-id=\"%1\"").arg(sites[i]->pharmacy_id);
        const int at = dom.indexOf(marker);
        QVERIFY2(at >= 0, qPrintable(marker));
        // Cuts the text from the branch's marker to the end of its table row, so a figure from
        // another branch cannot satisfy the checks.
        const QString tr = dom.mid(at, dom.indexOf(QStringLiteral("</tr>"), at) - at);
        // Names are shown as text, never as markup.
        QVERIFY2(tr.contains(names.at(int(i)).toHtmlEscaped()), qPrintable(tr));
        QVERIFY2(tr.contains(money_fr(row["turnover_today"].get<double>())), qPrintable(tr));
        QVERIFY2(tr.contains(money_fr(row["turnover_month"].get<double>())), qPrintable(tr));
        QVERIFY(row["turnover_month"].get<double>() > 0);
    }
    // A wrong password stays on the sign-in page.
    const QString refused = chromium_dom(server.base_url(), QStringLiteral("pas le bon"));
    QVERIFY2(refused.contains(QStringLiteral("Mot de passe invalide.")), qPrintable(refused.left(2000)));
    // The refused page must not contain any branch row either, not just show the message.
    QVERIFY(!refused.contains(QStringLiteral("data-pharmacy-id")));
}

void TestHq::serves_tls_with_its_own_certificate()
{
    QTemporaryDir dir;
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    // Makes a self-signed certificate valid for one day. The address is given as a subjectAltName
    // because the client connects by IP and checks it against the certificate; -nodes leaves the
    // key without a passphrase, so the server can start unattended.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                   QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert,
                   QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
    QVERIFY(openssl.waitForFinished(60000) && openssl.exitCode() == 0);

    const QString db = fresh_hq();
    QCOMPARE(run_hq({QStringLiteral("set-owner-password"), QStringLiteral("--db"), db}, "chiffré de bout en bout\n").code, 0);
    BranchSite b;
    enrol(b, db, QStringLiteral("Pharmacie Sûre"));
    HqServer server(db, {QStringLiteral("--cert"), cert, QStringLiteral("--key"), key});
    QVERIFY2(server.running(), qPrintable(server.output()));
    QVERIFY(server.output().contains(QStringLiteral("https://")));

    httplib::SSLClient tls("127.0.0.1", server.port());
    // A self-signed certificate is its own issuer, so the client is told to accept it as the
    // authority. Verification stays on, and a server with any other certificate would be refused.
    tls.set_ca_cert_path(cert.toStdString().c_str());
    tls.enable_server_certificate_verification(true);
    const auto ping = tls.Get("/v1/ping", branch_headers(b));
    // Empty if the handshake or the verification failed, so this must be checked before the answer
    // is read.
    QVERIFY(ping);
    QCOMPARE(ping->status, 200);
    QCOMPARE(json::parse(ping->body)["pharmacy_id"].get<qint64>(), b.pharmacy_id);
    // The owner's cookie is only ever sent back over TLS.
    const auto login = tls.Post("/owner/login", "password=chiffr%C3%A9+de+bout+en+bout", "application/x-www-form-urlencoded");
    QVERIFY(login);
    QCOMPARE(login->status, 303);
    // The Secure attribute tells the browser not to send the cookie over plain HTTP.
    QVERIFY(QString::fromStdString(login->get_header_value("Set-Cookie")).contains(QStringLiteral("; Secure")));
    // Plain HTTP to the TLS port gets no answer.
    QCOMPARE(http(server.port(), "GET", "/v1/ping", branch_headers(b)).status, 0);
}

// Defines main() with a QCoreApplication, so the tests need no display. The include below brings
// in the generated code for TestHq, which is needed because a class with Q_OBJECT is declared in
// this source and not in a header.
QTEST_GUILESS_MAIN(TestHq)
#include "test_hq.moc"
