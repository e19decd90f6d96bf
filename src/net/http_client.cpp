/*
 * Runs blocking HTTP requests over libcurl. Each public request call builds an HttpRequest or
 * takes one, then hands it to perform, which makes one pass of its loop per address visited. A
 * pass checks the address, sets up a new curl handle and lets the header, body and progress
 * callbacks fill a Transfer on the stack. When curl returns, perform reads that Transfer to pick
 * an outcome: an exception, another pass for a redirect, or the finished response. Redirects are
 * followed here rather than by libcurl, so every target goes through the address check and the
 * credential filter.
 */
#include "net/http_client.h"

#include "config.h"

#include <QUrl>
#include <algorithm>
#include <chrono>
#include <curl/curl.h>
#include <exception>
#include <mutex>
#include <tuple>

namespace net {

// The message gets a prefix when there is a status: 404 with "Not Found" reads "HTTP 404: Not
// Found". The base class is initialised before the members, so reason is still intact when the
// message is built and is moved afterwards.
HttpError::HttpError(HttpErrorKind kind, QString reason, int status, QByteArray body)
    : AppError(status > 0 ? QStringLiteral("HTTP %1: %2").arg(status).arg(reason) : reason), m_kind(kind),
      m_reason(std::move(reason)), m_status(status), m_body(std::move(body))
{
}

void HttpHeaders::add(const QString& name, const QString& value)
{
    // The lower-case key makes lookups ignore case, while the pair keeps the server's spelling for
    // toMap. A repeated name replaces the earlier pair.
    m_by_lower.insert(name.toLower(), qMakePair(name, value));
}

QString HttpHeaders::value(const QString& name) const
{
    // An absent header gives a null string, so use contains to tell it from a header sent with an
    // empty value.
    const auto it = m_by_lower.constFind(name.toLower());
    return it == m_by_lower.constEnd() ? QString() : it->second;
}

bool HttpHeaders::contains(const QString& name) const
{
    return m_by_lower.contains(name.toLower());
}

QMap<QString, QString> HttpHeaders::toMap() const
{
    QMap<QString, QString> out;
    for (const auto& p : m_by_lower)
        out.insert(p.first, p.second);
    return out;
}

namespace {

void global_init()
{
    // curl_global_init must finish before any handle is used. call_once makes concurrent first
    // requests wait for it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_loopback_host(const QString& host)
{
    const QString h = host.toLower();
    if (h == QLatin1String("localhost") || h == QLatin1String("::1"))
        return true;
    const QStringList parts = h.split(QLatin1Char('.'));
    if (parts.size() != 4 || parts.first() != QLatin1String("127"))
        return false;
    for (const QString& p : parts) {
        bool ok = false;
        const int v = p.toInt(&ok);
        if (!ok || v < 0 || v > 255)
            return false;
    }
    return true;
}

// Headers that carry an identity and must not travel to another host.
bool is_credential_header(const QByteArray& name)
{
    // Header names are case-insensitive, so they are compared in lower case. A new header that
    // carries an identity has to be listed here, or it will follow redirects to other origins.
    const QByteArray n = name.toLower();
    return n == "authorization" || n == "cookie" || n == "proxy-authorization" || n == "x-license-key" ||
           n == "x-hwid" || n == "apikey";
}

// Fallback text for a status line without a phrase, which is normal for HTTP/2. Codes not listed
// get a general text: 507 gives "Server Error", 418 gives "Client Error".
QString standard_reason(int status)
{
    switch (status) {
    case 400:
        return QStringLiteral("Bad Request");
    case 401:
        return QStringLiteral("Unauthorized");
    case 403:
        return QStringLiteral("Forbidden");
    case 404:
        return QStringLiteral("Not Found");
    case 408:
        return QStringLiteral("Request Timeout");
    case 409:
        return QStringLiteral("Conflict");
    case 410:
        return QStringLiteral("Gone");
    case 413:
        return QStringLiteral("Payload Too Large");
    case 423:
        return QStringLiteral("Locked");
    case 429:
        return QStringLiteral("Too Many Requests");
    case 500:
        return QStringLiteral("Internal Server Error");
    case 502:
        return QStringLiteral("Bad Gateway");
    case 503:
        return QStringLiteral("Service Unavailable");
    case 504:
        return QStringLiteral("Gateway Timeout");
    default:
        return status >= 500 ? QStringLiteral("Server Error") : QStringLiteral("Client Error");
    }
}

// State of one pass, shared by perform and the curl callbacks, which run on the calling thread
// inside curl_easy_perform. A new one per pass keeps a redirect's headers and body out of the
// final answer.
struct Transfer {
    CURL* curl = nullptr;
    HttpResponse response;
    QString reason_phrase;
    // Null means the body is collected in response.body.
    const ChunkCallback* sink = nullptr;
    const std::function<void(qint64, qint64)>* progress = nullptr;
    qint64 received = 0;
    // An exception must not unwind through libcurl's C code, so on_write parks it here and perform
    // rethrows it.
    std::exception_ptr error;
    // Stall detection: the time-out restarts whenever a byte moves in either direction.
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    int timeout = 30;
    bool timed_out = false;
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled = false;

    // Relies on on_header having read the status before any body arrives. The page sent with a 302
    // or a 404 therefore never reaches the sink, which sees content from successful answers alone.
    bool streaming_to_sink() const
    {
        return sink && !(response.status >= 300 && response.status < 400) && response.status < 400;
    }
};

// libcurl passes one header line per call, not null-terminated. Returning anything other than n
// would abort the transfer.
size_t on_header(char* data, size_t size, size_t nitems, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * nitems;
    QByteArray line(data, qsizetype(n));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        // A new answer (after 100 Continue): start over.
        t->response.headers = HttpHeaders();
        // "HTTP/1.1 404 Not Found" gives status 404 and phrase "Not Found"; "HTTP/2 200" gives 200
        // and an empty phrase.
        const QList<QByteArray> parts = line.split(' ');
        t->response.status = parts.size() > 1 ? parts.at(1).toInt() : 0;
        t->reason_phrase = parts.size() > 2 ? QString::fromLatin1(parts.mid(2).join(' ')).trimmed() : QString();
        return n;
    }
    // Splits at the first colon, so later colons stay in the value. The blank line that ends the
    // headers has none and is skipped.
    const qsizetype colon = line.indexOf(':');
    if (colon > 0)
        t->response.headers.add(QString::fromLatin1(line.left(colon)).trimmed(),
                                QString::fromLatin1(line.mid(colon + 1)).trimmed());
    return n;
}

size_t on_write(char* data, size_t size, size_t nmemb, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * nmemb;
    // With a sink, an error or redirect body stops growing once it has reached 1 MiB; later chunks
    // are dropped but reported as consumed, so the transfer still ends normally and the status is
    // reported. Without a sink there is no such cap.
    if (!t->streaming_to_sink()) {
        // Error bodies are kept for the message, up to a reasonable size.
        if (t->response.body.size() < 1024 * 1024 || !t->sink) {
            if (t->response.body.isEmpty() && !t->sink) {
                // Room for the announced length at once, within reason: the server may lie.
                curl_off_t length = -1;
                curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                // An unknown length stays at -1 and reserves nothing. An announced 40 MiB reserves
                // 16 MiB, and append grows the buffer from there.
                if (length > curl_off_t(n))
                    t->response.body.reserve(qsizetype(std::min<curl_off_t>(length, 16 * 1024 * 1024)));
            }
            t->response.body.append(data, qsizetype(n));
        }
        return n;
    }
    try {
        (*t->sink)(data, qsizetype(n));
        t->received += qint64(n);
        if (t->progress && *t->progress) {
            curl_off_t length = -1;
            curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            (*t->progress)(t->received, length > 0 ? qint64(length) : 0);
        }
    } catch (...) {
        // The error code makes curl_easy_perform fail; the stored exception tells perform the real
        // cause.
        t->error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK; the cancelled and timed_out
// flags tell perform which case it was.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    auto* t = static_cast<Transfer*>(user);
    // Called about once a second at least, data or not: a cancel never waits for the server.
    if (t->cancel && t->cancel->load()) {
        t->cancelled = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (dlnow != t->last_down || ulnow != t->last_up) {
        t->last_down = dlnow;
        t->last_up = ulnow;
        t->last_activity = now;
        return 0;
    }
    // With a 30 s time-out, a last byte at second 10 means an abort just after second 40. A slow
    // but steady transfer is never cut, whereas a server that stays silent that long before
    // answering is.
    if (now - t->last_activity > std::chrono::seconds(t->timeout)) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

// Reads the connect time from the handle, so it must be called before the handle is freed.
HttpErrorKind classify(CURLcode rc, CURL* curl)
{
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT: {
        // A time-out before the connection was made means the host is out of reach.
        curl_off_t connect_time = 0;
        curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_time);
        return connect_time == 0 ? HttpErrorKind::Connect : HttpErrorKind::Network;
    }
    default:
        return HttpErrorKind::Network;
    }
}

} // namespace

// m_component is declared before m_user_agent and so is initialised first, which the user agent
// text depends on. The time-out is at least 1 because curl takes a connect time-out of 0 as its
// own long default.
HttpClient::HttpClient(QString component, int timeout_seconds)
    : m_component(std::move(component)), m_user_agent(QStringLiteral("Apothix/") + config::APP_VERSION +
                                                      QStringLiteral(" (") + m_component + QStringLiteral(")")),
      m_timeout(qMax(1, timeout_seconds))
{
}

bool HttpClient::is_allowed_url(const QString& url)
{
    const QUrl u(url, QUrl::StrictMode);
    // An address with a user name or password in it is refused, even over https.
    if (!u.isValid() || u.host().isEmpty() || !u.userInfo().isEmpty())
        return false;
    const QString scheme = u.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") && is_loopback_host(u.host());
}

HttpResponse HttpClient::send(const HttpRequest& request) const
{
    return perform(request, nullptr, nullptr);
}

HttpResponse HttpClient::get(const QString& url, const QList<QPair<QByteArray, QByteArray>>& headers) const
{
    HttpRequest r;
    r.url = url;
    r.headers = headers;
    return perform(r, nullptr, nullptr);
}

HttpResponse HttpClient::post(const QString& url,
                              const QByteArray& body,
                              const QByteArray& content_type,
                              const QList<QPair<QByteArray, QByteArray>>& headers) const
{
    HttpRequest r;
    r.method = QStringLiteral("POST");
    r.url = url;
    r.headers = headers;
    r.headers.append({QByteArrayLiteral("Content-Type"), content_type});
    r.body = body;
    // Marks the body as present even when it is empty, so a zero-length POST is still sent as one.
    r.has_body = true;
    return perform(r, nullptr, nullptr);
}

HttpResponse HttpClient::download(const QString& url,
                                  const ChunkCallback& sink,
                                  const std::function<void(qint64, qint64)>& progress,
                                  const QList<QPair<QByteArray, QByteArray>>& headers,
                                  const std::atomic<bool>* cancel) const
{
    HttpRequest r;
    r.url = url;
    r.headers = headers;
    // Passing pointers to the caller's objects works because perform blocks until the transfer is
    // over. An empty progress function is allowed: on_write tests it before calling.
    return perform(r, &sink, &progress, cancel);
}

bool same_origin(const QString& a, const QString& b)
{
    const auto origin = [](const QString& text) {
        const QUrl u(text);
        const QString scheme = u.scheme().toLower();
        // Fills in the default port, so an https address without a port equals the same one with
        // 443.
        const int port = u.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
        return std::tuple(scheme, u.host().toLower(), port);
    };
    const auto oa = origin(a);
    // Addresses without a host never match, not even themselves, so malformed text cannot count as
    // the same origin.
    return !std::get<1>(oa).isEmpty() && oa == origin(b);
}

HttpResponse HttpClient::perform(const HttpRequest& original,
                                 const ChunkCallback* sink,
                                 const std::function<void(qint64, qint64)>* progress,
                                 const std::atomic<bool>* cancel) const
{
    global_init();
    // Redirects rewrite this copy; original keeps the first address for the origin comparison
    // below.
    HttpRequest request = original;

    for (int hop = 0;; ++hop) {
        // Inside the loop so that redirect targets are checked as well. The message leaves out any
        // user info from the address.
        if (!is_allowed_url(request.url))
            throw HttpError(HttpErrorKind::Refused, QStringLiteral("Adresse refusée (https requis): ") +
                                                        QUrl(request.url).toDisplayString(QUrl::RemoveUserInfo));

        // The handle is freed on every way out of the pass, whether by throw, continue or return,
        // and no option carries over to the next one.
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
        if (!curl)
            throw HttpError(HttpErrorKind::Network, QStringLiteral("libcurl indisponible"));
        CURL* c = curl.get();

        Transfer t;
        t.curl = c;
        t.sink = sink;
        t.progress = progress;
        t.cancel = cancel;
        char errbuf[CURL_ERROR_SIZE] = {0};

        const QByteArray url = request.url.toUtf8();
        const QByteArray agent = m_user_agent.toUtf8();
        curl_easy_setopt(c, CURLOPT_URL, url.constData());
        curl_easy_setopt(c, CURLOPT_USERAGENT, agent.constData());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        // Keeps libcurl from using signals for time-outs, which would be unsuitable in a
        // multithreaded process.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // Hands redirects back to this loop; if curl followed them itself, the address check and
        // the header filter would be bypassed.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef Q_OS_WIN
        // Verify against the system's certificate store; OpenSSL has no bundle of its own there.
        curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
        // Loopback requests skip any proxy set in the environment.
        curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
        // The time-out bounds the connection and every wait for data, not the whole transfer.
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(m_timeout));
        t.timeout = m_timeout;
        // Without this, on_progress would not be called, and both cancelling and stall detection
        // would stop working.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        // Answers arrive in a few large reads rather than many 16 KB ones.
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, long(256 * 1024));
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

