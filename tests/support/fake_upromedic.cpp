/*
 * Runs an HTTP server on a loopback port that answers branch, sign-in and document requests from
 * data set by the test. Each handler first goes through intercept(), which records the request,
 * waits out a configured stall and may give an injected answer; document handlers then call
 * authorized() before reading the stored documents. Handlers run on server threads while tests
 * call the setters, so one mutex guards the shared state. A client signs in with a listed branch
 * key to get a token, then sends both with its document requests.
 */
#include "support/fake_upromedic.h"

#include <chrono>
#include <condition_variable>
#include <httplib.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace testsupport {

struct FakeUpromedic::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable stop_cv;
    bool stopping = false;

    QString master_user, master_pass, user, pass;
    QList<QPair<QString, QString>> branches;
    QString expiry = QStringLiteral("2099-01-01T00:00:00Z");
    QStringList valid_tokens;
    // Grows with each sign-in and is not reset by revoke_tokens(), so a token issued after a
    // revocation is a new one: jwt-1, then jwt-2.
    int issued = 0;
    struct Doc {
        QString reference;
        QByteArray header;
        QByteArray answer;
    };
    QList<Doc> docs;
    QMap<QString, QPair<int, QByteArray>> answers;
    QMap<QString, int> stalls;
    QList<Request> requests;

    static QString str(const std::string& s) { return QString::fromStdString(s); }

    // Records the request; true when an injected answer was given.
    bool intercept(const httplib::Request& req, httplib::Response& res)
    {
        Request r;
        r.path = str(req.path);
        r.target = str(req.target);
        for (const auto& [k, v] : req.params)
            r.query.insert(str(k), str(v));
        for (const auto& [k, v] : req.headers)
            r.headers.insert(str(k).toLower(), str(v));
        int stall = 0;
        std::optional<QPair<int, QByteArray>> injected;
        {
            // The request is recorded before the stall, so requests() shows it while its answer is
            // still waiting. The stall and answer are copied here, so changing them during the
            // wait does not affect this request.
            std::lock_guard lock(mutex);
            requests.append(r);
            for (auto it = stalls.cbegin(); it != stalls.cend(); ++it)
                if (r.path.endsWith(it.key()))
                    stall = it.value();
            // QMap iterates in key order and a later match replaces an earlier one. For a path
            // ending in /invoices/byref, the suffixes /byref and /invoices/byref both match and
            // the second wins, as b sorts before i.
            for (auto it = answers.cbegin(); it != answers.cend(); ++it)
                if (r.path.endsWith(it.key()))
                    injected = it.value();
        }
        if (stall > 0) {
            std::unique_lock lock(mutex);
            // wait_for releases the mutex while it sleeps, so other requests and the setters can
            // go on.
            stop_cv.wait_for(lock, std::chrono::seconds(stall), [this] { return stopping; });
        }
        if (!injected)
            return false;
        res.status = injected->first;
        res.set_content(injected->second.toStdString(), "application/json");
        return true;
    }

    // Reads branches without locking, so the caller must hold the mutex; it is not recursive, and
    // locking it again here would deadlock.
    bool known_key(const QString& key) const
    {
        for (const auto& b : branches)
            if (b.second == key)
                return true;
        return false;
    }

    // The bearer token and key of a document request; false (401 sent) when refused.
    bool authorized(const httplib::Request& req, httplib::Response& res)
    {
        const QString auth = str(req.get_header_value("Authorization"));
        const QString key = str(req.get_header_value("apikey"));
        std::lock_guard lock(mutex);
        // mid(7) drops the seven characters of "Bearer ", so "Bearer jwt-1" is looked up as jwt-1.
        // Tokens are not tied to a branch: any listed key goes with any valid token.
        if (!known_key(key) || !auth.startsWith(QStringLiteral("Bearer ")) || !valid_tokens.contains(auth.mid(7))) {
            res.status = 401;
            res.set_content(R"({"message":"Unauthorized"})", "application/json");
            return false;
        }
        return true;
    }
};

