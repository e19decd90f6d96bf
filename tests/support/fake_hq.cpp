/*
 * Runs an HTTP server on the loopback address in its own thread, records what a client sends and
 * answers normally or with a fault the test has chosen. Each handler first calls intercept(),
 * which logs the request, waits if told to and may answer in its place. One mutex guards the state
 * shared by the server and the test, so settings can change while requests run and the getters
 * return copies. The port and token are set before the thread starts and only read afterwards.
 */
#include "support/fake_hq.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <httplib.h>
#include <mutex>
#include <thread>

namespace testsupport {

using nlohmann::json;

struct FakeHq::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    QString token;

    mutable std::mutex mutex;
    std::condition_variable stop_cv;
    bool stopping = false;

    // Negative means no cap; 0 accepts nothing.
    int accept_limit = -1;
    bool omit_accepted = false;
    int fail_from = 0;
    int fail_status = 503;
    QByteArray fail_body;
    int stall_seconds = 0;
    QByteArray garbage;
    QByteArray garbage_type;
    bool close_connection = false;
    int push_requests = 0;

    std::deque<QByteArray> pages;
    std::function<QByteArray(qint64, int)> generator;
    QList<json> pushed;
    QList<json> stored;
    QList<int> batches;
    QList<Request> requests;

    // The wait releases the mutex, so setters and other requests go on during a stall. The
    // predicate ends it early at shutdown, or at once if shutdown has already begun.
    void stall()
    {
        std::unique_lock lock(mutex);
        if (stall_seconds > 0)
            stop_cv.wait_for(lock, std::chrono::seconds(stall_seconds), [this] { return stopping; });
    }

    static void send(httplib::Response& res, int status, const QByteArray& body,
                     const char* type = "application/json")
    {
        res.status = status;
        res.set_content(body.toStdString(), type);
    }

    // Records the request, then answers the misbehaviour set or a missing token; true when answered.
    bool intercept(const httplib::Request& req, httplib::Response& res)
    {
        Request r;
        r.method = QString::fromStdString(req.method);
        r.path = QString::fromStdString(req.path);
        for (const auto& [k, v] : req.params)
            r.query.insert(QString::fromStdString(k), QString::fromStdString(v));
        for (const auto& [k, v] : req.headers)
            r.headers.insert(QString::fromStdString(k).toLower(), QString::fromStdString(v));
        r.body = QByteArray::fromStdString(req.body);
        QByteArray garbage_body;
        QByteArray type;
        bool close = false;
        {
            // Settings are copied and the lock released before stall(), which takes the same mutex
            // and would otherwise deadlock. Logging comes before the wait, so a test sees the
            // request even if the client gives up.
            std::lock_guard lock(mutex);
            requests.append(r);
            garbage_body = garbage;
            type = garbage_type;
            close = close_connection;
        }
        stall();
        if (close) {
            // Announces 1000 bytes and then refuses to supply them, so the client meets a
            // connection cut in mid-body.
            res.set_content_provider(
                1000, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
            return true;
        }
        if (!garbage_body.isEmpty()) {
            send(res, 200, garbage_body, type.constData());
            return true;
        }
        if (r.headers.value(QStringLiteral("authorization")) != QStringLiteral("Bearer ") + token) {
            send(res, 401, QByteArrayLiteral("{\"detail\":\"Jeton invalide\"}"));
            return true;
        }
        return false;
    }
};

FakeHq::FakeHq(QString token) : d(std::make_unique<Impl>())
{
    d->token = std::move(token);
    auto& s = d->server;
    s.Get("/v1/ping", [this](const httplib::Request& req, httplib::Response& res) {
        if (d->intercept(req, res))
            return;
        Impl::send(res, 200, QByteArrayLiteral("{\"ok\":true,\"pharmacy_id\":1,\"name\":\"HQ d\\u00e9mo\"}"));
    });
    s.Post("/v1/changes", [this](const httplib::Request& req, httplib::Response& res) {
        if (d->intercept(req, res))
            return;
        std::lock_guard lock(d->mutex);
        ++d->push_requests;
        // With fail_from at 3, pushes 1 and 2 are answered normally and the third and later ones
        // fail. A failed push adds nothing to the pushed changes or batch sizes, but stays among
        // the requests.
        if (d->fail_from > 0 && d->push_requests >= d->fail_from) {
            Impl::send(res, d->fail_status, d->fail_body);
            return;
        }
        const json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.contains("changes") || !body["changes"].is_array()) {
            Impl::send(res, 400, QByteArrayLiteral("{\"detail\":\"corps invalide\"}"));
            return;
        }
        const json& changes = body["changes"];
        d->batches.append(int(changes.size()));
        int accepted = int(changes.size());
        // With 10 changes and a limit of 4, all 10 are recorded as pushed, the first 4 as stored,
        // and the answer says 4.
        if (d->accept_limit >= 0)
            accepted = std::min(accepted, d->accept_limit);
        for (size_t i = 0; i < changes.size(); ++i) {
            d->pushed.append(changes[i]);
            if (int(i) < accepted)
                d->stored.append(changes[i]);
        }
        json answer = json::object();
        answer["ok"] = true;
        if (!d->omit_accepted)
            answer["accepted"] = accepted;
        Impl::send(res, 200, QByteArray::fromStdString(answer.dump()));
    });
    s.Get("/v1/changes", [this](const httplib::Request& req, httplib::Response& res) {
        if (d->intercept(req, res))
            return;
        std::lock_guard lock(d->mutex);
        // Queued pages go out first, in order and whatever cursor was asked for. Then comes the
        // generator, and last an empty page that returns the caller's own cursor.
        if (!d->pages.empty()) {
            const QByteArray page = d->pages.front();
            d->pages.pop_front();
            Impl::send(res, 200, page);
            return;
        }
        const std::string since = req.has_param("since") ? req.get_param_value("since") : "0";
        if (d->generator) {
            const int limit = req.has_param("limit") ? std::stoi(req.get_param_value("limit")) : 0;
            // Runs with the mutex held, so the generator must not call methods of this object that
            // lock it.
            Impl::send(res, 200, d->generator(std::stoll(since), limit));
            return;
        }
        json empty = {{"changes", json::array()}, {"more", false}};
        empty["next_cursor"] = std::stoll(since);
        Impl::send(res, 200, QByteArray::fromStdString(empty.dump()));
    });

