// HttpClient: address policy, error kinds, time-outs, redirects and streamed downloads.
#include "net/http_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <condition_variable>
#include <httplib.h>
#include <mutex>
#include <thread>

using net::HttpClient;
using net::HttpError;
using net::HttpErrorKind;

namespace {

// A loopback peer answering the cases below; records nothing, echoes what it received.
class Peer {
public:
    // The routes are registered before the port is bound and the thread starts, so no request can
    // arrive while the route table is still being filled. The constructor returns with the server
    // running, and a test can use url() at once.
    Peer()
    {
        m_server.Get("/echo", echo);
        m_server.Post("/echo", echo);
        m_server.Get("/redirect-same",
                     [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 302); });
        m_server.Get("/redirect-other", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(QStringLiteral("http://localhost:%1/echo").arg(m_port).toStdString(), 302);
        });
        // The target port comes from the query, so one route covers both a redirect to another
        // peer and one back to this peer with its address written in full.
        m_server.Get("/redirect-port", [](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect("http://127.0.0.1:" + req.get_param_value("to") + "/echo", 302);
        });
        // Plain http to a host that is not loopback: the client has to turn this target down by
        // its address policy, so the case does not depend on what that host would answer.
        m_server.Get("/redirect-outside", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://example.com/echo", 302);
        });
        m_server.Get("/redirect-loop",
                     [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/redirect-loop", 302); });
        // 303 and 307 lead to the same target and differ in what the client must repeat: 303 turns
        // the POST into a GET without a body, 307 sends the method and body again.
        m_server.Post("/redirect-303",
                      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 303); });
        m_server.Post("/redirect-307",
                      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
        // The wanted status is taken from the query, as in /status?code=423. std::stoi throws on a
        // missing or non-numeric code, so callers have to pass a number. The fixed JSON body lets
        // a test check that the body of a failed answer is still reachable.
        m_server.Get("/status", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.get_param_value("code"));
            res.set_content("{\"detail\":\"refus\"}", "application/json");
        });
        // Holds back the whole answer, headers included, until the peer is destroyed or eight
        // seconds pass. A client with a shorter time-out gives up first.
        m_server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            wait();
            res.set_content("late", "text/plain");
        });
        m_server.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
            // Announces 200000 bytes and hands them out in two halves. The first call has offset 0
            // and writes 100000 bytes at once; the second has offset 100000 and blocks in wait().
            // The client thus gets the headers and half a body, then silence.
            res.set_content_provider(200000, "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0)
                                             wait();
                                         const std::string part(100000, 'x');
                                         return sink.write(part.data(), part.size());
                                     });
        });
        m_server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            std::string body(1 << 20, '\0');
            // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0,
            // while byte 256 is 1792 + 1 = 1793, which is 1 modulo 256. A lost, repeated or
            // swapped block therefore shows up as wrong values. download_streams_in_order
            // recomputes the same formula, so both must change together.
            for (size_t i = 0; i < body.size(); ++i)
                body[i] = char(i * 7 + i / 251);
            res.set_content(body, "application/octet-stream");
        });
        // The system picks a free port, so several peers can live side by side. The port is stored
        // before the thread is created, which lets the handlers read m_port without a lock.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Waits until the accept loop runs. A peer destroyed before that point could call stop()
        // with nothing running yet and then hang in join().
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The order matters: first wake the handlers blocked in wait(), then stop the server, then
    // join. Without the wake-up, the join would last until a stalled handler reached its
    // eight-second limit. The join also has to come before the members go, since the thread uses
    // m_server.
    ~Peer()
    {
        {
            // The flag is set under the mutex so that a handler between testing it and going to
            // sleep cannot miss the notification.
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_server.stop();
        m_thread.join();
    }
    // The path is filled in last, so percent signs inside it are not taken for place markers. It
    // has to start with a slash, because nothing is put between port and path.
    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path); }
    int port() const { return m_port; }

