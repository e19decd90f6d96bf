// The mobile dashboard served to real clients: curl for the protocol (login, pages, logout,
// refusals, limits) and headless Chromium for a phone's sign-in, with the figures checked
// against what the database holds.
#include "core/dates.h"
#include "database/database.h"
#include "services/mobile_pages.h"
#include "services/mobile_server.h"
#include "support/fixture.h"
#include "support/python.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// The accented letter and the blank are deliberate: as form data this becomes "s%C3%A9same+2026",
// so a sign-in succeeds only if the server decodes both percent escapes and plus signs.
const QString PASSWORD = QStringLiteral("sésame 2026");

// Status stays 0 when curl brings back no complete header block, so a refused connection or a
// timeout fails a status check instead of passing for an answer. Headers hold lists because a name
// may be repeated; header() gives the first value, and an empty string when the name is absent.
struct Answer {
    int status = 0;
    QMap<QString, QStringList> headers; // lower-case names
    QByteArray body;
    QString header(const char* name) const { return headers.value(QLatin1String(name)).value(0); }
};

// Runs curl with -i and splits its output into status, headers and body.
Answer curl(const QStringList& args)
{
    QProcess p;
    // Curl's own limit of 15 seconds is shorter than the 20 second wait below, so curl normally
    // ends by itself. The arguments go as a list with no shell between, so "&" and quotes in a
    // form or header arrive untouched.
    p.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--max-time"),
                                                QStringLiteral("15")} +
                                        args);
    if (!p.waitForFinished(20000)) {
        p.kill();
        // Waits for the killed process to be gone before its output is read and the QProcess is
        // destroyed.
        p.waitForFinished();
    }
    QByteArray out = p.readAllStandardOutput();
    Answer a;
    // One turn per header block: a "100 Continue" block can precede the real answer when curl
    // announces a large body, and it is dropped. If nothing follows it, the status stays 100.
    for (;;) {
        const qsizetype end = out.indexOf("\r\n\r\n");
        if (end < 0)
            return a;
        const QList<QByteArray> lines = out.left(end).split('\n');
        out = out.mid(end + 4);
        // "HTTP/1.1 303 See Other" split on blanks gives 303 at index 1. value() turns a malformed
        // line into status 0 rather than an out-of-range access.
        a.status = lines.value(0).split(' ').value(1).toInt();
        if (a.status == 100)
            continue;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // Splitting on '\n' left a '\r' at the end of each line, which trimmed() removes. Only
            // the first colon separates name from value, so a value may contain colons.
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                a.headers[QString::fromLatin1(line.left(colon)).toLower()].append(
                    QString::fromUtf8(line.mid(colon + 1).trimmed()));
        }
        // Kept as raw bytes, so that its size can be compared with Content-Length.
        a.body = out;
        return a;
    }
}

