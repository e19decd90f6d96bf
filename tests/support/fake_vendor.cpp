/*
 * Runs an HTTP server on a loopback port that stores uploaded backups per licence key, serves them
 * back, and offers a manifest, an installer download and a support ticket endpoint. Each handler
 * starts with intercept(), which records the request and may answer with an injected failure.
 * Delays come later, either before the answer through stall() or midway through the body in
 * serve_bytes(). Tests change the behaviour and read the records through methods that take the
 * same mutex as the handlers. stall() locks that mutex itself, so it has to be called with the
 * mutex free.
 */
#include "support/fake_vendor.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <chrono>
#include <condition_variable>
#include <httplib.h>
#include <mutex>
#include <thread>

namespace testsupport {

struct FakeVendor::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable stop_cv;
    bool stopping = false;

    QMap<QString, QList<StoredBackup>> store; // newest last
    // Shared by all keys and never reset, so the id of a trimmed backup is not given out again.
    qint64 next_id = 1;
    QList<Request> requests;
    QList<QJsonObject> tickets;

    struct Failure {
        QString prefix;
        int status;
        QByteArray body;
    };
    QList<Failure> failures;
    int stall_seconds = 0;
    bool corrupt = false;
    bool omit_digest = false;

    QByteArray manifest;
    QByteArray installer;
    bool installer_length = true;
    int installer_downloads = 0;

    // Waits up to the stall time; returns early when the server stops.
    void stall()
    {
        // The lock covers the read of stall_seconds and is released by wait_for while sleeping, so
        // other handlers and the setters are not held up.
        std::unique_lock lock(mutex);
        if (stall_seconds > 0)
            stop_cv.wait_for(lock, std::chrono::seconds(stall_seconds), [this] { return stopping; });
    }

    static void send_json(httplib::Response& res, int status, const QJsonObject& o)
    {
        res.status = status;
        res.set_content(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(), "application/json");
    }

    // Records the request and answers an injected failure when one matches.
    bool intercept(const httplib::Request& req, httplib::Response& res)
    {
        Request r;
        r.method = QString::fromStdString(req.method);
        r.path = QString::fromStdString(req.path);
        for (const auto& [k, v] : req.headers)
            r.headers.insert(QString::fromStdString(k).toLower(), QString::fromStdString(v));
        r.body_size = qint64(req.body.size());
        std::optional<Failure> failure;
        {
            std::lock_guard lock(mutex);
            requests.append(r);
            // There is no break, so the matching failure added last wins: one added for / after
            // one for /v1/version also takes over /v1/version.
            for (const Failure& f : failures)
                if (r.path.startsWith(f.prefix))
                    failure = f;
        }
        // An injected failure is answered without a stall, because handlers call stall() only
        // after this returns false.
        if (!failure)
            return false;
        res.status = failure->status;
        // fromJson gives a null document for text that is not JSON and for an empty body, so both
        // go out as text/plain.
        const bool json = !QJsonDocument::fromJson(failure->body).isNull();
        res.set_content(failure->body.toStdString(), json ? "application/json" : "text/plain");
        return true;
    }

    // Sends `bytes` in two halves with the stall between them.
    void serve_bytes(httplib::Response& res, const QByteArray& bytes, bool with_length, const char* type)
    {
        // The server calls the provider after the handler has returned, when bytes may be gone, so
        // the lambdas share ownership of this copy.
        auto data = std::make_shared<std::string>(bytes.toStdString());
        // Called again with the offset reached so far. For 5 bytes half is 2: offset 0 sends 2
        // bytes, then offset 2 stalls and sends the other 3.
        auto write_part = [this, data](size_t offset, httplib::DataSink& sink) {
            const size_t half = data->size() / 2;
            if (offset < half)
                return sink.write(data->data() + offset, half - offset);
            // With 0 or 1 byte half is 0 and there is no first part, so the stall is skipped.
            if (offset == half && half > 0)
                stall();
            return sink.write(data->data() + offset, data->size() - offset);
        };
        if (with_length) {
            res.set_content_provider(data->size(), type, [write_part](size_t offset, size_t, httplib::DataSink& sink) {
                return write_part(offset, sink);
            });
        } else {
            res.set_chunked_content_provider(type, [write_part, data](size_t offset, httplib::DataSink& sink) {
                // A chunked body has no announced size, so done() is what tells the client it is
                // complete. An empty installer ends here on the first call.
                if (offset >= data->size()) {
                    sink.done();
                    return true;
                }
                return write_part(offset, sink);
            });
        }
    }
};