private:
    // Sends the request back as JSON with method, body and headers, so a test checks what really
    // went over the wire. Header names are lower-cased to give one spelling to look up; if a
    // header comes twice, the later value replaces the earlier one. The body passes through a
    // QString, so this suits text and not arbitrary bytes.
    static void echo(const httplib::Request& req, httplib::Response& res)
    {
        QJsonObject headers;
        for (const auto& [k, v] : req.headers)
            headers.insert(QString::fromStdString(k).toLower(), QString::fromStdString(v));
        const QJsonObject o{{QStringLiteral("method"), QString::fromStdString(req.method)},
                            {QStringLiteral("body"), QString::fromStdString(req.body)},
                            {QStringLiteral("headers"), headers}};
        res.set_content(QJsonDocument(o).toJson().toStdString(), "application/json");
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        // The predicate covers both a stop set before the wait began and a spurious wake-up. The
        // limit of eight seconds lies well above the client time-outs used in the stall cases, so
        // the client is the one to give up.
        m_cv.wait_for(lock, std::chrono::seconds(8), [this] { return m_stop; });
    }

    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Guarded by m_mutex; goes from false to true once, in the destructor.
    bool m_stop = false;
};

// A body that is not a JSON object gives an empty object, so the comparisons in the test fail
// instead of the helper.
QJsonObject echoed(const net::HttpResponse& r)
{
    return QJsonDocument::fromJson(r.body).object();
}

// Shares no base with HttpError, so catching it shows that an exception thrown in a callback
// leaves the client as it is, not wrapped in an error of the client's own.
struct Cancelled {};

// The first three must be dropped when a redirect leaves the origin. X-Trace is the counter-check:
// it has to arrive in every case, which shows that the client removes chosen headers and not all
// of them.
const QList<QPair<QByteArray, QByteArray>> CREDENTIALS = {
    {"X-License-Key", "INST-1"}, {"Authorization", "Bearer t0k3n"}, {"Cookie", "sid=1"}, {"X-Trace", "abc"}};

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row and reads its columns with QFETCH. Tests that need a
// server make their own Peer, so no state passes from one to the next.
class TestHttpClient : public QObject {
    Q_OBJECT

private slots:
    void allowed_urls_data();
    void allowed_urls();
    void user_agent_and_headers();
    void error_kinds_data();
    void error_kinds();
    void redirects_data();
    void redirects();
    void sameOrigin_data();
    void sameOrigin();
    void download_streams_in_order();
    void download_abort_reaches_caller();
    void untrusted_certificate_is_refused();
};

void TestHttpClient::allowed_urls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("https") << "https://vendor.example/v1/version" << true;
    QTest::newRow("https with port") << "https://vendor.example:8443/x" << true;
    QTest::newRow("http loopback v4") << "http://127.0.0.1:8080/x" << true;
    QTest::newRow("http loopback 127/8") << "http://127.4.5.6/x" << true;
    QTest::newRow("http localhost") << "http://localhost/x" << true;
    QTest::newRow("http loopback v6") << "http://[::1]:9000/x" << true;
    QTest::newRow("http remote") << "http://vendor.example/x" << false;
    // This is a DNS name that merely begins with the loopback digits. Comparing the start of the
    // host would let it through; the host has to be judged as a whole.
    QTest::newRow("http lookalike host") << "http://127.0.0.1.evil.example/x" << false;
    QTest::newRow("http localhost suffix") << "http://localhost.evil.example/x" << false;
    // An address in a private network is still another machine, so plain http is refused there
    // too.
    QTest::newRow("http private address") << "http://192.168.1.10/x" << false;
    QTest::newRow("ftp") << "ftp://vendor.example/x" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    // The scheme and host would pass; the user and password in the address are the reason for the
    // refusal.
    QTest::newRow("credentials in address") << "https://user:pw@vendor.example/x" << false;
    QTest::newRow("no host") << "https:///x" << false;
    QTest::newRow("empty") << "" << false;
}

// Accepted addresses are just classified, since fetching them would need real servers. Refused
// ones are also passed to get(), which shows that the request path applies the same policy as
// is_allowed_url.
void TestHttpClient::allowed_urls()
{
    QFETCH(QString, url);
    QFETCH(bool, allowed);
    QCOMPARE(HttpClient::is_allowed_url(url), allowed);
    if (!allowed) {
        try {
            // QFAIL is reached if get() returns normally, so a missing refusal fails the test
            // instead of passing unnoticed.
            HttpClient(QStringLiteral("t"), 2).get(url);
            QFAIL("a refused address was requested");
        } catch (const HttpError& e) {
            QCOMPARE(e.kind(), HttpErrorKind::Refused);
        }
    }
}