// Seeds every figure with rows that must count and rows that must not.
void seed(Database& db)
{
    // Sale times are stored as UTC text, while the day they are counted in is the pharmacy's local
    // one; utc_day_start() gives the start of that day in the same text format.
    const QString now = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const QDate today = dates::local_today();
    // The last second of the pharmacy's yesterday.
    const QString yesterday = QDateTime::fromString(dates::utc_day_start(today), QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                  .addSecs(-1)
                                  .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // Ventoline, 30 days ahead, is expected among the products near expiry; Doliprane and Zyrtec,
    // 200 days ahead, are not.
    const QString soon = QDate::currentDate().addDays(30).toString(Qt::ISODate);
    const QString later = QDate::currentDate().addDays(200).toString(Qt::ISODate);
    const auto med = [&](const QString& nom, int qty, const QString& exp) {
        db.execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, prix_achat, date_expiration) "
                                  "VALUES (?, ?, 100, 60, ?)"),
                   {nom, qty, exp});
    };
    // Low stock takes in Doliprane (3) and Ventoline (9) but neither Zyrtec, which sits on the
    // limit at 10, nor Amoxil, which has none left. Four products have stock. The first name
    // carries "<", "&" and quotes to exercise the HTML escaping.
    med(QStringLiteral("Doliprane <500> & \"Co\""), 3, later);
    med(QStringLiteral("Amoxil"), 0, QStringLiteral("2020-01-01"));
    med(QStringLiteral("Smecta"), 50, QStringLiteral("2020-01-01"));
    med(QStringLiteral("Ventoline"), 9, soon);
    med(QStringLiteral("Zyrtec"), 10, later);
    // Inserts a sale paid in full and returns its row id, which the rejections below need for
    // vente_id.
    const auto sale = [&](const QString& when, double total, double profit, const char* statut) {
        return db
            .execute(QStringLiteral("INSERT INTO ventes (date_vente, total, montant_paye, profit, statut) "
                                    "VALUES (?, ?, ?, ?, ?)"),
                     {when, total, total, profit, QString::fromUtf8(statut)})
            .lastrowid;
    };
    // Today's validated sales make 1234.5 + 10 = 1244.5, with a profit of 200.25 + 1 = 201.25 over
    // two sales. The pending sale of 999 and yesterday's 50 would show in those sums if the status
    // or date filter failed.
    const qint64 v1 = sale(now, 1234.5, 200.25, "Validée");
    sale(now, 10, 1, "Validée");
    sale(now, 999, 99, "En instance");
    sale(yesterday, 50, 5, "Validée");
    const auto debt = [&](const QString& nom, const QString& prenom, double reste, const char* statut) {
        db.execute(QStringLiteral("INSERT INTO dettes (nom, prenom, montant_total, montant_restant, statut, date_dette) "
                                  "VALUES (?, ?, ?, ?, ?, '2026-01-02 10:00:00')"),
                   {nom, prenom, reste, reste, QString::fromUtf8(statut)});
    };
    // Open debts add up to 3000.75 + 120 = 3120.75, and the settled one must not be listed. The
    // first name holds a script tag, which the debts page has to show as text.
    debt(QStringLiteral("Benali"), QStringLiteral("<script>x</script>"), 3000.75, "En cours");
    debt(QStringLiteral("Haddad"), QStringLiteral("Nora"), 120, "En cours");
    debt(QStringLiteral("Soldé"), QStringLiteral("Sami"), 0, "Soldée");
    const auto rejet = [&](double m, const char* statut) {
        db.execute(QStringLiteral("INSERT INTO rejets_chifa (vente_id, montant_rejete, date_rejet, statut) "
                                  "VALUES (?, ?, '2026-01-03', ?)"),
                   {v1, m, QString::fromUtf8(statut)});
    };
    // Pending and resubmitted rejections both count, 100 + 50.5 = 150.5; the lost one is large
    // enough to be noticed if it slipped in.
    rejet(100, "En attente");
    rejet(50.5, "Re-déposé");
    rejet(999, "Perdu");
}

// A running server over its own temporary database. Member order matters: members are destroyed in
// reverse, so the server goes first, then the connection, then the home directory that the
// database was created in.
struct Served {
    TempHome home;
    std::unique_ptr<Database> db = fresh_database(home);
    std::unique_ptr<MobileServer> server;

    explicit Served(bool seeded = true, const QString& password = PASSWORD,
                    const MobileServer::Limits& limits = MobileServer::Limits{})
    {
        // Seeding comes before the start, so the first request already finds the rows. Without it
        // the database stays as fresh_database() made it.
        if (seeded)
            seed(*db);
        // Port 0 lets the system pick a free port, so tests do not compete for a fixed one. The
        // server gets the database's path, not this connection, which is why writes through db
        // test what it reads back later.
        server = std::make_unique<MobileServer>(db->db_path(), 0, password, limits);
        server->start();
    }
    QString url(const QString& path) const
    {
        // The path goes in last because it may hold percent escapes: the "%3C" of a query string
        // would be taken for a placeholder by a further arg() call.
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server->port()).arg(path);
    }
    // Takes the token straight from the server, so a test can open pages without signing in. It is
    // read at each call and follows a replacement of the server.
    QString cookie() const { return QStringLiteral("Cookie: ax_tok=") + server->session_token(); }
};

QString body_text(const Answer& a)
{
    return QString::fromUtf8(a.body);
}

} // namespace

