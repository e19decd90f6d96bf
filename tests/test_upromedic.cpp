// The distributor's API client against a fake distributor on 127.0.0.1, and the import of its
// documents into supplier invoices, products and lots.
#include "core/secrets.h"
#include "core/settings.h"
#include "services/upromedic_api.h"
#include "services/upromedic_import.h"
#include "support/fake_upromedic.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"

#include <QProcess>
#include <QTcpServer>
#include <QtTest>
#include <nlohmann/json.hpp>

using namespace testsupport;
using json = nlohmann::json;

namespace {

// The branch key, the user and the password are distinct texts, so the error test can look for
// each of them in a message. The password holds a space and an at sign, which makes its encoded
// form in a query differ from its clear form.
const QString USER = QStringLiteral("officine-17");
const QString PASS = QStringLiteral("s3cr3t-P@ss word");
const QString KEY = QStringLiteral("key-centre-0042");

// Builds the header of a document as the distributor sends it. The two amounts differ so that a
// mix-up would show, and one date carries a Z while the other has no offset, so both forms get
// parsed. The number of lines is a plain claim that is not derived from the lines; several tests
// leave it at 2 for a document of one line.
json header(const QString& ref, const QString& type = QStringLiteral("1"), double ttc = 1234.5, int lines = 2)
{
    return {{"documentType", type.toStdString()}, {"factureReference", ref.toStdString()},
            {"factureDate", "2026-03-10T08:30:00Z"},    {"factureEcheance", "2026-04-10T00:00:00"},
            {"clientCode", 77},                         {"htMontant", 1000.0},
            {"ttcMontant", ttc},                        {"nombreLignes", lines}};
}

// Builds one document line. The public price is 1.3 times the unit price, which the import test
// uses to find out where a selling price came from. The distributor's product id is 9001 for each
// line.
json line(const QString& name, int qty, double pu, const QString& numreg = QString(),
          const QString& expiry = QStringLiteral("2028-05-31T00:00:00"), const QString& lot = QStringLiteral("L1"))
{
    json l{{"idMedicament", 9001}, {"medicamentDesig", name.toStdString()}, {"quantite", qty},
           {"prixUnitaire", pu},   {"ppa", pu * 1.3},                       {"lot", lot.toStdString()}};
    // An empty registration number or expiry leaves the key out altogether, as opposed to sending
    // an empty text. An empty lot, by contrast, is sent as an empty text.
    if (!numreg.isEmpty())
        l["numeroEnregistrement"] = numreg.toStdString();
    if (!expiry.isEmpty())
        l["datePeremption"] = expiry.toStdString();
    return l;
}

// The full answer for one document. The import tests get it back through the client, so they cover
// the parsing as well.
QByteArray document(const json& head, const json& lines)
{
    return QByteArray::fromStdString(json{{"header", head}, {"lines", lines}}.dump());
}

// One fake distributor and one fresh database per test. Members are destroyed in reverse order, so
// the database is closed before the temporary home that holds its file goes away.
struct Fixture {
    TempHome home;
    std::unique_ptr<Database> db = fresh_database(home);
    FakeUpromedic fake;