        const QString method = request.method.toUpper();
        // The POST option is what attaches a body. For PUT, or DELETE with a body, CUSTOMREQUEST
        // below then replaces the method name.
        if (request.has_body || method == QLatin1String("POST") || method == QLatin1String("PUT")) {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            // curl keeps this pointer without copying, so request.body must not change until the
            // transfer is done. The explicit size lets the body contain zero bytes.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.constData());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        }
        if (method != QLatin1String("GET") && method != QLatin1String("POST"))
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.toLatin1().constData());
        else if (method == QLatin1String("GET"))
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);

        // Compared with the first address, not the previous one: after A to B to A, the
        // credentials are sent to A again. A change of port or scheme counts as another origin
        // too.
        const bool same_peer = same_origin(request.url, original.url);
        curl_slist* list = nullptr;
        QList<QByteArray> lines;
        for (const auto& h : request.headers) {
            if (!same_peer && is_credential_header(h.first))
                continue;
            lines.append(h.first + ": " + h.second);
        }
        // An empty value removes the Expect header curl may add to larger uploads, avoiding a wait
        // for "100 Continue".
        lines.append(QByteArrayLiteral("Expect:"));
        for (const QByteArray& l : lines)
            list = curl_slist_append(list, l.constData());
        // curl uses the list without copying it, so it has to live until the transfer ends.
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guard(list, &curl_slist_free_all);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

