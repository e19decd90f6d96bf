#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <atomic>
#include <functional>

namespace net {

/// What went wrong with a request.
enum class HttpErrorKind {
    Connect, ///< the host could not be resolved or reached
    Network, ///< timed out, reset, TLS failure or another transport error
    Status,  ///< the server answered with an HTTP error status
    Refused, ///< the address is not allowed (scheme, host) or malformed
    Aborted, ///< the progress callback stopped the transfer
};

/// A failed request. reason() is the transport's own text (or the status line);
/// for HttpErrorKind::Status, status() and body() hold the answer.
class HttpError : public AppError {
public:
    HttpError(HttpErrorKind kind, QString reason, int status = 0, QByteArray body = {});
    HttpErrorKind kind() const noexcept { return m_kind; }
    const QString& reason() const noexcept { return m_reason; }
    int status() const noexcept { return m_status; }
    const QByteArray& body() const noexcept { return m_body; }

private:
    HttpErrorKind m_kind;
    QString m_reason;
    int m_status;
    QByteArray m_body;
};

/// Response headers keep the last value of each name; names are looked up without case.
class HttpHeaders {
public:
    void add(const QString& name, const QString& value);
    QString value(const QString& name) const;
    bool contains(const QString& name) const;
    /// Every header as name (as the server wrote it) → value.
    QMap<QString, QString> toMap() const;

private:
    QMap<QString, QPair<QString, QString>> m_by_lower;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
};

/// Called while a body streams in: (bytes so far, announced total or 0). Throw to abort;
/// the exception reaches the caller of download() unchanged.
using ChunkCallback = std::function<void(const char* data, qsizetype size)>;

struct HttpRequest {
    QString method = QStringLiteral("GET");
    QString url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool has_body = false;
};

/// One synchronous HTTP client over libcurl, for worker threads.
///
/// Only https addresses are accepted, except for loopback hosts (127.0.0.0/8, ::1,
/// localhost). Certificates are always verified. Redirects are followed (at most 5) but
/// never to another scheme than https (or loopback http), and credential headers
/// (Authorization, Cookie, X-License-Key) are dropped when the host changes.
class HttpClient {
public:
    /// `component` goes into the user agent: "Apothix/<version> (<component>)".
    explicit HttpClient(QString component, int timeout_seconds = 30);

    const QString& user_agent() const { return m_user_agent; }
    int timeout_seconds() const { return m_timeout; }

    /// Sends the request and returns the whole answer; throws HttpError for a transport
    /// failure or for a status >= 400.
    HttpResponse send(const HttpRequest& request) const;

    HttpResponse get(const QString& url, const QList<QPair<QByteArray, QByteArray>>& headers = {}) const;
    HttpResponse post(const QString& url,
                      const QByteArray& body,
                      const QByteArray& content_type,
                      const QList<QPair<QByteArray, QByteArray>>& headers = {}) const;

    /// GET streamed to `sink` chunk by chunk; `progress` runs after each chunk with
    /// (received, Content-Length or 0). Returns the answer without its body.
    /// An exception thrown by `sink` or `progress` aborts and reaches the caller unchanged.
    /// Setting `cancel` stops the transfer within about a second, even while the server
    /// sends nothing, with HttpErrorKind::Aborted.
    HttpResponse download(const QString& url,
                          const ChunkCallback& sink,
                          const std::function<void(qint64, qint64)>& progress = {},
                          const QList<QPair<QByteArray, QByteArray>>& headers = {},
                          const std::atomic<bool>* cancel = nullptr) const;

    /// True when `url` may be requested: https, or http to a loopback host.
    static bool is_allowed_url(const QString& url);

private:
    HttpResponse perform(const HttpRequest& request,
                         const ChunkCallback* sink,
                         const std::function<void(qint64, qint64)>* progress,
                         const std::atomic<bool>* cancel = nullptr) const;

    QString m_component;
    QString m_user_agent;
    int m_timeout;
};

/// True when both addresses name the same scheme, host and port (the scheme's default port when
/// none is written). Identity headers follow a redirect only to the same origin.
bool same_origin(const QString& a, const QString& b);

} // namespace net