    Fixture()
    {
        // The master account opens the list of branches, while the account set below belongs to
        // the pharmacy and signs in to fetch documents.
        fake.set_master(QStringLiteral("apothix"), QStringLiteral("m@ster pass"));
        fake.add_branch(QStringLiteral("UPROMEDIC Centre"), KEY);
        fake.add_branch(QStringLiteral("UPROMEDIC Est"), QStringLiteral("key-est-7"));
        fake.set_account(USER, PASS);
        // The address and the master name are stored as they are. The master password goes through
        // the secrets module instead, which protects it before it reaches the table.
        store_settings(*db, {{QString::fromLatin1(upromedic::API_BASE), fake.base_url()},
                             {QString::fromLatin1(upromedic::MASTER_USERNAME), QStringLiteral("apothix")}});
        secrets::store_setting(*db, QString::fromLatin1(upromedic::MASTER_PASSWORD), QStringLiteral("m@ster pass"));
        // Done here so that each test can create suppliers and import documents straight away.
        upromedic_import::ensure_schema(*db);
    }
    void add(const QString& ref, const json& head, const json& lines)
    {
        // The fake gets the header alone for the list of invoices and the header with its lines
        // for the request by reference.
        fake.add_document(ref, QByteArray::fromStdString(head.dump()), document(head, lines));
    }
    upromedic::Invoice fetch(const QString& ref, int timeout = upromedic::TIMEOUT_SECONDS)
    {
        // A new client for each call. The token is cached in the settings table and not in the
        // object, so a new client can still use an earlier sign-in.
        return upromedic::UpromedicClient(*db, timeout).fetch_invoice(ref, KEY, USER, PASS);
    }
    // The supplier to which imported invoices are attached, created on the first call.
    qint64 supplier() { return upromedic_import::upsert_filiale_fournisseur(*db, QStringLiteral("UPROMEDIC Centre"), KEY); }
    int count(const QString& table) { return count_rows(*db, table); }
    QString setting(const char* key)
    {
        // Reads the stored text without decoding it, so a protected value shows its marker. A
        // missing key gives an empty text, the same as a stored empty one.
        return db->scalar(QStringLiteral("SELECT value FROM app_settings WHERE key = ?"), {QString::fromLatin1(key)})
            .toString();
    }
};

// Every table an import writes, counted.
QString footprint(Fixture& f)
{
    // One text for the whole state, so that a single comparison shows whether an import left
    // anything behind. The sum of the quantities at the end catches a change of stock on a product
    // that already existed, which no count of rows would reveal.
    return QStringLiteral("%1/%2/%3/%4/%5/%6")
        .arg(f.count(QStringLiteral("factures_fournisseur")))
        .arg(f.count(QStringLiteral("details_facture")))
        .arg(f.count(QStringLiteral("medicaments")))
        .arg(f.count(QStringLiteral("lots")))
        .arg(journal(*f.db, QStringLiteral("upromedic.import")).size())
        .arg(f.db->scalar(QStringLiteral("SELECT COALESCE(SUM(quantite), 0) FROM medicaments")).toLongLong());
}

int free_port()
{
    // Port 0 lets the system choose a free one. The server closes when the function returns, so a
    // connection to that port finds nobody listening.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

} // namespace

// Each test function builds its own Fixture where it needs a database, so no stored state passes
// from one to the next.
class TestUpromedic : public QObject {
    Q_OBJECT
private slots:
    void dates_data();
    void dates();
    void branches();
    void tokenCache_data();
    void tokenCache();
    void signsInAgainAfter401();
    void errors_data();
    void errors();
    void queryEncodingAndTypes();
    void importsADocument();
    void importTwiceIsSkipped();
    void failureMidDocumentLeavesNothing();
    void badDocuments_data();
    void badDocuments();
    void bulkImportGoesOnAfterAFailure();
    void configuration();
    void adminCommandStoresTheAccess();
};

// The distributor's dates come with an offset, with a Z, or bare, and with varying precision. The
// parser brings them all to UTC.
void TestUpromedic::dates_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("utc"); // empty: not a date
    // 10:00 at one hour ahead of UTC is 09:00 UTC.
    QTest::newRow("offset converted to UTC") << "2026-05-01T10:00:00+01:00" << "2026-05-01T09:00:00.000";
    QTest::newRow("no offset counts as UTC") << "2026-05-01T10:00:00" << "2026-05-01T10:00:00.000";
    // A QDateTime holds milliseconds, so the further digits are cut off: .1234567 becomes .123.
    QTest::newRow("seven fractional digits and Z") << "2026-05-01T10:00:00.1234567Z" << "2026-05-01T10:00:00.123";
    QTest::newRow("milliseconds and Z") << "2026-05-01T23:30:00.250Z" << "2026-05-01T23:30:00.250";
    QTest::newRow("date only") << "2026-05-01" << "2026-05-01T00:00:00.000";
    QTest::newRow("not a date") << "demain" << "";
    // A day that does not exist is refused; it does not roll over into March.
    QTest::newRow("impossible day") << "2026-02-30T00:00:00" << "";
}