    // Binding before the thread starts makes the port known, and the wait below means base_url()
    // can be used as soon as the constructor returns.
    d->port = s.bind_to_any_port("127.0.0.1");
    d->thread = std::thread([this] { d->server.listen_after_bind(); });
    while (!d->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeHq::~FakeHq()
{
    {
        // Stalled handlers are woken before the server is stopped and joined; otherwise shutdown
        // could last as long as the stall. Setting the flag under the lock keeps a handler about
        // to wait from missing it.
        std::lock_guard lock(d->mutex);
        d->stopping = true;
    }
    d->stop_cv.notify_all();
    d->server.stop();
    if (d->thread.joinable())
        d->thread.join();
}

QString FakeHq::base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(d->port); }
QString FakeHq::token() const { return d->token; }

void FakeHq::set_accept_limit(int n)
{
    std::lock_guard lock(d->mutex);
    d->accept_limit = n;
}

void FakeHq::set_omit_accepted(bool on)
{
    std::lock_guard lock(d->mutex);
    d->omit_accepted = on;
}

// The count runs from the server's first authorised push, not from this call: after 2 pushes, nth
// = 1 fails the next one. Zero turns failures off.
void FakeHq::fail_pushes_from(int nth, int status, const QByteArray& body)
{
    std::lock_guard lock(d->mutex);
    d->fail_from = nth;
    d->fail_status = status;
    d->fail_body = body;
}

void FakeHq::set_stall_seconds(int seconds)
{
    std::lock_guard lock(d->mutex);
    d->stall_seconds = seconds;
}

void FakeHq::set_garbage(const QByteArray& body, const QByteArray& content_type)
{
    std::lock_guard lock(d->mutex);
    d->garbage = body;
    d->garbage_type = content_type;
}

void FakeHq::set_close_connection(bool on)
{
    std::lock_guard lock(d->mutex);
    d->close_connection = on;
}

void FakeHq::queue_page(const QByteArray& body)
{
    std::lock_guard lock(d->mutex);
    d->pages.push_back(body);
}

void FakeHq::queue_page(const json& page)
{
    // The other overload takes the lock, so it must not be held here.
    queue_page(QByteArray::fromStdString(page.dump()));
}

void FakeHq::set_page_generator(std::function<QByteArray(qint64, int)> make)
{
    std::lock_guard lock(d->mutex);
    d->generator = std::move(make);
}

QList<json> FakeHq::pushed() const
{
    std::lock_guard lock(d->mutex);
    return d->pushed;
}

QList<json> FakeHq::stored() const
{
    std::lock_guard lock(d->mutex);
    return d->stored;
}

QList<int> FakeHq::batch_sizes() const
{
    std::lock_guard lock(d->mutex);
    return d->batches;
}

QList<FakeHq::Request> FakeHq::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->requests;
}

} // namespace testsupport