// Slots that need a running server build their own, so no test depends on the rows, failed logins
// or session of another. A slot ending in _data supplies the rows for the slot of the same name
// without that ending. Requests are made by separate processes or a plain socket, so they cross
// the real network layer, while kpis() and the top_ lists are also called directly to check the
// figures apart from their HTML.
class TestMobileServer : public QObject {
    Q_OBJECT
private slots:
    void money_data()
    {
        QTest::addColumn<double>("amount");
        QTest::addColumn<QString>("shown");
        QTest::newRow("zero") << 0.0 << QStringLiteral("0,00 DA");
        QTest::newRow("hundreds") << 999.0 << QStringLiteral("999,00 DA");
        QTest::newRow("thousands") << 1234.5 << QStringLiteral("1 234,50 DA");
        QTest::newRow("millions") << 1234567.891 << QStringLiteral("1 234 567,89 DA");
        QTest::newRow("negative") << -1500.0 << QStringLiteral("-1 500,00 DA");
        // Rounding has to come before the grouping of thousands: 999999.999 becomes 1000000.00 and
        // gains a third group.
        QTest::newRow("rounds up a group") << 999999.999 << QStringLiteral("1 000 000,00 DA");
    }
    void money()
    {
        QFETCH(double, amount);
        QFETCH(QString, shown);
        QCOMPARE(mobile_pages::money(amount), shown);
    }