void TestUpromedic::dates()
{
    QFETCH(QString, text);
    QFETCH(QString, utc);
    if (utc.isEmpty()) {
        QVERIFY_THROWS_EXCEPTION(upromedic::UpromedicError, upromedic::parse_datetime(text));
        return;
    }
    // The printed format carries no zone, so a time that was left unconverted shows as a wrong
    // hour.
    QCOMPARE(upromedic::parse_datetime(text).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")), utc);
}

// Covers the list of branches in its good form and in two bad ones: an object where a list is due,
// and an entry without its key.
void TestUpromedic::branches()
{
    Fixture f;
    const auto list = upromedic::list_filiales(*f.db);
    // The branches come back in the order in which the fake was given them.
    QCOMPARE(list.size(), 2);
    QCOMPARE(list.at(0).name, QStringLiteral("UPROMEDIC Centre"));
    QCOMPARE(list.at(1).api_key, QStringLiteral("key-est-7"));
    // The master password went protected into the settings and in clear to the server only.
    QVERIFY(f.setting(upromedic::MASTER_PASSWORD).startsWith(QString::fromLatin1(secrets::MARKER)));
    // The fake shows the query already decoded, so this is the clear password as the server
    // understands it.
    QCOMPARE(f.fake.requests().last().query.value(QStringLiteral("password")), QStringLiteral("m@ster pass"));

    // A fixed answer replaces the normal one for this path, so the client meets a well-formed JSON
    // text of the wrong shape.
    f.fake.answer(QStringLiteral("/grossistes"), 200, R"({"grossisteName":"X","apiKey":"k"})");
    try {
        upromedic::list_filiales(*f.db);
        QFAIL("an object was taken for a list");
    } catch (const upromedic::UpromedicError& e) {
        QCOMPARE(e.message(), QStringLiteral("Expected list of filiales, got object"));
    }
    // One branch without a key makes the whole list fail. Such a branch could not be used later,
    // because requests for documents carry that key.
    f.fake.answer(QStringLiteral("/grossistes"), 200, R"([{"grossisteName":"X"}])");
    QVERIFY_THROWS_EXCEPTION(upromedic::UpromedicError, upromedic::list_filiales(*f.db));
}

void TestUpromedic::tokenCache_data()
{
    QTest::addColumn<int>("seconds_left");
    QTest::addColumn<QString>("owner_user");
    QTest::addColumn<bool>("reused");
    // A token is used while it has about five minutes left: at 301 seconds it is reused, at 299 it
    // is replaced. The margin keeps a token from running out in the middle of a series of
    // requests.
    QTest::newRow("expires in 301 s") << 301 << USER << true;
    QTest::newRow("expires in 299 s") << 299 << USER << false;
    // An hour of validity is left, so the owner is the one reason to reject this token.
    QTest::newRow("another user's token") << 3600 << QStringLiteral("autre-officine") << false;
    // A negative number is a signal for the test function, which then stores a word where the date
    // should be. An expiry that cannot be read counts as expired.
    QTest::newRow("unreadable expiry") << -1 << USER << false;
}

// Stores a token with a chosen expiry and owner, makes a request and counts the sign-ins to learn
// whether the token was used.
void TestUpromedic::tokenCache()
{
    QFETCH(int, seconds_left);
    QFETCH(QString, owner_user);
    QFETCH(bool, reused);
    Fixture f;
    upromedic::UpromedicClient client(*f.db);
    const QString old = client.login(USER, PASS, KEY); // a token the fake accepts
    const QString expires = seconds_left < 0 ? QStringLiteral("bientôt")
                                             : QDateTime::currentDateTimeUtc()
                                                   .addSecs(seconds_left)
                                                   .toString(Qt::ISODate);
    // Overwrites what the sign-in has just cached. The token stays one that the fake accepts, so
    // the rows differ in what the client decides and not in what the server says.
    client.store_token(old, expires, KEY, owner_user);
    QCOMPARE(f.fake.logins(), 1);
    // No document was added, so the list is empty; what matters is that the request succeeds and
    // leaves its header to look at.
    QVERIFY(client.list_invoices_since(QStringLiteral("2026-03-01"), KEY, USER, PASS).isEmpty());
    // One sign-in was made above. A reused token leaves the count at 1, a rejected one brings it
    // to 2.
    QCOMPARE(f.fake.logins(), reused ? 1 : 2);
    // The fake numbers its tokens, so a second sign-in is recognised by jwt-2.
    QCOMPARE(f.fake.requests().last().headers.value(QStringLiteral("authorization")),
             QStringLiteral("Bearer ") + (reused ? old : QStringLiteral("jwt-2")));
    // The cached token is stored protected.
    QVERIFY(f.setting(upromedic::JWT).startsWith(QString::fromLatin1(secrets::MARKER)));
}

// A token can be refused by the server while the client still takes it for valid. The client then
// signs in once more and repeats the request without the caller noticing.
void TestUpromedic::signsInAgainAfter401()
{
    Fixture f;
    f.add(QStringLiteral("BL-1"), header(QStringLiteral("BL-1")), json::array({line(QStringLiteral("A"), 1, 10)}));
    upromedic::UpromedicClient client(*f.db);
    QCOMPARE(client.list_invoices_since(QStringLiteral("2026-03-01"), KEY, USER, PASS).size(), 1);
    QCOMPARE(f.fake.logins(), 1);
    // The cached expiry is untouched, so the client sends the old token and learns of the refusal
    // from the 401.
    f.fake.revoke_tokens();
    QCOMPARE(client.fetch_invoice(QStringLiteral("BL-1"), KEY, USER, PASS).lines.size(), 1);
    QCOMPARE(f.fake.logins(), 2);
    // The new token has replaced the refused one in the cache; otherwise the next request would go
    // through the same detour.
    QCOMPARE(*client.cached_token(KEY, USER), QStringLiteral("jwt-2"));

    // Refused again after the new sign-in: raised, one retry only.
    f.fake.answer(QStringLiteral("/officine/invoices"), 401);
    QVERIFY_THROWS_EXCEPTION(upromedic::UpromedicAuthError,
                             client.list_invoices_since(QStringLiteral("2026-03-01"), KEY, USER, PASS));
    // The count went from 2 to 3: one new sign-in for the refused request and no second one.
    QCOMPARE(f.fake.logins(), 3);
    // A refused sign-in is raised at once.
    upromedic::reset_token_cache(*f.db);
    QCOMPARE(f.setting(upromedic::JWT), QString());
    QCOMPARE(f.setting(upromedic::JWT_EXPIRES), QString());
    QVERIFY_THROWS_EXCEPTION(upromedic::UpromedicAuthError,
                             client.list_invoices_since(QStringLiteral("2026-03-01"), KEY, USER, QStringLiteral("x")));
}

// Each row names a situation, the class of error it must raise and the beginning or a part of its
// message. Callers can thus tell a missing document from a server that is down.
void TestUpromedic::errors_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message"); // "{url}" stands for the address without its query
    QTest::newRow("404") << "404" << "UpromedicNotFoundError" << "404 Not Found at {url}";
    QTest::newRow("500") << "500" << "UpromedicServerError" << "500 from upstream: {url}";
    QTest::newRow("503") << "503" << "UpromedicServerError" << "503 from upstream: {url}";
    // A status without a class of its own falls to the general error.
    QTest::newRow("418") << "418" << "UpromedicError" << "HTTP 418 at {url}: ";
    QTest::newRow("malformed JSON") << "malformed" << "UpromedicError" << "Request to {url} failed: ";
    // This is valid JSON of the wrong shape, so the message quotes the content and not the
    // address.
    QTest::newRow("not an object") << "array" << "UpromedicError" << "Invoice response malformed: [1,2]";
    QTest::newRow("slow answer") << "slow" << "UpromedicError" << "Request to {url} failed: ";
    // A connection that cannot be made is a network error, unlike a slow answer, which is reported
    // as a failed request.
    QTest::newRow("nobody listening") << "refused" << "UpromedicNetworkError" << "Network error reaching ";
    QTest::newRow("plain http elsewhere") << "http" << "UpromedicError" << "Request to http://";
    // Lines are numbered from 1 in the messages: the bad quantity sits at index 0, and the bad
    // date of the next row at index 1.
    QTest::newRow("wrong type") << "type" << "UpromedicError" << "« quantite » de la ligne 1 du document";
    QTest::newRow("expiry not a date") << "date" << "UpromedicError" << "« datePeremption » de la ligne 2";
}