void TestHttpClient::user_agent_and_headers()
{
    Peer peer;
    const HttpClient client(QStringLiteral("cloud_backup"), 5);
    // The name given to the constructor ends up in brackets after the product and version, so this
    // text has to follow a version change, here and in the header check below.
    QCOMPARE(client.user_agent(), QStringLiteral("Apothix/1.2.1 (cloud_backup)"));
    const net::HttpResponse r = client.post(peer.url(QStringLiteral("/echo")), "corps", "application/octet-stream",
                                            {{"X-License-Key", "INST-1"}});
    QCOMPARE(r.status, 200);
    QCOMPARE(r.headers.value(QStringLiteral("content-type")), QStringLiteral("application/json"));
    const QJsonObject o = echoed(r);
    const QJsonObject h = o.value(QStringLiteral("headers")).toObject();
    QCOMPARE(o.value(QStringLiteral("method")).toString(), QStringLiteral("POST"));
    QCOMPARE(o.value(QStringLiteral("body")).toString(), QStringLiteral("corps"));
    QCOMPARE(h.value(QStringLiteral("user-agent")).toString(), QStringLiteral("Apothix/1.2.1 (cloud_backup)"));
    // "corps" is five bytes long, so the length has to be 5.
    QCOMPARE(h.value(QStringLiteral("content-length")).toString(), QStringLiteral("5"));
    QCOMPARE(h.value(QStringLiteral("content-type")).toString(), QStringLiteral("application/octet-stream"));
    QCOMPARE(h.value(QStringLiteral("x-license-key")).toString(), QStringLiteral("INST-1"));
    // An Expect: 100-continue header asks the server for an interim answer before the body is
    // sent; the client must not add one.
    QVERIFY(!h.contains(QStringLiteral("expect")));
}

// A target starting with a slash is a path on the peer, "closed" stands for a port where nobody
// listens any more, and anything else is used as a full address. Status is 0 wherever the failure
// is not an HTTP status.
void TestHttpClient::error_kinds_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("status");
    QTest::newRow("connection refused") << "closed" << int(HttpErrorKind::Connect) << 0;
    // The .invalid top-level domain is reserved and does not resolve. Using https gets the address
    // past the policy, so the failure comes from the name lookup.
    QTest::newRow("unresolvable host") << "https://no-such-host.invalid/x" << int(HttpErrorKind::Connect) << 0;
    QTest::newRow("no answer") << "/stall" << int(HttpErrorKind::Network) << 0;
    QTest::newRow("answer stops midway") << "/stall-body" << int(HttpErrorKind::Network) << 0;
    QTest::newRow("status 423") << "/status?code=423" << int(HttpErrorKind::Status) << 423;
    QTest::newRow("status 500") << "/status?code=500" << int(HttpErrorKind::Status) << 500;
    // Endless redirects count as a network failure, not as a Status error carrying the 302.
    QTest::newRow("redirect loop") << "/redirect-loop" << int(HttpErrorKind::Network) << 0;
    // The address policy applies to redirect targets too: the first request to loopback is fine,
    // the hop to plain http elsewhere is refused.
    QTest::newRow("redirect to plain http") << "/redirect-outside" << int(HttpErrorKind::Refused) << 0;
}