FakeUpromedic::FakeUpromedic() : d(std::make_unique<Impl>())
{
    auto& s = d->server;
    s.Get("/v2/grossistes", [this](const httplib::Request& req, httplib::Response& res) {
        if (d->intercept(req, res))
            return;
        // Taken only after intercept() has returned, since that function locks the same mutex.
        std::lock_guard lock(d->mutex);
        if (Impl::str(req.get_param_value("username")) != d->master_user ||
            Impl::str(req.get_param_value("password")) != d->master_pass) {
            res.status = 401;
            return;
        }
        nlohmann::json a = nlohmann::json::array();
        for (const auto& b : d->branches)
            a.push_back({{"grossisteName", b.first.toStdString()}, {"apiKey", b.second.toStdString()}});
        res.set_content(a.dump(), "application/json");
    });
    s.Get("/v2/officine/login", [this](const httplib::Request& req, httplib::Response& res) {
        if (d->intercept(req, res))
            return;
        std::lock_guard lock(d->mutex);
        if (!d->known_key(Impl::str(req.get_header_value("apikey"))) ||
            Impl::str(req.get_param_value("username")) != d->user ||
            Impl::str(req.get_param_value("password")) != d->pass) {
            res.status = 401;
            return;
        }
        const QString token = QStringLiteral("jwt-%1").arg(++d->issued);
        d->valid_tokens << token;
        nlohmann::json o{{"token", token.toStdString()}};
        // The expiry is only text for the client: authorized() does not compare it with the clock,
        // so a token stays valid until revoked.
        if (!d->expiry.isEmpty())
            o["expireDate"] = d->expiry.toStdString();
        res.set_content(o.dump(), "application/json");
    });
    s.Get("/v2/officine/invoices", [this](const httplib::Request& req, httplib::Response& res) {
        if (d->intercept(req, res) || !d->authorized(req, res))
            return;
        std::lock_guard lock(d->mutex);
        // Headers are joined as raw text without parsing, so malformed ones reach the client
        // unchanged. No documents give [], two give [a,b].
        QByteArray body = "[";
        for (qsizetype i = 0; i < d->docs.size(); ++i)
            body += (i ? "," : "") + d->docs.at(i).header;
        body += "]";
        res.set_content(body.toStdString(), "application/json");
    });
    s.Get("/v2/officine/invoices/byref", [this](const httplib::Request& req, httplib::Response& res) {
        if (d->intercept(req, res) || !d->authorized(req, res))
            return;
        std::lock_guard lock(d->mutex);
        const QString ref = Impl::str(req.get_param_value("reference"));
        // The first document added wins when references repeat, although the list shows them all.
        for (const auto& doc : d->docs)
            if (doc.reference == ref) {
                res.set_content(doc.answer.toStdString(), "application/json");
                return;
            }
        res.status = 404;
    });
    d->port = s.bind_to_any_port("127.0.0.1");
    d->thread = std::thread([this] { d->server.listen_after_bind(); });
    // stop() has an effect only on a running server, so the constructor waits until the thread has
    // got that far.
    while (!d->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeUpromedic::~FakeUpromedic()
{
    {
        // Changing the flag under the mutex keeps a stalled handler from missing the wake-up
        // between its check and its sleep.
        std::lock_guard lock(d->mutex);
        d->stopping = true;
    }
    // Stalled handlers must wake first, or the join below would wait until their stalls ran out.
    d->stop_cv.notify_all();
    d->server.stop();
    if (d->thread.joinable())
        d->thread.join();
}

QString FakeUpromedic::base_url() const
{
    return QStringLiteral("http://127.0.0.1:%1/v2").arg(d->port);
}

void FakeUpromedic::set_master(const QString& username, const QString& password)
{
    std::lock_guard lock(d->mutex);
    d->master_user = username;
    d->master_pass = password;
}

void FakeUpromedic::add_branch(const QString& name, const QString& api_key)
{
    std::lock_guard lock(d->mutex);
    d->branches.append({name, api_key});
}

void FakeUpromedic::set_account(const QString& username, const QString& password)
{
    std::lock_guard lock(d->mutex);
    d->user = username;
    d->pass = password;
}

void FakeUpromedic::set_token_expiry(const QString& iso)
{
    std::lock_guard lock(d->mutex);
    d->expiry = iso;
}

void FakeUpromedic::revoke_tokens()
{
    std::lock_guard lock(d->mutex);
    d->valid_tokens.clear();
}

void FakeUpromedic::add_document(const QString& reference, const QByteArray& header_json, const QByteArray& answer)
{
    std::lock_guard lock(d->mutex);
    d->docs.append({reference, header_json, answer});
}

void FakeUpromedic::answer(const QString& path_suffix, int status, const QByteArray& body)
{
    std::lock_guard lock(d->mutex);
    d->answers.insert(path_suffix, {status, body});
}

void FakeUpromedic::clear_answers()
{
    std::lock_guard lock(d->mutex);
    d->answers.clear();
}

void FakeUpromedic::set_stall(const QString& path_suffix, int seconds)
{
    std::lock_guard lock(d->mutex);
    d->stalls.insert(path_suffix, seconds);
}

QList<FakeUpromedic::Request> FakeUpromedic::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->requests;
}

int FakeUpromedic::logins() const
{
    std::lock_guard lock(d->mutex);
    int n = 0;
    // Counts attempts, including refused sign-ins and those given an injected answer.
    for (const Request& r : d->requests)
        if (r.path.endsWith(QStringLiteral("/officine/login")))
            ++n;
    return n;
}

} // namespace testsupport