// Prepares one fault, fetches the document and inspects the error. The sign-in itself works in the
// situations where the document's own address is at fault.
void TestUpromedic::errors()
{
    QFETCH(QString, situation);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    Fixture f;
    // The space and the slash make sure that a reference needing care in a query is part of each
    // message test.
    const QString ref = QStringLiteral("BL 2026/9");
    json lines = json::array({line(QStringLiteral("A"), 1, 10), line(QStringLiteral("B"), 2, 20)});
    if (situation == u"type")
        lines[0]["quantite"] = "beaucoup";
    if (situation == u"date")
        lines[1]["datePeremption"] = "fin mai";
    f.add(ref, header(ref), lines);
    const QString byref = QStringLiteral("/officine/invoices/byref");
    QString url = f.fake.base_url() + byref;
    int timeout = upromedic::TIMEOUT_SECONDS;
    // The row names double as status codes. The answer is set on the path of the single document
    // and not on the sign-in.
    if (situation == u"404" || situation == u"500" || situation == u"503" || situation == u"418")
        f.fake.answer(byref, situation.toInt(), R"({"error":"x"})");
    else if (situation == u"malformed")
        f.fake.answer(byref, 200, R"({"header": {"factureReference": )");
    else if (situation == u"array")
        f.fake.answer(byref, 200, "[1,2]");
    else if (situation == u"slow") {
        // The answer is held back for 4 seconds and the client waits for 1, so the test ends on
        // the client's time-out.
        f.fake.set_stall(byref, 4);
        timeout = 1;
    } else if (situation == u"refused") {
        // No token is cached in a fresh database, so the first request is the sign-in, and that is
        // where the connection fails.
        url = QStringLiteral("http://127.0.0.1:%1/v2").arg(free_port());
        store_settings(*f.db, {{QString::fromLatin1(upromedic::API_BASE), url}});
        url += QStringLiteral("/officine/login");
    } else if (situation == u"http") {
        // Plain http is accepted for the fake on the local machine, as the other tests show, but
        // is refused for another host, since passwords travel in the query.
        store_settings(*f.db, {{QString::fromLatin1(upromedic::API_BASE), QStringLiteral("http://upromedic.example/v2")}});
    }
    message.replace(QStringLiteral("{url}"), url);
    try {
        f.fetch(ref, timeout);
        QFAIL("no error");
    } catch (const upromedic::UpromedicError& e) {
        QCOMPARE(upromedic::kind_name(e), kind);
        QVERIFY2(e.message().startsWith(message) || e.message().contains(message), qPrintable(e.message()));
        // No credential in any message.
        for (const QString& secret : {PASS, USER, KEY, QStringLiteral("jwt-1"), QStringLiteral("s3cr3t")})
            QVERIFY2(!e.message().contains(secret), qPrintable(e.message()));
        // Without a question mark there is no query in the message, and the query of the sign-in
        // is where the user name and password stand.
        QVERIFY(!e.message().contains(u'?'));
    }
}

// Fixes the exact form of the requests and the tolerance for answers that vary in type or leave
// out a field.
void TestUpromedic::queryEncodingAndTypes()
{
    Fixture f;
    const QString ref = QStringLiteral("BL 2026/17");
    json head = header(ref);
    // The type is sent as a text in the other documents. Both forms must be understood, and type 2
    // counts as an invoice.
    head["documentType"] = 2; // a number
    // The due date is optional: its absence gives an empty value and not an error.
    head.erase("factureEcheance");
    f.add(ref, head, json::array({line(QStringLiteral("A"), 1, 10)}));
    const upromedic::Invoice inv = f.fetch(ref);
    QVERIFY(inv.header.is_facture());
    QVERIFY(!inv.header.echeance);
    QCOMPARE(inv.header.date.toString(Qt::ISODate), QStringLiteral("2026-03-10T08:30:00Z"));
    const auto reqs = f.fake.requests();
    // The space becomes %20 and not a plus sign, while the slash may stand as it is inside a
    // query.
    QCOMPARE(reqs.last().target, QStringLiteral("/v2/officine/invoices/byref?reference=BL%202026/17"));
    QCOMPARE(reqs.last().headers.value(QStringLiteral("apikey")), KEY);
    // The password travels percent-encoded in the sign-in query, as the API wants it.
    QCOMPARE(reqs.first().target,
             QStringLiteral("/v2/officine/login?username=officine-17&password=s3cr3t-P%40ss%20word"));

    // An empty body with status 200 means that there are no invoices. An empty object is a wrong
    // shape and is refused just below.
    f.fake.answer(QStringLiteral("/officine/invoices"), 200, "");
    QVERIFY(upromedic::UpromedicClient(*f.db).list_invoices_since(QStringLiteral("2026-03-01"), KEY, USER, PASS).isEmpty());
    f.fake.answer(QStringLiteral("/officine/invoices"), 200, "{}");
    try {
        upromedic::UpromedicClient(*f.db).list_invoices_since(QStringLiteral("2026-03-01"), KEY, USER, PASS);
        QFAIL("an object was taken for a list");
    } catch (const upromedic::UpromedicError& e) {
        QCOMPARE(e.message(), QStringLiteral("Expected list of invoices, got object"));
    }
}