void TestHttpClient::error_kinds()
{
    QFETCH(QString, target);
    QFETCH(int, kind);
    QFETCH(int, status);
    Peer peer;
    QString url = target.startsWith(QLatin1Char('/')) ? peer.url(target) : target;
    if (target == QLatin1String("closed")) {
        // The inner peer is destroyed at the end of this block, which leaves a port that was valid
        // a moment ago but has no listener. The address is copied out before that.
        Peer gone;
        url = gone.url(QStringLiteral("/echo"));
    }
    try {
        // The time-out of one second keeps the stall rows short and far below the eight seconds
        // the peer would wait.
        HttpClient(QStringLiteral("t"), 1).get(url);
        QFAIL("no error raised");
    } catch (const HttpError& e) {
        QCOMPARE(int(e.kind()), kind);
        QCOMPARE(e.status(), status);
        QVERIFY(!e.reason().isEmpty());
        // For a real HTTP status the error also keeps the server's body and starts its message
        // with the code, for example "HTTP 423: ".
        if (status > 0) {
            QCOMPARE(e.body(), QByteArray("{\"detail\":\"refus\"}"));
            QVERIFY(e.message().startsWith(QStringLiteral("HTTP %1: ").arg(status)));
        }
    }
}

// Credentials are kept exactly where the final address has the same scheme, host and port as the
// first. The last two columns hold the method and body that the final target must receive.
void TestHttpClient::redirects_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("credentials_kept");
    QTest::addColumn<QString>("final_method");
    QTest::addColumn<QString>("final_body");
    QTest::newRow("same host") << "GET"
                               << "/redirect-same" << true << "GET"
                               << "";
    QTest::newRow("another host") << "GET"
                                  << "/redirect-other" << false << "GET"
                                  << "";
    QTest::newRow("same host, another port") << "GET"
                                             << "/redirect-port?to=%OTHER%" << false << "GET"
                                             << "";
    // A full address in the Location header that points back to the same origin counts like a
    // relative one.
    QTest::newRow("same host and port written out") << "GET"
                                                    << "/redirect-port?to=%SELF%" << true << "GET"
                                                    << "";
    QTest::newRow("303 after POST") << "POST"
                                    << "/redirect-303" << true << "GET"
                                    << "";
    QTest::newRow("307 keeps the POST") << "POST"
                                        << "/redirect-307" << true << "POST"
                                        << "donnees";
}

void TestHttpClient::redirects()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(bool, credentials_kept);
    QFETCH(QString, final_method);
    QFETCH(QString, final_body);
    Peer peer;
    Peer other;
    net::HttpRequest req;
    req.method = method;
    // The ports are known once both peers are bound, so the markers are replaced here and not in
    // the table. replace() edits in place, hence the copy of path.
    req.url = peer.url(QString(path)
                           .replace(QStringLiteral("%OTHER%"), QString::number(other.port()))
                           .replace(QStringLiteral("%SELF%"), QString::number(peer.port())));
    req.headers = CREDENTIALS;
    if (method == QLatin1String("POST")) {
        req.body = "donnees";
        req.has_body = true;
    }
    const QJsonObject o = echoed(HttpClient(QStringLiteral("t"), 5).send(req));
    const QJsonObject h = o.value(QStringLiteral("headers")).toObject();
    QCOMPARE(o.value(QStringLiteral("method")).toString(), final_method);
    QCOMPARE(o.value(QStringLiteral("body")).toString(), final_body);
    QCOMPARE(h.contains(QStringLiteral("x-license-key")), credentials_kept);
    QCOMPARE(h.contains(QStringLiteral("authorization")), credentials_kept);
    QCOMPARE(h.contains(QStringLiteral("cookie")), credentials_kept);
    QCOMPARE(h.value(QStringLiteral("x-trace")).toString(), QStringLiteral("abc"));
}

// Origins match when scheme, host and effective port agree; path and query play no part.
void TestHttpClient::sameOrigin_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");
    QTest::newRow("same") << "https://hq.example/api" << "https://hq.example/other?x=1" << true;
    QTest::newRow("host case") << "https://HQ.example/" << "https://hq.example/" << true;
    // A missing port means the default of the scheme, 443 for https, so writing it out changes
    // nothing.
    QTest::newRow("default port written") << "https://hq.example/" << "https://hq.example:443/" << true;
    QTest::newRow("another port") << "https://hq.example/" << "https://hq.example:8443/" << false;
    QTest::newRow("https to http") << "https://hq.example/" << "http://hq.example/" << false;
    // Both sides use port 443 here, so the scheme alone has to tell them apart.
    QTest::newRow("http port 80 vs https 443") << "http://hq.example:443/" << "https://hq.example/" << false;
    QTest::newRow("another host") << "https://hq.example/" << "https://hq.example.evil/" << false;
    // Without a host there is no origin, so even two identical texts do not match.
    QTest::newRow("no host") << "/relative" << "/relative" << false;
}