    void peers_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("loopback") << "127.0.0.1" << true;
        QTest::newRow("loopback range") << "127.8.9.10" << true;
        QTest::newRow("10/8") << "10.20.30.40" << true;
        QTest::newRow("172.16/12 low") << "172.16.0.1" << true;
        QTest::newRow("172.16/12 high") << "172.31.255.254" << true;
        QTest::newRow("just outside 172.16/12") << "172.32.0.1" << false;
        QTest::newRow("192.168/16") << "192.168.1.20" << true;
        QTest::newRow("192.169") << "192.169.1.20" << false;
        QTest::newRow("link-local") << "169.254.3.4" << true;
        QTest::newRow("public") << "8.8.8.8" << false;
        QTest::newRow("ipv6 loopback") << "::1" << true;
        // An IPv4 address wrapped in IPv6 is judged by the IPv4 part, so both outcomes are tested.
        QTest::newRow("mapped private") << "::ffff:192.168.1.2" << true;
        QTest::newRow("mapped public") << "::ffff:8.8.8.8" << false;
        QTest::newRow("ipv6 link-local") << "fe80::1" << true;
        QTest::newRow("ipv6 unique-local") << "fd12:3456::1" << true;
        QTest::newRow("ipv6 global") << "2001:db8::1" << false;
        // Text that is no numeric address is refused, "localhost" included: names are not resolved
        // here.
        QTest::newRow("empty") << "" << false;
        QTest::newRow("not an address") << "localhost" << false;
    }
    void peers()
    {
        QFETCH(QString, address);
        QFETCH(bool, allowed);
        QCOMPARE(MobileServer::peer_allowed(address), allowed);
    }

    void figures_follow_the_database()
    {
        Served s;
        // The expected values follow from the rows in seed(), and change with them.
        const QVariantMap k = s.server->kpis();
        QCOMPARE(k.value("today_total").toDouble(), 1244.5);
        QCOMPARE(k.value("today_profit").toDouble(), 201.25);
        QCOMPARE(k.value("today_count").toLongLong(), 2);
        QCOMPARE(k.value("stock_n").toLongLong(), 4);
        QCOMPARE(k.value("low_stock_n").toLongLong(), 2);
        QCOMPARE(k.value("dettes_total").toDouble(), 3120.75);
        QCOMPARE(k.value("rejets_total").toDouble(), 150.5);

        QStringList low;
        for (const QVariant& v : s.server->top_low_stock())
            low << v.toMap().value("nom").toString() + QLatin1Char('=') + v.toMap().value("quantite").toString();
        // Smallest quantity first; Amoxil, at zero, is left out here just as it is from
        // low_stock_n.
        QCOMPARE(low.join(','), QStringLiteral("Doliprane <500> & \"Co\"=3,Ventoline=9"));
        QStringList exp;
        for (const QVariant& v : s.server->top_expiring())
            exp << v.toMap().value("nom").toString();
        // Past expiry with stock is listed first; no stock is never listed.
        QCOMPARE(exp.join(','), QStringLiteral("Smecta,Ventoline"));
        QStringList debtors;
        for (const QVariant& v : s.server->top_debtors())
            debtors << v.toMap().value("nom").toString();
        // The larger debt comes first, 3000.75 before 120.
        QCOMPARE(debtors.join(','), QStringLiteral("Benali,Haddad"));
        // The argument caps the number of rows: two products qualify and one comes back.
        QCOMPARE(s.server->top_low_stock(1).size(), 1);
    }

    void pages_follow_writes()
    {
        Served s;
        // Each call makes a new request with the session cookie, so a later call sees what the
        // server reads at that moment.
        const auto figures = [&] { return body_text(curl({s.url("/"), "-H", s.cookie()})); };
        const auto stock = [&] { return body_text(curl({s.url("/stock"), "-H", s.cookie()})); };
        const auto dettes = [&] { return body_text(curl({s.url("/dettes"), "-H", s.cookie()})); };
        QVERIFY(figures().contains(QStringLiteral("1 244,50 DA")));
        // Zyrtec is on neither list of the stock page yet: 10 is not low, and its expiry is 200
        // days away.
        QVERIFY(!stock().contains(QStringLiteral("Zyrtec")));
        QVERIFY(dettes().contains(QStringLiteral("Haddad")));
        // A repeat load before any write, checked further down: it must still show the old total,
        // so the change to 1244.5 + 1000 = 2244.5 comes from the insert alone.
        const QString again = figures();
        // The counter's writes, through the program's own connection, show at the next load.
        s.db->execute(QStringLiteral("INSERT INTO ventes (date_vente, total, montant_paye, profit, statut) "
                                     "VALUES (?, 1000, 1000, 100, 'Validée')"),
                      {QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))});
        QVERIFY(figures().contains(QStringLiteral("2 244,50 DA")));
        QVERIFY(again.contains(QStringLiteral("1 244,50 DA")));
        s.db->execute(QStringLiteral("UPDATE medicaments SET quantite = 4 WHERE nom = 'Zyrtec'"));
        QVERIFY(stock().contains(QStringLiteral("Zyrtec")));
        s.db->execute(QStringLiteral("UPDATE dettes SET statut = 'Soldée' WHERE nom = 'Haddad'"));
        QVERIFY(!dettes().contains(QStringLiteral("Haddad")));
        // Another process's commit counts as well.
        QProcess sqlite;
        // The sqlite3 program writes through a connection of its own. Marking the 100 rejection as
        // lost leaves 150.5 - 100 = 50.5.
        sqlite.start(QStringLiteral("sqlite3"), {s.db->db_path(), QStringLiteral("UPDATE rejets_chifa SET statut = "
                                                                                   "'Perdu' WHERE montant_rejete = 100")});
        QVERIFY(sqlite.waitForFinished(10000));
        QCOMPARE(sqlite.exitCode(), 0);
        // The surrounding tag is part of the match because the old figure, "150,50 DA", itself
        // contains "50,50 DA" and would satisfy a shorter search.
        QVERIFY(figures().contains(QStringLiteral("<div class=\"value\">50,50 DA</div>")));
    }

    void session_over_curl()
    {
        MobileServer::Limits limits;
        // Four wrong passwords are sent before the right one, so the allowance is raised to keep
        // the login delay out of this test.
        limits.free_login_failures = 20;
        Served s(true, PASSWORD, limits);
        const Answer login = curl({s.url("/login")});
        QCOMPARE(login.status, 200);
        QCOMPARE(login.header("content-type"), QStringLiteral("text/html; charset=utf-8"));
        // Content-Length counts bytes; the accented letters take two each in UTF-8, so the decoded
        // text would come out shorter.
        QCOMPARE(login.header("content-length").toInt(), login.body.size());
        QVERIFY(body_text(login).contains(QStringLiteral("Mot de passe d'accès :")));
        QVERIFY(body_text(login).contains(QStringLiteral("<title>Connexion — Apothix Mobile</title>")));

        // Not signed in: every page but the login sends there, without touching cookies.
        for (const char* path : {"/", "/stock", "/dettes", "/logout", "/nowhere"}) {
            const Answer a = curl({s.url(QString::fromLatin1(path))});
            QCOMPARE(a.status, 303);
            QCOMPARE(a.header("location"), QStringLiteral("/login"));
            QVERIFY2(a.header("set-cookie").isEmpty(), path);
            QVERIFY(a.body.isEmpty());
        }
        // A cookie that is not the token does not count.
        const QString token = s.server->session_token();
        // Same length as the real token and different only in its last character, whatever that
        // is: the replacement is "y" when the token ends in "x", otherwise "x". The next cases are
        // one character too long, empty, and not ASCII.
        QCOMPARE(curl({s.url("/"), "-H", "Cookie: ax_tok=" + token.left(31) + (token.endsWith('x') ? "y" : "x")}).status,
                 303);
        QCOMPARE(curl({s.url("/"), "-H", "Cookie: ax_tok=" + token + "x"}).status, 303);
        QCOMPARE(curl({s.url("/"), "-H", QStringLiteral("Cookie: ax_tok=")}).status, 303);
        QCOMPARE(curl({s.url("/"), "-H", QStringLiteral("Cookie: ax_tok=é")}).status, 303);

        // Sends the form as given, already encoded; --data-binary makes curl use POST.
        const auto post = [&](const QString& form) {
            return curl({s.url("/login"), "--data-binary", form, "-H",
                         "Content-Type: application/x-www-form-urlencoded"});
        };
        // In turn: a wrong password, one that decodes to blanks only, a form without the pw field,
        // and the first word of the right password. A failed sign-in answers 200 with the form
        // shown again, not an error status.
        for (const QString& bad : {QStringLiteral("pw=wrong"), QStringLiteral("pw=+++"), QStringLiteral("other=1"),
                                   QStringLiteral("pw=s%C3%A9same")}) {
            const Answer a = post(bad);
            QCOMPARE(a.status, 200);
            QVERIFY2(body_text(a).contains(QStringLiteral("Mot de passe invalide.")), qPrintable(bad));
            QVERIFY(a.header("set-cookie").isEmpty());
        }
        // Surrounding blanks are trimmed; the accented password is compared as typed.
        const Answer ok = post(QStringLiteral("pw=++s%C3%A9same+2026+&pw=ignored"));
        QCOMPARE(ok.status, 303);
        QCOMPARE(ok.header("location"), QStringLiteral("/"));
        // The cookie lasts 86400 seconds, one day, and HttpOnly keeps it from page scripts.
        QCOMPARE(ok.header("set-cookie"),
                 "ax_tok=" + s.server->session_token() + "; Max-Age=86400; HttpOnly; Path=/");
        QCOMPARE(s.server->session_token().size(), 32);

        const Answer figures = curl({s.url("/"), "-H", s.cookie()});
        QCOMPARE(figures.status, 200);
        // Keeps browsers and proxies from storing pages that show the pharmacy's figures.
        QCOMPARE(figures.header("cache-control"), QStringLiteral("no-store"));
        const QString f = body_text(figures);
        QVERIFY(f.contains(QStringLiteral("1 244,50 DA")));
        QVERIFY(f.contains(QStringLiteral("3 120,75 DA")));
        QVERIFY(f.contains(QStringLiteral("150,50 DA")));
        // Both paths must give the same page, compared byte for byte after decoding.
        QCOMPARE(body_text(curl({s.url("/dashboard"), "-H", s.cookie()})), f);

        // The query string plays no part.
        const Answer stock = curl({s.url("/stock?page=2&x=%3Cb%3E"), "-H", s.cookie()});
        QCOMPARE(stock.status, 200);
        QCOMPARE(stock.header("cache-control"), QStringLiteral("no-store"));
        const QString st = body_text(stock);
        QVERIFY(st.contains(QStringLiteral("Doliprane &lt;500&gt; &amp; &quot;Co&quot;")));
        QVERIFY(!st.contains(QStringLiteral("<500>")));
        // Smecta has plenty of stock and appears only because it has expired; Amoxil has expired
        // too, but with none left it is on neither list.
        QVERIFY(st.contains(QStringLiteral("Smecta")));
        QVERIFY(!st.contains(QStringLiteral("Amoxil")));

        const QString dettes = body_text(curl({s.url("/dettes"), "-H", s.cookie()}));
        QVERIFY(dettes.contains(QStringLiteral("Benali &lt;script&gt;x&lt;/script&gt;")));
        QVERIFY(!dettes.contains(QStringLiteral("<script>")));
        QVERIFY(dettes.contains(QStringLiteral("3 000,75 DA")));
        // The debt is stored with a time, "2026-01-02 10:00:00"; only the date is shown.
        QVERIFY(dettes.contains(QStringLiteral("<td>2026-01-02</td>")));

        // The same path gave 303 without a cookie: the session is checked before the path is
        // looked up, so a visitor who is not signed in cannot tell which pages exist.
        const Answer missing = curl({s.url("/nowhere"), "-H", s.cookie()});
        QCOMPARE(missing.status, 404);
        QVERIFY(body_text(missing).contains(QStringLiteral("<title>Introuvable — Apothix Mobile</title>")));

        const Answer out = curl({s.url("/logout"), "-H", s.cookie()});
        QCOMPARE(out.status, 303);
        QCOMPARE(out.header("location"), QStringLiteral("/login"));
        // An empty value with Max-Age=0 makes the browser drop the cookie. Path has to match the
        // one set at sign-in, or the browser would treat it as a different cookie.
        QCOMPARE(out.header("set-cookie"), QStringLiteral("ax_tok=; Max-Age=0; Path=/"));
    }

    void methods_and_limits()
    {
        Served s;
        // POST is a method the server knows, but not for this page, hence 405. The methods below
        // get 501 wherever they are sent.
        const Answer other = curl({s.url("/stock"), "--data-binary", "pw=x", "-H", s.cookie()});
        QCOMPARE(other.status, 405);
        QVERIFY(body_text(other).contains(QStringLiteral("<title>Method — Apothix Mobile</title>")));
        // No cookie is sent, yet the answer is 501 and not a redirect to the login: the method is
        // checked before the session.
        for (const char* m : {"PUT", "DELETE", "PATCH", "OPTIONS", "BREW"})
            QCOMPARE(curl({"-X", QString::fromLatin1(m), s.url("/")}).status, 501);
        // The -I option makes curl send a HEAD request, which is not supported either.
        QCOMPARE(curl({"-I", s.url("/login")}).status, 501);

        // A body up to 4 KiB is read; one larger is refused.
        QCOMPARE(curl({s.url("/login"), "--data-binary", "pw=" + QString(4093, 'a')}).status, 200);
        QCOMPARE(curl({s.url("/login"), "--data-binary", "pw=" + QString(4094, 'a')}).status, 413);
        // Headers: one long line, then many short ones, past 8 KiB.
        QCOMPARE(curl({s.url("/login"), "-H", "X-Filler: " + QString(7000, 'b')}).status, 200);
        QCOMPARE(curl({s.url("/login"), "-H", "X-Filler: " + QString(9000, 'b')}).status, 431);
        QStringList many{s.url("/login")};
        // Each header takes about 79 bytes with its line ending, so 120 of them come to some 9.5
        // KB. No single line is long: the limit applies to the total.
        for (int i = 0; i < 120; ++i)
            many << "-H" << QStringLiteral("X-H%1: %2").arg(i).arg(QString(70, 'c'));
        QCOMPARE(curl(many).status, 431);
        // The header given here takes the place of the length curl would have worked out, so the
        // server receives one that is not a number.
        QCOMPARE(curl({s.url("/login"), "-H", "Content-Length: abc", "--data-binary", ""}).status, 400);
        // Still serving.
        QCOMPARE(curl({s.url("/"), "-H", s.cookie()}).status, 200);
    }

    void empty_database_and_no_password()
    {
        // The cookie comes from the server object, so pages can be read even though no sign-in is
        // possible.
        Served s(false, QString());
        const QString f = body_text(curl({s.url("/"), "-H", s.cookie()}));
        // The four amounts are sales, profit, debts and rejections; a sum over no rows has to show
        // as zero, not as a blank.
        QCOMPARE(f.count(QStringLiteral("0,00 DA")), 4);
        QVERIFY(f.contains(QStringLiteral("<div class=\"value\">0</div>")));
        const QString st = body_text(curl({s.url("/stock"), "-H", s.cookie()}));
        QVERIFY(st.contains(QStringLiteral("Aucun stock faible.")));
        QVERIFY(st.contains(QStringLiteral("Aucune péremption proche.")));
        QVERIFY(body_text(curl({s.url("/dettes"), "-H", s.cookie()})).contains(QStringLiteral("Aucune dette en cours.")));
        // Without a password nobody signs in, an empty one included.
        for (const char* form : {"pw=", "pw=x", ""})
            QCOMPARE(curl({s.url("/login"), "--data-binary", QString::fromLatin1(form)}).status, 200);
    }

    void restart_invalidates_cookies()
    {
        Served s;
        const QString old = s.cookie();
        QCOMPARE(curl({s.url("/"), "-H", old}).status, 200);
        s.server->stop();
        QVERIFY(!s.server->is_running());
        // The replacement opens the same database but draws a new session token. Its port may
        // differ too, which url() follows.
        s.server = std::make_unique<MobileServer>(s.db->db_path(), 0, PASSWORD);
        s.server->start();
        QCOMPARE(curl({s.url("/"), "-H", old}).status, 303);
        QCOMPARE(curl({s.url("/"), "-H", s.cookie()}).status, 200);
    }

    void failed_logins_slow_down()
    {
        MobileServer::Limits limits;
        limits.free_login_failures = 2;
        Served s(true, PASSWORD, limits);
        const QString good = QStringLiteral("pw=s%C3%A9same+2026");
        // Two failures, then even the right password waits its turn and is not checked. The wait is
        // one second: on a machine so loaded that the third request comes later, the right password
        // is accepted (which clears the failures) and the round is tried again.
        Answer wait;
        // An answer of 303 clears the failures, so each round starts again from zero and needs
        // both wrong passwords.
        for (int round = 0; round < 5 && wait.status != 429; ++round) {
            QCOMPARE(curl({s.url("/login"), "--data-binary", "pw=a"}).status, 200);
            QCOMPARE(curl({s.url("/login"), "--data-binary", "pw=b"}).status, 200);
            wait = curl({s.url("/login"), "--data-binary", good});
            QVERIFY2(wait.status == 429 || wait.status == 303, qPrintable(QString::number(wait.status)));
        }
        QCOMPARE(wait.status, 429);
        QVERIFY(wait.header("set-cookie").isEmpty());
        QVERIFY(wait.header("retry-after").toInt() >= 1);
        // Asks again until the wait has run out. Attempts answered 429 must not lengthen it, or
        // the right password would not get through within 5 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(curl({s.url("/login"), "--data-binary", good}).status, 303, 5000);
        // Arguments are the failures so far and the number allowed free. Nothing below the
        // allowance, 1 second on reaching it, 4 seconds two failures later, which fits a wait that
        // doubles, and never more than 60 even after 40.
        QCOMPARE(MobileServer::login_delay_seconds(1, 3), 0);
        QCOMPARE(MobileServer::login_delay_seconds(3, 3), 1);
        QCOMPARE(MobileServer::login_delay_seconds(5, 3), 4);
        QCOMPARE(MobileServer::login_delay_seconds(40, 3), 60);
    }

    void silent_client_is_cut_off()
    {
        // One worker: a connection that never finishes its request must not keep it.
        MobileServer::Limits limits;
        limits.workers = 1;
        // Both limits are far below curl's 15 seconds, so the second client can wait for the
        // worker to be freed and still get its page.
        limits.read_timeout_ms = 300;
        limits.request_deadline_ms = 800;
        Served s(true, PASSWORD, limits);
        QTcpSocket slow;
        slow.connectToHost(QStringLiteral("127.0.0.1"), quint16(s.server->port()));
        QVERIFY(slow.waitForConnected(3000));
        // The blank line that ends the headers is missing, so the server keeps waiting for the
        // rest of the request.
        slow.write("GET /login HTTP/1.1\r\nHost: x\r\n");
        slow.flush();
        // With a single worker, this is answered only once the silent connection has been given up
        // or set aside.
        QCOMPARE(curl({s.url("/login")}).status, 200);
        // The macro runs the event loop while it waits, which the socket needs to notice that the
        // other side has closed.
        QTRY_COMPARE_WITH_TIMEOUT(slow.state(), QAbstractSocket::UnconnectedState, 10000);
        QVERIFY(!slow.readAll().contains("200 OK"));
    }

    void start_refusals()
    {
        TempHome home;
        auto db = fresh_database(home);
        MobileServer first(db->db_path(), 0, PASSWORD);
        first.start();
        // Takes the port the first server really got, so the clash is certain.
        MobileServer second(db->db_path(), first.port(), PASSWORD);
        // Caught by hand because the message matters as well: it has to say that the port is in
        // use.
        try {
            second.start();
            QFAIL("a port in use was accepted");
        } catch (const MobileServerError& e) {
            QVERIFY2(e.message().contains(QStringLiteral("déjà utilisé")), qPrintable(e.message()));
        }
        QVERIFY(!second.is_running());
        // A refused port must raise the same error type and leave the server stopped.
        MobileServer low(db->db_path(), 80, PASSWORD);
        QVERIFY_THROWS_EXCEPTION(MobileServerError, low.start());
        QVERIFY(!low.is_running());
        first.start(); // already running: nothing happens
        QVERIFY(first.is_running());
    }

    void phone_browser_signs_in()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        QVERIFY2(!chromium.isEmpty(), "chromium is installed by scripts/install-deps.sh");
        const QString python = python_with({QStringLiteral("json"), QStringLiteral("fcntl")});
        QVERIFY(!python.isEmpty());
        Served s;
        QTemporaryDir profile;
        // With the variable set, the screenshot outlives the test; otherwise it goes into the
        // temporary profile directory and is deleted with it.
        const QString shot_dir = qEnvironmentVariableIsSet("APOTHIX_SCREENSHOT_DIR")
                                     ? qEnvironmentVariable("APOTHIX_SCREENSHOT_DIR")
                                     : profile.path();
        const QString shot = shot_dir + QStringLiteral("/mobile_figures.png");
        QProcess p;
        // The helper starts from the bare address without a path, signs in as a user would, and
        // prints what it saw as JSON. The browser gets a new profile, so no earlier cookie can
        // skip the login.
        p.start(python, {QStringLiteral(APOTHIX_TESTDATA_DIR "/../helpers/browser_login.py"), chromium,
                         s.url(QString()), PASSWORD, shot, profile.path() + QStringLiteral("/chrome")});
        QVERIFY(p.waitForFinished(120000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
        // Output that is not JSON gives an empty object, whose fields read as empty strings and
        // fail the comparisons below.
        const QJsonObject r = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
        QCOMPARE(r.value("login_title").toString(), QStringLiteral("Connexion — Apothix Mobile"));
        QCOMPARE(r.value("focused").toString(), QStringLiteral("pw"));
        QCOMPARE(r.value("path").toString(), QStringLiteral("/"));
        QCOMPARE(r.value("title").toString(), QStringLiteral("Tableau — Apothix Mobile"));
        // The cards as the browser shows them, next to the database's own sums.
        const QVariantMap k = s.server->kpis();
        // Computed in SQL here, apart from the server's own queries, so an error in kpis() cannot
        // confirm itself. A SELECT of subqueries without FROM returns exactly one row, so the
        // result can be dereferenced.
        const Row sums = *s.db->fetchone(QStringLiteral(
            "SELECT (SELECT SUM(total) FROM ventes WHERE statut = 'Validée' AND date_vente >= ?), "
            "(SELECT COUNT(*) FROM medicaments WHERE quantite > 0), "
            "(SELECT SUM(montant_restant) FROM dettes WHERE statut = 'En cours')"),
            {dates::utc_day_start(dates::local_today())});
        QStringList shown;
        // A card arrives as label, value and CSS class; "card accent" is cut down to "accent",
        // giving for example "NB VENTES|2|info".
        for (const QJsonValue& c : r.value("cards").toArray()) {
            const QJsonArray a = c.toArray();
            shown << a.at(0).toString() + QLatin1Char('|') + a.at(1).toString() + QLatin1Char('|') +
                         a.at(2).toString().remove(QStringLiteral("card ")).trimmed();
        }
        // Compared as a whole list, so the order and number of cards count as well as their
        // contents.
        QCOMPARE(shown,
                 QStringList({QStringLiteral("VENTES DU JOUR|") + mobile_pages::money(sums.value(0).toDouble()) +
                                  QStringLiteral("|accent"),
                              QStringLiteral("PROFIT JOUR|") + mobile_pages::money(k.value("today_profit").toDouble()) +
                                  QStringLiteral("|accent"),
                              QStringLiteral("NB VENTES|2|info"),
                              QStringLiteral("PRODUITS EN STOCK|") + sums.value(1).toString() + QStringLiteral("|info"),
                              QStringLiteral("STOCK FAIBLE|2|warn"),
                              QStringLiteral("DETTES EN COURS|") + mobile_pages::money(sums.value(2).toDouble()) +
                                  QStringLiteral("|danger"),
                              QStringLiteral("REJETS CHIFA|150,50 DA|warn")}));
        // Two columns on a phone-sized screen.
        QCOMPARE(r.value("columns").toString().split(' ').size(), 2);
        // A missing or unreadable screenshot loads as a null image of width 0 and fails the width
        // check.
        QImage png(shot);
        QCOMPARE(png.width(), 412);
        QVERIFY(png.height() > 0);
    }
};

// Runs without a display but still with an application object, whose event loop the sockets and
// the retrying checks rely on.
QTEST_GUILESS_MAIN(TestMobileServer)
#include "test_mobile_server.moc"