// One document with six lines, each meeting a different rule for finding or creating a product,
// followed by a look at every table the import touches.
void TestUpromedic::importsADocument()
{
    Fixture f;
    const qint64 known = add_product(*f.db, QStringLiteral("Paracetamol 1g"), 200, 150, 0);
    // Gives the first product a registration number. The second one has none, so it can be found
    // by its name alone.
    f.db->execute(QStringLiteral("UPDATE medicaments SET numero_enregistrement = 'NR-1' WHERE id = ?"), {known});
    const qint64 by_name = add_product(*f.db, QStringLiteral("Amoxicilline 500 Gelules"), 300, 200, 0);
    const qint64 before = f.count(QStringLiteral("medicaments"));
    json lines = json::array({
        line(QStringLiteral("PARACETAMOL 1G (nouveau nom)"), 10, 120.0, QStringLiteral("NR-1")),
        line(QStringLiteral("AMOXICILLINE 500 GELULES"), 4, 210.0, QStringLiteral("NR-2")),
        line(QString(), 3, 50.0),
        line(QStringLiteral("Sirop sans date"), 6, 80.0, QString(), QString()),
        line(QStringLiteral("Nouveau <b>produit</b>"), 2, 99.5, QString(), QStringLiteral("2027-01-31"), QString()),
        line(QStringLiteral("Nouveau <b>produit</b>"), 5, 101.0, QString(), QStringLiteral("2027-06-30"), QStringLiteral("Z9")),
    });
    // Removes the key itself, which is not the same as the empty name that the helper has put
    // there.
    lines[2].erase("medicamentDesig");
    // The header claims a total of 4321, whereas the lines add up to 3374, so the stored amount
    // shows which of the two was used.
    f.add(QStringLiteral("F-3"), header(QStringLiteral("F-3"), QStringLiteral("3"), 4321.0, 6), lines);
    const qint64 supplier = f.supplier();
    const QVariantMap r = upromedic_import::import_invoice(*f.db, f.fetch(QStringLiteral("F-3")), supplier,
                                                           admin_user(*f.db).value(QStringLiteral("id")));
    QCOMPARE(r.value(QStringLiteral("status")).toString(), QStringLiteral("imported"));
    QCOMPARE(r.value(QStringLiteral("lines_imported")).toInt(), 6);
    // Six lines give five lots, because the line without an expiry creates none.
    QCOMPARE(r.value(QStringLiteral("lots_created")).toInt(), 5);
    // The new products are the unnamed one, the syrup and the one that appears on two lines. The
    // first two lines found existing products.
    QCOMPARE(r.value(QStringLiteral("medicaments_created")).toInt(), 3);
    QCOMPARE(f.count(QStringLiteral("medicaments")), before + 3);

    const Row inv = *f.db->fetchone(QStringLiteral("SELECT * FROM factures_fournisseur WHERE id = ?"),
                                    {r.value(QStringLiteral("facture_id"))});
    QCOMPARE(inv.value(QStringLiteral("numero_facture")).toString(), QStringLiteral("F-3"));
    QCOMPARE(inv.value(QStringLiteral("external_ref")).toString(), QStringLiteral("F-3"));
    QCOMPARE(inv.value(QStringLiteral("source_api")).toString(), QStringLiteral("UPROMEDIC"));
    QCOMPARE(inv.value(QStringLiteral("statut")).toString(), QStringLiteral("Facture")); // type "3"
    QCOMPARE(inv.value(QStringLiteral("date_facture")).toString(), QStringLiteral("2026-03-10"));
    QCOMPARE(inv.value(QStringLiteral("montant_total")).toDouble(), 4321.0); // ttc, not the lines' sum
    // The due date goes into the remarks, beside the source and the number of lines.
    QCOMPARE(inv.value(QStringLiteral("remarques")).toString(),
             QStringLiteral("Import UPROMEDIC · 6 lignes · échéance 2026-04-10"));
    QCOMPARE(journal(*f.db, QStringLiteral("upromedic.import")),
             QStringLiteral("facture F-3 · 6 lignes · 3 nouveaux médicaments · TTC 4321.0"));

    // By registration number, whatever the name; by name, the number then written onto it.
    QCOMPARE(stock_of(*f.db, known).on_hand, 10);
    // The purchase price follows the document, while the selling price of a known product stays at
    // 200. The document's public price would have been 156, so an import does not overwrite the
    // pharmacy's own price.
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT prix_achat FROM medicaments WHERE id = ?"), {known}).toDouble(), 120.0);
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT prix_vente FROM medicaments WHERE id = ?"), {known}).toDouble(), 200.0);
    QCOMPARE(stock_of(*f.db, by_name).on_hand, 4);
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT numero_enregistrement FROM medicaments WHERE id = ?"), {by_name})
                 .toString(),
             QStringLiteral("NR-2"));
    // No name: named after the distributor's id. No expiry: a product at 2099-12-31, no lot.
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT quantite FROM medicaments WHERE nom = 'UPROMEDIC #9001'")).toInt(), 3);
    const Row sirop = *f.db->fetchone(
        QStringLiteral("SELECT id, quantite, date_expiration FROM medicaments WHERE nom = 'Sirop sans date'"));
    // Positions follow the order of the SELECT. The line brought 6 units, yet the stock remains 0,
    // as there is no lot to hold them.
    QCOMPARE(sirop.value(1).toInt(), 0);
    QCOMPARE(sirop.value(2).toString(), QStringLiteral("2099-12-31"));
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT COUNT(*) FROM lots WHERE medicament_id = ?"), {sirop.value(0)}).toInt(),
             0);
    // The invoice line keeps the expiry empty. The far date is given to the product and does not
    // pass for something the distributor wrote.
    QVERIFY(f.db->scalar(QStringLiteral("SELECT date_expiration IS NULL FROM details_facture WHERE nom_medicament = "
                                        "'Sirop sans date'"))
                .toBool());
    // Two lines of one new product: one product, two lots, its price the last line's; markup kept as text.
    const Row neu = *f.db->fetchone(
        QStringLiteral("SELECT id, quantite, prix_achat, prix_vente FROM medicaments WHERE nom = ?"),
        {QStringLiteral("Nouveau <b>produit</b>")});
    // The two lines add up, 2 and 5 making 7.
    QCOMPARE(neu.value(1).toInt(), 7);
    QCOMPARE(neu.value(2).toDouble(), 101.0);
    // The selling price was set when the first line created the product, 99.5 times 1.3. The
    // second line updated the purchase price but not this one.
    QCOMPARE(neu.value(3).toDouble(), 99.5 * 1.3);
    // The lot number becomes a remark. The first line had an empty one, so its remark is null and
    // shows as a dash.
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT group_concat(COALESCE(remarques, '-'), ',') FROM lots WHERE "
                                         "medicament_id = ? ORDER BY id"),
                          {neu.value(0)})
                 .toString(),
             QStringLiteral("-,Lot Z9"));
}