void TestHttpClient::sameOrigin()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    // Checked in both directions, because the answer must not depend on which address comes first.
    QTEST(net::same_origin(a, b), "same");
    QTEST(net::same_origin(b, a), "same");
}

void TestHttpClient::download_streams_in_order()
{
    Peer peer;
    QByteArray got;
    QList<QPair<qint64, qint64>> calls;
    const net::HttpResponse r =
        HttpClient(QStringLiteral("updater"), 5)
            .download(
                peer.url(QStringLiteral("/big")), [&](const char* d, qsizetype n) { got.append(d, n); },
                [&](qint64 done, qint64 total) {
                    calls.append({done, total});
                });
    QCOMPARE(r.status, 200);
    // The bytes went to the data callback, so the response must not hold a second copy of the
    // download.
    QVERIFY(r.body.isEmpty());
    QCOMPARE(got.size(), qsizetype(1 << 20));
    // Samples every 4099th byte, 256 checks over the 1048576 bytes, instead of comparing each one.
    for (qsizetype i = 0; i < got.size(); i += 4099)
        QCOMPARE(got.at(i), char(i * 7 + i / 251));
    QVERIFY(calls.size() > 1);
    // The progress has to grow strictly, so even a repeated report with the same count fails. More
    // than one call shows that the data came in pieces and not as one block at the end.
    for (int i = 1; i < calls.size(); ++i)
        QVERIFY(calls.at(i).first > calls.at(i - 1).first);
    QCOMPARE(calls.last(), qMakePair(qint64(1 << 20), qint64(1 << 20)));
}

void TestHttpClient::download_abort_reaches_caller()
{
    Peer peer;
    qint64 seen = 0;
    bool caught = false;
    try {
        HttpClient(QStringLiteral("updater"), 5)
            .download(
                peer.url(QStringLiteral("/big")), [&](const char*, qsizetype n) { seen += n; },
                [&](qint64 done, qint64) {
                    // Throws from the progress callback in mid-transfer, once more than 100000 of
                    // the 1048576 bytes are reported.
                    if (done > 100000)
                        throw Cancelled{};
                });
    } catch (const Cancelled&) {
        caught = true;
    }
    QVERIFY(caught);
    // The lower bound asks that bytes reach the data callback before they are reported as done;
    // the upper bound shows that the transfer really stopped early.
    QVERIFY(seen > 100000 && seen < (1 << 20));
}

void TestHttpClient::untrusted_certificate_is_refused()
{
    QTemporaryDir dir;
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                   "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    // A program that cannot be started also makes waitForFinished return false, so a machine
    // without openssl skips the test instead of failing it.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        QSKIP("openssl could not make a test certificate");
    httplib::SSLServer server(cert.toLocal8Bit().constData(), key.toLocal8Bit().constData());
    QVERIFY(server.is_valid());
    server.Get("/echo", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // A self-signed certificate for the right address is still not trusted.
    try {
        HttpClient(QStringLiteral("t"), 5).get(QStringLiteral("https://127.0.0.1:%1/echo").arg(port));
        QFAIL("an untrusted certificate was accepted");
    } catch (const HttpError& e) {
        // The address passes the policy and the TCP connection succeeds; the TLS handshake fails,
        // and that is reported as Network, not as Refused or Connect. The reason has to mention
        // the certificate so that a user can tell it from a lost line.
        QCOMPARE(e.kind(), HttpErrorKind::Network);
        QVERIFY2(e.reason().contains(QStringLiteral("certificate"), Qt::CaseInsensitive), qPrintable(e.reason()));
    }
    // stop() ends listen_after_bind(), without which the join would block.
    server.stop();
    t.join();
}

// A QCoreApplication is enough here, as no window is opened. The class is declared in a .cpp file,
// so its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestHttpClient)
#include "test_http_client.moc"
