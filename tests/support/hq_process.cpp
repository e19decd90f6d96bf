/*
 * Runs the headquarters program as a child process, either for one command or as a server, and
 * offers a proxy that can lose its answers. HqServer learns its port by reading the server's own
 * output, and a port of 0 stands for not running throughout the class. AnswerDropper is given that
 * port and relays requests from a background thread, while the test thread sets atomic counters
 * that decide which pushes go unanswered.
 */
#include "support/hq_process.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <httplib.h>
#include <thread>

namespace testsupport {

QString HqRun::last_line() const
{
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last().trimmed();
}

HqRun run_hq(const QStringList& args, const QByteArray& input)
{
    QProcess p;
    p.start(QStringLiteral(APOTHIX_BIN_DIR "/apothix-hq"), args);
    p.write(input);
    // Closing the channel gives the child end-of-file, without which a command that reads its
    // input to the end would wait forever.
    p.closeWriteChannel();
    p.waitForFinished(120000);
    // A process ended by a signal has no meaningful exit code, so it is reported as -1.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

HqServer::HqServer(const QString& conninfo, const QStringList& extra)
{
    // With both streams merged, the listening line is found whichever one it is written to, and
    // error text lands in the same log.
    m_p.setProcessChannelMode(QProcess::MergedChannels);
    m_p.start(QStringLiteral(APOTHIX_BIN_DIR "/apothix-hq"),
              QStringList{QStringLiteral("serve"), QStringLiteral("--db"), conninfo, QStringLiteral("--listen"),
                          QStringLiteral("127.0.0.1:0")} +
                  extra);
    static const QRegularExpression listening(QStringLiteral("écoute sur https?://[0-9.]+:(\\d+)"));
    QElapsedTimer t;
    t.start();
    // Waits at most about 30 seconds and stops early if the process exits. Output is accumulated
    // before matching because the line may arrive in pieces.
    while (t.elapsed() < 30000 && m_p.state() != QProcess::NotRunning) {
        m_p.waitForReadyRead(200);
        m_output += QString::fromUtf8(m_p.readAll());
        const auto m = listening.match(m_output);
        if (m.hasMatch()) {
            m_port = m.captured(1).toInt();
            return;
        }
    }
    // Reached without a port: m_port stays 0, so running() is false, and the last output is
    // collected to explain the failure.
    m_output += QString::fromUtf8(m_p.readAll());
}

HqServer::~HqServer()
{
    if (m_p.state() != QProcess::NotRunning)
        terminate();
}

QString HqServer::log()
{
    m_p.waitForReadyRead(100);
    m_output += QString::fromUtf8(m_p.readAll());
    return m_output;
}

QString HqServer::base_url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

void HqServer::kill()
{
    m_p.kill();
    m_p.waitForFinished(10000);
    m_port = 0;
}

int HqServer::terminate()
{
    // The server gets 15 seconds to shut down on its own before it is killed. The wait also makes
    // the exit code available.
    m_p.terminate();
    if (!m_p.waitForFinished(15000)) {
        m_p.kill();
        m_p.waitForFinished(5000);
    }
    m_port = 0;
    return m_p.exitCode();
}

struct AnswerDropper::Impl {
    // The handlers run on the HTTP library's threads while the test calls the public methods,
    // hence the atomic counters.
    httplib::Server server;
    std::thread thread;
    int port = 0;
    int upstream = 0;
    std::atomic<int> to_drop{0};
    std::atomic<int> to_skip{0};
    std::atomic<int> dropped{0};

    static httplib::Headers forwarded(const httplib::Request& req)
    {
        httplib::Headers h;
        for (const char* name : {"Authorization", "X-Pharmacy-Id"})
            if (req.has_header(name))
                h.emplace(name, req.get_header_value(name));
        return h;
    }

    static void relay(const httplib::Result& r, httplib::Response& res)
    {
        // Without any answer from upstream there is no status to copy, so the caller gets 502.
        if (!r) {
            res.status = 502;
            return;
        }
        res.status = r->status;
        res.set_content(r->body, r->get_header_value("Content-Type").c_str());
    }
};

AnswerDropper::AnswerDropper(int upstream_port) : d(std::make_unique<Impl>())
{
    d->upstream = upstream_port;
    d->server.Post("/v1/changes", [this](const httplib::Request& req, httplib::Response& res) {
        httplib::Client c("127.0.0.1", d->upstream);
        c.set_read_timeout(60);
        // The push is forwarded first, and the counters are consulted only if an answer came, so a
        // failed push uses up neither. With skip 1 and n 2, the first push finds to_skip at 1 and
        // is relayed, the next two find it used up and take to_drop from 2 to 0, and the fourth is
        // relayed again.
        const auto r = c.Post(req.path.c_str(), Impl::forwarded(req), req.body, "application/json");
        // Headquarters has answered (and committed): the branch never hears of it.
        if (r && d->to_skip.fetch_sub(1) <= 0 && d->to_drop.fetch_sub(1) > 0) {
            d->dropped.fetch_add(1);
            // Announces 1000 bytes but provides none: returning false aborts the response, so the
            // client sees a broken connection instead of a complete answer.
            res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        Impl::relay(r, res);
    });
    d->server.Get(R"(/v1/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        httplib::Client c("127.0.0.1", d->upstream);
        // The path comes without its query string, so the query is rebuilt from the parsed
        // parameters, as in "?a=1&b=2".
        std::string target = req.path;
        std::string query;
        for (const auto& [k, v] : req.params)
            query += (query.empty() ? "?" : "&") + k + "=" + v;
        Impl::relay(c.Get((target + query).c_str(), Impl::forwarded(req)), res);
    });
    // Binding happens before the thread starts, so the port is known here. The constructor then
    // waits until the server runs, so that base_url() can be used at once.
    d->port = d->server.bind_to_any_port("127.0.0.1");
    d->thread = std::thread([this] { d->server.listen_after_bind(); });
    while (!d->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

AnswerDropper::~AnswerDropper()
{
    // Stopping the server makes listen_after_bind return, which lets the thread be joined.
    // Destroying a thread that is still joinable would terminate the program.
    d->server.stop();
    if (d->thread.joinable())
        d->thread.join();
}

QString AnswerDropper::base_url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(d->port);
}

void AnswerDropper::drop_next_pushes(int n, int skip)
{
    // The skip count is stored first, so a push arriving between the two lines cannot be dropped
    // on the new count with the old skip.
    d->to_skip = skip;
    d->to_drop = n;
}

int AnswerDropper::dropped() const
{
    return d->dropped;
}

} // namespace testsupport