// The same document object is imported twice. The second call must report a duplicate, point to
// the invoice of the first and change nothing.
void TestUpromedic::importTwiceIsSkipped()
{
    Fixture f;
    f.add(QStringLiteral("BL-7"), header(QStringLiteral("BL-7")), json::array({line(QStringLiteral("A"), 3, 10)}));
    const qint64 supplier = f.supplier();
    const auto inv = f.fetch(QStringLiteral("BL-7"));
    QVERIFY(!upromedic_import::is_already_imported(*f.db, QStringLiteral("BL-7")));
    const QVariantMap first = upromedic_import::import_invoice(*f.db, inv, supplier, 1);
    // Taken after the first import, so it already holds the invoice, the product, the lot and the
    // stock.
    const QString after_first = footprint(f);
    const QVariantMap second = upromedic_import::import_invoice(*f.db, inv, supplier, 1);
    QCOMPARE(second.value(QStringLiteral("status")).toString(), QStringLiteral("skipped"));
    QCOMPARE(second.value(QStringLiteral("reason")).toString(), QStringLiteral("duplicate"));
    // The skipped result still carries the id, so a caller can open the existing invoice.
    QCOMPARE(second.value(QStringLiteral("facture_id")), first.value(QStringLiteral("facture_id")));
    QCOMPARE(footprint(f), after_first);
    QVERIFY(upromedic_import::is_already_imported(*f.db, QStringLiteral("BL-7")));
    // The unique index holds even for a writer that skips the check.
    QVERIFY_THROWS_EXCEPTION(
        DbError, f.db->execute(QStringLiteral("INSERT INTO factures_fournisseur (fournisseur_id, numero_facture, "
                                              "date_facture, montant_total, statut, source_api, external_ref) "
                                              "VALUES (?, 'x', '2026-01-01', 0, 'BL', 'UPROMEDIC', 'BL-7')"),
                               {supplier}));
}

// An import is one transaction: a document that fails on its fifth line must take back the four
// lines, products and lots before it.
void TestUpromedic::failureMidDocumentLeavesNothing()
{
    Fixture f;
    json lines = json::array();
    for (int i = 1; i <= 6; ++i)
        lines.push_back(line(QStringLiteral("Produit %1").arg(i), i, 10.0 * i));
    f.add(QStringLiteral("BL-5"), header(QStringLiteral("BL-5"), QStringLiteral("1"), 100, 6), lines);
    const qint64 supplier = f.supplier();
    const auto inv = f.fetch(QStringLiteral("BL-5"));
    const QString before = footprint(f);
    // The fifth line cannot be written (a disk or constraint failure half-way through).
    f.db->execute(QStringLiteral("CREATE TEMP TRIGGER fail_fifth BEFORE INSERT ON details_facture "
                                 "WHEN NEW.nom_medicament = 'Produit 5' BEGIN SELECT RAISE(ABORT, 'disque plein'); END"));
    QVERIFY_THROWS_EXCEPTION(DbError, upromedic_import::import_invoice(*f.db, inv, supplier, 1));
    QCOMPARE(footprint(f), before);
    QVERIFY(!upromedic_import::is_already_imported(*f.db, QStringLiteral("BL-5")));
    f.db->execute(QStringLiteral("DROP TRIGGER fail_fifth"));
    // The same document goes through once the obstacle is gone, with all six products and lots, so
    // the failed attempt left no trace that would make it a duplicate.
    const QVariantMap r = upromedic_import::import_invoice(*f.db, inv, supplier, 1);
    QCOMPARE(r.value(QStringLiteral("lots_created")).toInt(), 6);
    QCOMPARE(r.value(QStringLiteral("medicaments_created")).toInt(), 6);
}