FakeVendor::FakeVendor() : d(std::make_unique<Impl>())
{
    auto& s = d->server;

    s.Post("/v1/backup/upload", [this](const httplib::Request& req, httplib::Response& res) {
        if (d->intercept(req, res))
            return;
        // The stall comes before storing, so a client that gives up while waiting can still find
        // its backup stored later.
        d->stall();
        const QString key = QString::fromStdString(req.get_header_value("X-License-Key"));
        if (key.isEmpty())
            return Impl::send_json(res, 401, {{QStringLiteral("detail"), QStringLiteral("Clé de licence manquante")}});
        StoredBackup b;
        b.blob = QByteArray::fromStdString(req.body);
        b.machine_name = QString::fromStdString(req.get_header_value("X-Machine-Name"));
        b.hwid = QString::fromStdString(req.get_header_value("X-HWID"));
        b.created_at = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
        {
            std::lock_guard lock(d->mutex);
            b.id = d->next_id++;
            auto& list = d->store[key];
            list.append(b);
            // The oldest is at the front, so the fifteenth upload for a key drops the first.
            while (list.size() > 14)
                list.removeFirst();
        }
        Impl::send_json(res, 200,
                        {{QStringLiteral("id"), b.id},
                         {QStringLiteral("size_bytes"), qint64(b.blob.size())},
                         {QStringLiteral("sha256"),
                          QString::fromLatin1(QCryptographicHash::hash(b.blob, QCryptographicHash::Sha256).toHex())},
                         {QStringLiteral("created_at"), b.created_at}});
    });

    s.Get("/v1/backup/list", [this](const httplib::Request& req, httplib::Response& res) {
        if (d->intercept(req, res))
            return;
        d->stall();
        const QString key = QString::fromStdString(req.get_header_value("X-License-Key"));
        if (key.isEmpty())
            return Impl::send_json(res, 401, {{QStringLiteral("detail"), QStringLiteral("Clé de licence manquante")}});
        QJsonArray list;
        // backups() takes the mutex itself, so this handler must not hold it here.
        for (const StoredBackup& b : backups(key))
            list.append(QJsonObject{{QStringLiteral("id"), b.id},
                                    {QStringLiteral("created_at"), b.created_at},
                                    {QStringLiteral("size_bytes"), qint64(b.blob.size())},
                                    {QStringLiteral("machine_name"), b.machine_name},
                                    {QStringLiteral("hwid_origin"), b.hwid}});
        Impl::send_json(res, 200, {{QStringLiteral("backups"), list}});
    });

    s.Get(R"(/v1/backup/get/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
        if (d->intercept(req, res))
            return;
        const QString key = QString::fromStdString(req.get_header_value("X-License-Key"));
        // An id too large for qint64 converts to 0, and ids start at 1, so it ends in the 404
        // below.
        const qint64 id = QString::fromStdString(req.matches[1]).toLongLong();
        std::optional<StoredBackup> found;
        bool corrupt = false;
        bool omit = false;
        {
            std::lock_guard lock(d->mutex);
            // Only this key's backups are searched, so an id stored under another key is not
            // found. A missing key header also gives 404, since uploads without a key are refused.
            for (const StoredBackup& b : d->store.value(key))
                if (b.id == id)
                    found = b;
            corrupt = d->corrupt;
            omit = d->omit_digest;
        }
        if (!found)
            return Impl::send_json(res, 404, {{QStringLiteral("detail"), QStringLiteral("Sauvegarde introuvable")}});
        if (!omit)
            res.set_header("X-Backup-Sha256",
                           QCryptographicHash::hash(found->blob, QCryptographicHash::Sha256).toHex().toStdString());
        // The digest header was computed from the stored blob, so flipping a bit in this copy
        // makes the two disagree. For 5 bytes the byte at index 2 changes, for example 0x41 to
        // 0x40, while the stored blob stays intact.
        QByteArray body = found->blob;
        if (corrupt && !body.isEmpty())
            body[body.size() / 2] = char(body.at(body.size() / 2) ^ 0x01);
        d->serve_bytes(res, body, true, "application/octet-stream");
    });

    s.Get("/v1/version", [this](const httplib::Request& req, httplib::Response& res) {
        if (d->intercept(req, res))
            return;
        // Waits before taking the lock; a manifest set during the stall is the one sent.
        d->stall();
        std::lock_guard lock(d->mutex);
        res.status = 200;
        res.set_content(d->manifest.toStdString(), "application/json");
    });

    s.Get("/downloads/installer.exe", [this](const httplib::Request& req, httplib::Response& res) {
        if (d->intercept(req, res))
            return;
        QByteArray bytes;
        bool with_length = true;
        {
            std::lock_guard lock(d->mutex);
            ++d->installer_downloads;
            bytes = d->installer;
            with_length = d->installer_length;
        }
        d->serve_bytes(res, bytes, with_length, "application/octet-stream");
    });

    s.Post("/v1/support/request", [this](const httplib::Request& req, httplib::Response& res) {
        if (d->intercept(req, res))
            return;
        d->stall();
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body));
        // Arrays and text that does not parse both get 422 and leave no ticket.
        if (!doc.isObject())
            return Impl::send_json(res, 422, {{QStringLiteral("detail"), QStringLiteral("JSON attendu")}});
        qint64 id = 0;
        {
            std::lock_guard lock(d->mutex);
            d->tickets.append(doc.object());
            // The size is taken after the append, so the first ticket is 1001 and the second 1002.
            id = 1000 + d->tickets.size();
        }
        Impl::send_json(res, 200,
                        {{QStringLiteral("ticket_id"), id},
                         {QStringLiteral("sla_response"), QStringLiteral("24h")},
                         {QStringLiteral("support_phone"), QStringLiteral("+213 555 00 00 00")},
                         {QStringLiteral("email_notified"), true}});
    });

    d->port = s.bind_to_any_port("127.0.0.1");
    d->thread = std::thread([this] { d->server.listen_after_bind(); });
    // Returning only once the server runs lets the stop() in the destructor take effect.
    while (!d->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeVendor::~FakeVendor()
{
    {
        std::lock_guard lock(d->mutex);
        d->stopping = true;
    }
    // Ends the stalls first; without it the join would last until each stalled handler timed out.
    d->stop_cv.notify_all();
    d->server.stop();
    if (d->thread.joinable())
        d->thread.join();
}

QString FakeVendor::base_url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(d->port);
}