        const CURLcode rc = curl_easy_perform(c);
        // Tested before rc, otherwise an exception from the sink or progress would be reported as
        // a plain network error.
        if (t.error)
            std::rethrow_exception(t.error);
        if (rc == CURLE_ABORTED_BY_CALLBACK && t.cancelled)
            throw HttpError(HttpErrorKind::Aborted, QStringLiteral("Transfert annulé"));
        if (rc == CURLE_ABORTED_BY_CALLBACK && t.timed_out) {
            curl_off_t connect_time = 0;
            curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_time);
            const QString reason = QStringLiteral("Délai dépassé : aucune donnée reçue depuis %1 s").arg(m_timeout);
            throw HttpError(connect_time == 0 ? HttpErrorKind::Connect : HttpErrorKind::Network, reason);
        }
        if (rc != CURLE_OK) {
            // The error buffer usually holds more detail than the generic text, but it can be
            // empty.
            QString reason = QString::fromUtf8(errbuf).trimmed();
            if (reason.isEmpty())
                reason = QString::fromUtf8(curl_easy_strerror(rc));
            throw HttpError(classify(rc, c), reason);
        }
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        t.response.status = int(status);

        // 304 is an answer about a cached copy, not a redirect, and is returned to the caller, as
        // is a 3xx without a Location.
        if (status >= 300 && status < 400 && status != 304) {
            char* location = nullptr;
            // curl gives the target as an absolute address, even for a relative Location. The text
            // belongs to the handle, so it is copied before the pass ends.
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
            if (location && *location) {
                // Passes 0 to 4 may each redirect, giving at most six requests; a redirect from
                // the sixth throws.
                if (hop >= 5)
                    throw HttpError(HttpErrorKind::Network, QStringLiteral("Trop de redirections"));
                request.url = QString::fromUtf8(location);
                // 303 turns into a GET, and so does a POST answered with 301 or 302. Other
                // redirects, such as 307 and 308, repeat the same method and body.
                if (status == 303 || ((status == 301 || status == 302) && method == QLatin1String("POST"))) {
                    request.method = QStringLiteral("GET");
                    request.body.clear();
                    request.has_body = false;
                    // Content-Type described the body that was just dropped.
                    request.headers.removeIf([](const auto& h) { return h.first.toLower() == "content-type"; });
                }
                continue;
            }
        }
        if (status >= 400) {
            const QString phrase = t.reason_phrase.isEmpty() ? standard_reason(int(status)) : t.reason_phrase;
            throw HttpError(HttpErrorKind::Status, phrase, int(status), t.response.body);
        }
        // Reached for any status below 400 that was not followed. After a successful download the
        // body is empty, since the sink received it.
        return std::move(t.response);
    }
}

} // namespace net