// Documents that parse but must not be imported. The messages name the document and, where there
// is one, the line counted from 1 with its product.
void TestUpromedic::badDocuments_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("negative quantity") << "negative" << "Document BAD-1, ligne 2 (« B ») : quantité négative (-3).";
    QTest::newRow("negative price") << "price" << "Document BAD-1, ligne 1 (« A ») : prix unitaire invalide (-1).";
    // The limit is 5000 lines for one document, and the message gives both figures.
    QTest::newRow("10,000 lines") << "many" << "Document BAD-1 : 10000 lignes, 5000 au plus par document.";
    // The reference is what recognises a document on a second import, so a document without one
    // could be imported again and again.
    QTest::newRow("no reference") << "noref" << "Document sans référence : il ne peut pas être importé.";
}

// The document is built directly, without the client, so the checks tested here are those of the
// import itself.
void TestUpromedic::badDocuments()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    Fixture f;
    upromedic::Invoice inv;
    inv.header.reference = QStringLiteral("BAD-1");
    inv.header.date = QDateTime(QDate(2026, 3, 1), QTime(0, 0), Qt::UTC);
    // Three valid lines, of which each case spoils one thing. The others stay correct, so the
    // message can only be about that one.
    for (const char* n : {"A", "B", "C"}) {
        upromedic::InvoiceLine l;
        l.designation = QString::fromLatin1(n);
        l.quantite = 2;
        l.prix_unitaire = 10;
        l.date_peremption = QDateTime(QDate(2028, 1, 1), QTime(0, 0), Qt::UTC);
        inv.lines << l;
    }
    if (kind == u"negative")
        inv.lines[1].quantite = -3;
    else if (kind == u"price")
        inv.lines[0].prix_unitaire = -1;
    else if (kind == u"many")
        while (inv.lines.size() < 10000)
            inv.lines << inv.lines.first();
    else if (kind == u"noref")
        inv.header.reference.clear();
    // The supplier exists before the state is recorded, so creating it cannot be taken for an
    // effect of the import.
    const qint64 supplier = f.supplier();
    const QString before = footprint(f);
    try {
        upromedic_import::import_invoice(*f.db, inv, supplier, 1);
        QFAIL("the document was imported");
    } catch (const AppError& e) {
        QCOMPARE(e.message(), message);
    }
    QCOMPARE(footprint(f), before);
}

// Each document of a series stands on its own. A bad one is counted and reported, and it neither
// stops the rest nor undoes the ones before it.
void TestUpromedic::bulkImportGoesOnAfterAFailure()
{
    Fixture f;
    const qint64 supplier = f.supplier();
    QList<upromedic::Invoice> docs;
    // The first reference comes back as the third, so that one run shows an import, a failure and
    // a duplicate.
    for (const QString& ref : {QStringLiteral("D-1"), QStringLiteral("D-2"), QStringLiteral("D-1")}) {
        upromedic::Invoice inv;
        inv.header.reference = ref;
        inv.header.date = QDateTime(QDate(2026, 3, 1), QTime(0, 0), Qt::UTC);
        upromedic::InvoiceLine l;
        l.designation = QStringLiteral("P ") + ref;
        l.quantite = ref == u"D-2" ? -1 : 4;
        inv.lines << l;
        docs << inv;
    }
    QStringList texts;
    const QVariantMap t = upromedic_import::bulk_import(*f.db, docs, supplier, 1, [&](int i, int n, const QString& s) {
        texts << QStringLiteral("%1/%2 %3").arg(i).arg(n).arg(s);
    });
    // Progress counts from 1 and gives the class of the error without its text. The full message
    // is kept for the list of failures.
    QCOMPARE(texts, QStringList({QStringLiteral("1/3 ✓ D-1"), QStringLiteral("2/3 ✗ D-2: AppError"),
                                 QStringLiteral("3/3 ⊘ D-1 (déjà importée)")}));
    // The three counters add up to the number of documents.
    QCOMPARE(t.value(QStringLiteral("imported")).toInt(), 1);
    QCOMPARE(t.value(QStringLiteral("skipped")).toInt(), 1);
    QCOMPARE(t.value(QStringLiteral("failed")).toInt(), 1);
    QCOMPARE(t.value(QStringLiteral("failures")).toStringList(),
             QStringList{QStringLiteral("D-2: Document D-2, ligne 1 (« P D-2 ») : quantité négative (-1).")});
}