QList<FakeVendor::StoredBackup> FakeVendor::backups(const QString& installation_key) const
{
    std::lock_guard lock(d->mutex);
    // value() returns a copy, so reversing it leaves the stored order, which trimming relies on,
    // untouched. An unknown key gives an empty list and adds no entry to the map.
    QList<StoredBackup> out = d->store.value(installation_key);
    std::reverse(out.begin(), out.end());
    return out;
}

QList<FakeVendor::Request> FakeVendor::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->requests;
}

QList<QJsonObject> FakeVendor::tickets() const
{
    std::lock_guard lock(d->mutex);
    return d->tickets;
}

void FakeVendor::answer_status(int status, const QByteArray& body, const QString& path_prefix)
{
    std::lock_guard lock(d->mutex);
    d->failures.append({path_prefix, status, body});
}

void FakeVendor::clear_failures()
{
    std::lock_guard lock(d->mutex);
    d->failures.clear();
}

void FakeVendor::set_stall_seconds(int seconds)
{
    std::lock_guard lock(d->mutex);
    d->stall_seconds = seconds;
}

void FakeVendor::set_corrupt_downloads(bool on)
{
    std::lock_guard lock(d->mutex);
    d->corrupt = on;
}

void FakeVendor::set_omit_digest_header(bool on)
{
    std::lock_guard lock(d->mutex);
    d->omit_digest = on;
}

void FakeVendor::set_manifest(const QByteArray& body)
{
    std::lock_guard lock(d->mutex);
    d->manifest = body;
}

void FakeVendor::set_manifest(const QJsonObject& manifest)
{
    // No lock here: the overload called takes the mutex, which is not recursive.
    set_manifest(QJsonDocument(manifest).toJson(QJsonDocument::Compact));
}

void FakeVendor::set_installer(const QByteArray& bytes, bool with_content_length)
{
    std::lock_guard lock(d->mutex);
    d->installer = bytes;
    d->installer_length = with_content_length;
}

QString FakeVendor::installer_url() const
{
    return base_url() + QStringLiteral("/downloads/installer.exe");
}

int FakeVendor::installer_downloads() const
{
    std::lock_guard lock(d->mutex);
    return d->installer_downloads;
}

} // namespace testsupport
