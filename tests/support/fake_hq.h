#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

namespace testsupport {

/// Headquarters as a branch sees it, on 127.0.0.1 with an ephemeral port: ping, push of
/// change batches and pages of changes to pull. It checks the bearer token, records what
/// it received and can be told to misbehave.
class FakeHq {
public:
    struct Request {
        QString method;
        QString path;
        QMap<QString, QString> query;
        QMap<QString, QString> headers; // lower-case names
        QByteArray body;
    };

    explicit FakeHq(QString token = QStringLiteral("jeton-hq-de-test"));
    ~FakeHq();
    FakeHq(const FakeHq&) = delete;
    FakeHq& operator=(const FakeHq&) = delete;

    QString base_url() const;
    QString token() const;

    /// Each push batch: at most `n` leading changes are accepted (-1 = all, the default).
    void set_accept_limit(int n);
    /// Push answers carry no `accepted` key.
    void set_omit_accepted(bool on);
    /// The `nth` push request (1-based) and every later one answer `status` with `body`.
    void fail_pushes_from(int nth, int status = 503, const QByteArray& body = "{\"detail\":\"maintenance\"}");
    /// Every answer waits this long before its headers (stops early when the server stops).
    void set_stall_seconds(int seconds);
    /// Every answer is this body with status 200 (HTML, truncated JSON...).
    void set_garbage(const QByteArray& body, const QByteArray& content_type = "text/html");
    /// Every answer announces a body and closes the connection without sending it.
    void set_close_connection(bool on);

    /// Pages served, in order, to GET /v1/changes (raw bodies); once used up the answer is
    /// an empty page at the cursor asked for.
    void queue_page(const QByteArray& body);
    void queue_page(const nlohmann::json& page);
    /// Once the queue is used up, pages come from `make(since, limit)` (endless headquarters).
    void set_page_generator(std::function<QByteArray(qint64 since, int limit)> make);

    /// Every change record received by a push, in order, accepted or not.
    QList<nlohmann::json> pushed() const;
    /// The records HQ stored (the accepted ones).
    QList<nlohmann::json> stored() const;
    /// Size of each push batch received.
    QList<int> batch_sizes() const;
    /// Every request received so far.
    QList<Request> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace testsupport