// Follows the saved configuration through its changes. A cached token belongs to one branch and
// one user, so it must go when either changes and may stay when neither does.
void TestUpromedic::configuration()
{
    Fixture f;
    // The address and master account set by the Fixture are not enough: the branch and the
    // pharmacy's own account are still missing.
    QVERIFY(!upromedic_import::is_configured(*f.db));
    upromedic::UpromedicClient client(*f.db);
    client.login(USER, PASS, KEY);
    QVERIFY(client.cached_token(KEY, USER));
    // The first configuration is a change of user: the token cache is emptied.
    upromedic_import::save_config(*f.db, QStringLiteral(" UPROMEDIC Centre "), KEY, QStringLiteral(" ") + USER, PASS);
    QVERIFY(upromedic_import::is_configured(*f.db));
    QVERIFY(!client.cached_token(KEY, USER));
    // Fills the cache again, so that the following saves have a token to keep or to drop.
    client.login(USER, PASS, KEY);
    upromedic_import::save_config(*f.db, QStringLiteral("UPROMEDIC Centre"), KEY, USER, PASS);
    // Stored protected; the cache survives a save that changes neither branch nor user.
    QVERIFY(f.setting(upromedic_import::PASSWORD).startsWith(QString::fromLatin1(secrets::MARKER)));
    QVERIFY(f.setting(upromedic_import::API_KEY).startsWith(QString::fromLatin1(secrets::MARKER)));
    QCOMPARE(f.setting(upromedic_import::USERNAME), USER);
    QVERIFY(client.cached_token(KEY, USER));
    // An empty password keeps the stored one.
    upromedic_import::save_config(*f.db, QStringLiteral("UPROMEDIC Centre"), KEY, USER, QString());
    // Reading the configuration gives the password back in clear, although the table holds it
    // protected.
    QCOMPARE(upromedic_import::read_config(*f.db).password, PASS);
    QVERIFY(client.cached_token(KEY, USER));
    // Another branch empties the token cache.
    upromedic_import::save_config(*f.db, QStringLiteral("UPROMEDIC Est"), QStringLiteral("key-est-7"), USER, QString());
    QCOMPARE(f.setting(upromedic::JWT), QString());
    QVERIFY(!client.cached_token(KEY, USER));
    // A branch without a name is refused.
    QVERIFY_THROWS_EXCEPTION(AppError, upromedic_import::save_config(*f.db, QString(), KEY, USER, PASS));

    // A supplier typed by hand under the branch's name is claimed, not doubled.
    const qint64 hand = f.db->execute(QStringLiteral("INSERT INTO fournisseurs (nom) VALUES ('UPROMEDIC Est')")).lastrowid;
    // The name is compared without its leading space, and the returned id is that of the row
    // already there.
    QCOMPARE(upromedic_import::upsert_filiale_fournisseur(*f.db, QStringLiteral(" UPROMEDIC Est"), QStringLiteral("k2")),
             hand);
    // Claiming the row also marks its source and stores the key, protected like the other
    // credentials.
    QCOMPARE(f.db->scalar(QStringLiteral("SELECT source FROM fournisseurs WHERE id = ?"), {hand}).toString(),
             QStringLiteral("UPROMEDIC"));
    QVERIFY(f.db->scalar(QStringLiteral("SELECT api_key FROM fournisseurs WHERE id = ?"), {hand})
                .toString()
                .startsWith(QString::fromLatin1(secrets::MARKER)));
    // The schema step runs again without harm.
    upromedic_import::ensure_schema(*f.db);
    upromedic_import::ensure_schema(*f.db);
}

// Runs the administration program as a separate process and checks what it leaves in the database
// for this one to use.
void TestUpromedic::adminCommandStoresTheAccess()
{
    Fixture f;
    // Clears what the Fixture stored, so the settings found below can only come from the command.
    f.db->execute(QStringLiteral("DELETE FROM app_settings WHERE key LIKE 'upromedic_%'"));
    const auto run = [&](const QStringList& args, const QByteArray& input) {
        QProcess p;
        // Normal and error output are joined, so the search for the password further down covers
        // both.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(APOTHIX_BIN_DIR "/apothix-admin"), QStringList{QStringLiteral("set-upromedic")} + args);
        p.waitForStarted();
        // The password goes through standard input and not through the arguments, which other
        // users of the machine could see in the list of processes.
        p.write(input);
        // Closing the channel marks the end of the input, so a command that reads to the end does
        // not wait for more.
        p.closeWriteChannel();
        p.waitForFinished(60000);
        return std::pair(p.exitCode(), QString::fromUtf8(p.readAll()));
    };
    const auto refused = run({QStringLiteral("--url"), QStringLiteral("http://upromedic.example/v2"),
                              QStringLiteral("--user"), QStringLiteral("apothix")},
                             "m@ster pass\n");
    QCOMPARE(refused.first, 1);
    // After the refused address there is still no usable access, so the list of branches fails.
    QVERIFY_THROWS_EXCEPTION(upromedic::UpromedicError, upromedic::list_filiales(*f.db));
    // The address is given with a slash at its end and is expected back without it, so that paths
    // can be appended directly.
    const auto done = run({QStringLiteral("--url"), f.fake.base_url() + u'/', QStringLiteral("--user"),
                           QStringLiteral("apothix")},
                          "m@ster pass\n");
    QCOMPARE(done.first, 0);
    QVERIFY(!done.second.contains(QStringLiteral("m@ster")));
    QCOMPARE(f.setting(upromedic::API_BASE), f.fake.base_url());
    QVERIFY(f.setting(upromedic::MASTER_PASSWORD).startsWith(QString::fromLatin1(secrets::MARKER)));
    // The list can be fetched with the stored access, so this process can read a password that the
    // other one protected.
    QCOMPARE(upromedic::list_filiales(*f.db).size(), 2);
}

// Creates the application object that Qt's event loop needs, then runs the test functions in
// order.
QTEST_MAIN(TestUpromedic)
#include "test_upromedic.moc"
