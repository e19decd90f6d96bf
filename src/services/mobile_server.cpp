/*
 * Serves the dashboard pages to phones on the local network and lists the addresses to reach them
 * at. A connection goes from the library's accept loop into BoundedPool, then to GuardedServer,
 * which checks the peer and runs its requests through a GuardedStream; process_request routes each
 * one to handle_get or handle_post in Impl. Pages are cached against the database's change
 * counter, and on a miss the figures are read through a short-lived ReadConnection. The stopping
 * flag ties the threads together: stop() sets it, wakes blocked connections, and joins before
 * freeing what they use.
 */
#include "services/mobile_server.h"

#include "core/crypto.h"
#include "core/dates.h"
#include "core/login_throttle.h"
#include "database/database.h"
#include "services/mobile_pages.h"

#include <QDateTime>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QUrl>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sqlite3.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The login and logout answers spell this name out in their own literals, so a change here must be
// made there too.
const char COOKIE_NAME[] = "ax_tok";
const char HTML[] = "text/html; charset=utf-8";

// A read-only connection of its own for one data call.
class ReadConnection {
public:
    explicit ReadConnection(const QString& path) : m_db(database::open_read_only(path))
    {
        // Wait up to 2 seconds for a lock held by a writer instead of failing at once.
        sqlite3_busy_timeout(m_db, 2000);
    }
    ~ReadConnection() { sqlite3_close_v2(m_db); }
    ReadConnection(const ReadConnection&) = delete;
    ReadConnection& operator=(const ReadConnection&) = delete;

    // Runs one statement and returns its rows as maps keyed by column name or alias. Parameters
    // are bound by position; an empty result is an empty list, and a failure to prepare or step
    // throws.
    QList<QVariantMap> query(const char* sql, const QVariantList& params = {})
    {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr);
        if (rc != SQLITE_OK)
            database::throw_error(m_db, rc);
        for (int i = 0; i < params.size(); ++i) {
            const QVariant& p = params.at(i);
            // Integers keep their type; anything else is bound as UTF-8 text, a null QVariant as
            // an empty text rather than SQL NULL.
            if (p.typeId() == QMetaType::Int || p.typeId() == QMetaType::LongLong)
                sqlite3_bind_int64(st, i + 1, p.toLongLong());
            else {
                const QByteArray u = p.toString().toUtf8();
                // SQLITE_TRANSIENT makes SQLite copy the bytes, because u is gone before the
                // statement runs.
                sqlite3_bind_text(st, i + 1, u.constData(), int(u.size()), SQLITE_TRANSIENT);
            }
        }
        QList<QVariantMap> rows;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            QVariantMap row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const QString name = QString::fromUtf8(sqlite3_column_name(st, c));
                switch (sqlite3_column_type(st, c)) {
                case SQLITE_INTEGER: row.insert(name, qint64(sqlite3_column_int64(st, c))); break;
                case SQLITE_FLOAT: row.insert(name, sqlite3_column_double(st, c)); break;
                case SQLITE_NULL: row.insert(name, QVariant()); break;
                default:
                    row.insert(name, QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                                       sqlite3_column_bytes(st, c)));
                }
            }
            rows.append(row);
        }
        // Finalised before the error check, so the statement is released on the throwing path too.
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE)
            database::throw_error(m_db, rc);
        return rows;
    }

private:
    sqlite3* m_db;
};

QVariantList to_list(const QList<QVariantMap>& rows)
{
    QVariantList out;
    for (const QVariantMap& r : rows)
        out.append(r);
    return out;
}

// Compares secrets without revealing where, or at what length, they differ.
bool same_secret(const QByteArray& a, const QByteArray& b)
{
    return crypto::equal_constant_time(crypto::sha256(a), crypto::sha256(b));
}

QString url_decode(const QByteArray& part)
{
    QByteArray b = part;
    // Plus signs must become spaces before the percent decoding; afterwards a real plus, sent as
    // %2B, could not be told apart. "a+b%2Bc" gives "a b+c".
    b.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(b));
}

// First value of `field` in an URL-encoded form.
QString form_value(const QByteArray& body, const QByteArray& field)
{
    // A name without = counts as present with an empty value. Names are decoded before the
    // comparison, and later repeats of the field are ignored.
    for (const QByteArray& pair : body.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        const QByteArray name = eq < 0 ? pair : pair.left(eq);
        if (url_decode(name).toUtf8() == field)
            return eq < 0 ? QString() : url_decode(pair.mid(eq + 1));
    }
    return {};
}

// Values of every cookie named `name` in every Cookie header.
QList<QByteArray> cookie_values(const httplib::Request& req, const char* name)
{
    // All values are kept because a browser may send the same name more than once, for different
    // paths; authenticated() accepts any that matches.
    QList<QByteArray> out;
    const size_t n = req.get_header_value_count("Cookie");
    for (size_t i = 0; i < n; ++i) {
        const QByteArray header = QByteArray::fromStdString(req.get_header_value("Cookie", i));
        for (const QByteArray& part : header.split(';')) {
            const QByteArray p = part.trimmed();
            const qsizetype eq = p.indexOf('=');
            if (eq > 0 && p.left(eq).trimmed() == name)
                out.append(p.mid(eq + 1).trimmed());
        }
    }
    return out;
}

void send_html(httplib::Response& res, int status, const QByteArray& html)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(html.toStdString(), HTML);
}

void redirect(httplib::Response& res, const char* location, const QByteArray& cookie = {})
{
    // 303 makes the browser fetch the target with GET, which is what the answer to a POST on
    // /login needs.
    res.status = 303;
    res.set_header("Location", location);
    if (!cookie.isEmpty())
        res.set_header("Set-Cookie", cookie.toStdString());
}

// Socket I/O for one connection: buffered reads, poll-based time-outs, an overall deadline per
// request and a bound on the header block (the library itself bounds neither).
class GuardedStream final : public httplib::Stream {
public:
    GuardedStream(int fd, const MobileServer::Limits& limits, const std::atomic<bool>& stopping)
        : m_fd(fd), m_limits(limits), m_stopping(stopping)
    {
    }

    // Must run before each request: it renews the deadline that wait() checks and restarts the
    // header count, otherwise a later request on the same connection would run on what the first
    // one left over.
    void begin_request()
    {
        m_deadline = Clock::now() + std::chrono::milliseconds(m_limits.request_deadline_ms);
        m_in_headers = true;
        m_header_bytes = 0;
        m_tail = 0;
        m_status = 0;
    }
    bool header_overflow() const { return m_overflow; }
    /// Status of the answer written for the current request (0 before one).
    int status() const { return m_status; }

    /// After a refusal the peer may still be sending: reading what is left for a moment lets it
    /// read the answer instead of a reset.
    void drain()
    {
        ::shutdown(m_fd, SHUT_WR);
        // At most one second and about 256 KiB, so a peer that keeps sending cannot hold the
        // worker.
        m_deadline = Clock::now() + std::chrono::milliseconds(1000);
        size_t total = 0;
        char sink[4096];
        while (total < 256 * 1024 && wait(POLLIN, 1000)) {
            const ssize_t r = ::recv(m_fd, sink, sizeof(sink), 0);
            if (r <= 0)
                break;
            total += size_t(r);
        }
    }

    /// Waits for the request line; its method, or empty (closed, timed out, too long).
    std::string method()
    {
        // Only looks at the buffer without moving m_pos, so the library reads the same bytes again
        // afterwards. A request line starting with "GET /" yields GET at the first space; a
        // newline before any space, or 2048 bytes without one, gives up.
        for (;;) {
            const char* begin = m_buf + m_pos;
            const char* nl = static_cast<const char*>(std::memchr(begin, '\n', m_len - m_pos));
            const char* sp = static_cast<const char*>(std::memchr(begin, ' ', m_len - m_pos));
            if (sp && (!nl || sp < nl))
                return std::string(begin, sp);
            if (nl || m_len - m_pos >= sizeof(m_buf) / 2)
                return {};
            if (!fill())
                return {};
        }
    }

    /// Waits up to `ms` for the next request on a kept-alive connection.
    bool wait_next(int ms) const { return m_pos < m_len || wait(POLLIN, ms); }

    /// Writes past the library (refusals of our own).
    void raw_write(const std::string& s)
    {
        // Lifts the discard that read() set on overflow, otherwise the refusal itself would be
        // swallowed.
        m_discard = false;
        write(s.data(), s.size());
    }

    bool is_readable() const override { return m_pos < m_len || wait(POLLIN, m_limits.read_timeout_ms); }
    bool is_writable() const override { return wait(POLLOUT, m_limits.write_timeout_ms); }

    ssize_t read(char* ptr, size_t size) override
    {
        if (m_overflow)
            return -1;
        if (m_pos == m_len && !fill())
            return -1;
        size_t n = std::min(size, m_len - m_pos);
        if (m_in_headers) {
            for (size_t i = 0; i < n; ++i) {
                // m_tail counts progress towards the blank line: CR LF CR LF moves it through 1,
                // 2, 3, 4, and a bare LF LF through 2, 4. Any other character sets it back to 0.
                const char c = m_buf[m_pos + i];
                // State of the "\r\n\r\n" (or bare "\n\n") that ends the header block.
                m_tail = c == '\n' ? (m_tail == 1 || m_tail == 3 ? m_tail + 1 : (m_tail == 2 ? 4 : 2))
                         : c == '\r' ? (m_tail == 2 ? 3 : 1)
                                     : 0;
                // Going over the limit also mutes the library's own answer, so that
                // process_and_close_socket can send a 431 in its place.
                if (++m_header_bytes > size_t(m_limits.max_header_bytes)) {
                    m_overflow = true;
                    m_discard = true;
                    return -1;
                }
                if (m_tail == 4) {
                    m_in_headers = false;
                    // Stop right after the blank line: the body bytes behind it stay buffered and
                    // are not counted as headers.
                    n = i + 1;
                    break;
                }
            }
        }
        std::memcpy(ptr, m_buf + m_pos, n);
        m_pos += n;
        return ssize_t(n);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        if (m_discard)
            return ssize_t(size);
        // Picks the status from the first status line written: in "HTTP/1.1 404" the digits start
        // at index 9. It sticks until begin_request, as later writes find m_status already set.
        if (m_status == 0 && size >= 12 && std::memcmp(ptr, "HTTP/1.", 7) == 0)
            m_status = std::atoi(std::string(ptr + 9, 3).c_str());
        size_t done = 0;
        while (done < size) {
            if (!wait(POLLOUT, m_limits.write_timeout_ms))
                return -1;
            // send may take only part of the data; the loop goes on from there. MSG_NOSIGNAL turns
            // a closed peer into an error instead of a SIGPIPE, which by default ends the process.
            const ssize_t w = ::send(m_fd, ptr + done, size - done, MSG_NOSIGNAL);
            if (w < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (w <= 0)
                return -1;
            done += size_t(w);
        }
        return ssize_t(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return m_fd; }

    // On failure ip stays empty and port is -1; peer_allowed refuses an empty address, so such a
    // connection gets no answer.
    void address(bool remote, std::string& ip, int& port) const
    {
        sockaddr_storage sa{};
        socklen_t len = sizeof(sa);
        ip.clear();
        port = -1;
        const int rc = remote ? ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&sa), &len)
                              : ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        if (rc != 0)
            return;
        char text[INET6_ADDRSTRLEN] = {};
        if (sa.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
            port = ntohs(in->sin_port);
        } else if (sa.ss_family == AF_INET6) {
            const auto* in = reinterpret_cast<const sockaddr_in6*>(&sa);
            ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof(text));
            port = ntohs(in->sin6_port);
        }
        ip = text;
    }

private:
    // Waits for the socket until timeout_ms has passed, the request deadline is reached or the
    // server stops. A time-out of 600 ms is spent as slices of 250, 250 and 100.
    bool wait(short events, int timeout_ms) const
    {
        for (;;) {
            if (m_stopping.load())
                return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{m_fd, events, 0};
            // Short slices, so that a stop does not wait for a slow peer.
            const int slice = int(std::min<long long>({left, timeout_ms, 250}));
            const int rc = ::poll(&p, 1, slice);
            if (rc > 0)
                return (p.revents & (events | POLLHUP | POLLERR)) != 0;
            if (rc < 0 && errno != EINTR)
                return false;
            timeout_ms -= slice;
            if (timeout_ms <= 0)
                return false;
        }
    }

    // Appends what the socket has to the buffer, making room first. False means closed, failed,
    // timed out, stopping, or a buffer still full of unread bytes.
    bool fill()
    {
        if (m_pos > 0 && m_pos == m_len)
            m_pos = m_len = 0;
        // Unread bytes move to the front only when the end of the buffer is reached; method()
        // relies on them staying in one piece.
        if (m_len == sizeof(m_buf)) {
            std::memmove(m_buf, m_buf + m_pos, m_len - m_pos);
            m_len -= m_pos;
            m_pos = 0;
            if (m_len == sizeof(m_buf))
                return false;
        }
        if (!wait(POLLIN, m_limits.read_timeout_ms))
            return false;
        for (;;) {
            const ssize_t r = ::recv(m_fd, m_buf + m_len, sizeof(m_buf) - m_len, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            m_len += size_t(r);
            return true;
        }
    }

    int m_fd;
    const MobileServer::Limits& m_limits;
    const std::atomic<bool>& m_stopping;
    Clock::time_point m_deadline = Clock::now();
    char m_buf[4096];
    size_t m_pos = 0;
    size_t m_len = 0;
    bool m_in_headers = true;
    size_t m_header_bytes = 0;
    int m_tail = 0;
    // Not reset by begin_request: the connection is closed after an overflow.
    bool m_overflow = false;
    bool m_discard = false;
    int m_status = 0;
};

// A fixed number of workers; when the queue is full the accepting thread waits, so that a
// flood of connections stays in the kernel's backlog instead of in memory.
class BoundedPool final : public httplib::TaskQueue {
public:
    BoundedPool(int workers, int capacity) : m_capacity(size_t(std::max(1, capacity)))
    {
        for (int i = 0; i < std::max(1, workers); ++i)
            m_threads.emplace_back([this] { run(); });
    }
    void enqueue(std::function<void()> fn) override
    {
        std::unique_lock lock(m_mutex);
        // m_shutdown is in the condition so that an accepting thread stuck on a full queue is
        // released at the end.
        m_space.wait(lock, [this] { return m_jobs.size() < m_capacity || m_shutdown; });
        m_jobs.push_back(std::move(fn));
        m_ready.notify_one();
    }
    // Sets the flag under the lock, so that a worker between its check and its sleep cannot miss
    // the wake-up, then joins. Jobs still queued are run before the workers leave, which lets
    // their sockets be closed.
    void shutdown() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_shutdown = true;
        }
        m_ready.notify_all();
        m_space.notify_all();
        for (std::thread& t : m_threads)
            t.join();
    }

private:
    void run()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [this] { return !m_jobs.empty() || m_shutdown; });
                if (m_jobs.empty())
                    return;
                fn = std::move(m_jobs.front());
                m_jobs.pop_front();
                m_space.notify_one();
            }
            // Run outside the lock, otherwise the workers would serve one connection at a time.
            fn();
        }
    }

    size_t m_capacity;
    std::vector<std::thread> m_threads;
    std::deque<std::function<void()>> m_jobs;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_space;
    bool m_shutdown = false;
};

// Writes a whole answer by hand for refusals that do not come from the library. The length is that
// of the body even when the body is left out, as an answer to HEAD must not carry one.
std::string plain_answer(int status, const char* reason, bool with_body)
{
    const std::string body = std::to_string(status) + " " + reason + "\n";
    std::string s = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
    if (status == 501)
        s += "Allow: GET, POST\r\n";
    s += "\r\n";
    return with_body ? s + body : s;
}

} // namespace

// Replaces the library's connection handling to add the peer check, a time limit per request and a
// header bound, and keeps the open sockets in m_active so that a stop can reach them.
class GuardedServer final : public httplib::Server {
public:
    GuardedServer(const MobileServer::Limits& limits) : m_limits(limits) {}

    std::atomic<bool> stopping{false};

    /// Wakes every worker blocked on a connection (the stop path).
    void abort_connections()
    {
        // shutdown, unlike close, wakes a thread blocked on the socket and leaves the descriptor
        // to its worker, which still closes it.
        std::lock_guard lock(m_mutex);
        for (int fd : m_active)
            ::shutdown(fd, SHUT_RDWR);
    }

private:
    bool process_and_close_socket(socket_t sock) override
    {
        {
            // Registered before stopping is tested: a connection arriving during a stop is either
            // found by abort_connections or sees the flag itself.
            std::lock_guard lock(m_mutex);
            m_active.insert(sock);
        }
        // Headers and body go out in separate writes: without this each answer waits for the
        // peer's delayed acknowledgement.
        int one = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        bool ok = false;
        bool refused = false;
        GuardedStream strm(sock, m_limits, stopping);
        std::string ip;
        int port = -1;
        strm.get_remote_ip_and_port(ip, port);
        if (!stopping.load() && MobileServer::peer_allowed(QString::fromStdString(ip))) {
            for (int i = 0; i < m_limits.keep_alive_requests; ++i) {
                if (i > 0 && !strm.wait_next(m_limits.keep_alive_timeout_ms))
                    break;
                strm.begin_request();
                const std::string method = strm.method();
                if (method.empty())
                    break;
                if (method != "GET" && method != "POST") {
                    strm.raw_write(plain_answer(501, "Not Implemented", method != "HEAD"));
                    refused = true;
                    break;
                }
                bool closed = false;
                const bool last = i + 1 == m_limits.keep_alive_requests;
                ok = process_request(strm, last, closed, [&](httplib::Request& req) {
                    req.remote_addr = ip;
                    req.remote_port = port;
                    strm.get_local_ip_and_port(req.local_addr, req.local_port);
                });
                // Tested before ok and the status, since the library's answer to the cut header
                // was discarded and this one takes its place.
                if (strm.header_overflow()) {
                    strm.raw_write(plain_answer(431, "Request Header Fields Too Large", true));
                    refused = true;
                    break;
                }
                // After these two answers part of the body may still be unread and would be taken
                // for the next request, so the connection ends here.
                if (strm.status() == 400 || strm.status() == 413) {
                    refused = true;
                    break;
                }
                if (!ok || closed || last)
                    break;
            }
        }
        if (refused && !stopping.load())
            strm.drain();
        {
            // Removed before the close: afterwards the system may give the same number to a new
            // connection, and abort_connections would shut down the wrong one.
            std::lock_guard lock(m_mutex);
            m_active.erase(sock);
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    const MobileServer::Limits& m_limits;
    std::mutex m_mutex;
    std::set<int> m_active;
};

// State shared by the worker threads and the owner. limits is declared before server because
// GuardedServer keeps a reference to it and must be destroyed first.
struct MobileServer::Impl {
    QString db_path;
    int port = 8080;
    QByteArray password; // UTF-8
    // Made once in the constructor, so cookies stay valid across stop() and start() of the same
    // object.
    QByteArray token;
    Limits limits;
    std::unique_ptr<GuardedServer> server;
    std::thread thread;

    // Pages with figures are built again only when the database changed (another connection
    // committed: SQLite's data_version) or the day did; a phone's reload costs no query.
    struct Page {
        // Values of data_version are comparable only on one connection, the watch one; stop()
        // therefore drops the pages together with it.
        qint64 version = -1;
        QString day;
        QByteArray html;
    };
    std::mutex cache_mutex;
    sqlite3* watch = nullptr;
    std::map<std::string, Page> pages;

    ~Impl() { sqlite3_close_v2(watch); }

    /// The database's change counter as a connection of our own sees it; -1 when unreadable.
    qint64 data_version()
    {
        // Opened at first use and kept. A failed open leaves watch null, so the next request tries
        // again.
        if (!watch) {
            try {
                watch = database::open_read_only(db_path);
            } catch (const AppError&) {
                return -1;
            }
            sqlite3_busy_timeout(watch, 2000);
        }
        sqlite3_stmt* st = nullptr;
        qint64 v = -1;
        if (sqlite3_prepare_v2(watch, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    }

    // Returns the cached page when both version and day match, otherwise builds it. With version
    // -1 the page is built each time and not stored, so an unreadable counter costs speed, not
    // freshness. An exception from build passes through and stores nothing.
    template <typename Build> QByteArray page(const std::string& path, Build&& build)
    {
        // The local day (today's sales) and the database's own date (expiry window) both count.
        const QString day = dates::local_today_iso() + QLatin1Char('|') + QDate::currentDate().toString(Qt::ISODate) +
                            QLatin1Char('|') + QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate);
        qint64 version = -1;
        {
            std::lock_guard lock(cache_mutex);
            version = data_version();
            const auto it = pages.find(path);
            if (version >= 0 && it != pages.end() && it->second.version == version && it->second.day == day)
                return it->second.html;
        }
        // Built after the version was read: it shows at least that version.
        QByteArray html = build();
        // The lock is not held during build, so a slow query does not block other pages. Two
        // requests may then build the same page; an older result stored last is replaced at the
        // next request, because its version no longer matches.
        if (version >= 0) {
            std::lock_guard lock(cache_mutex);
            pages[path] = Page{version, day, html};
        }
        return html;
    }

    std::unique_ptr<LoginThrottle> logins; // per address, with the limits' free failures

    bool authenticated(const httplib::Request& req) const
    {
        for (const QByteArray& v : cookie_values(req, COOKIE_NAME))
            if (!v.isEmpty() && same_secret(v, token))
                return true;
        return false;
    }

    // The order of tests matters: /login must answer without a cookie or the redirect would loop,
    // while all other paths, unknown ones included, first need the cookie.
    void handle_get(const httplib::Request& req, httplib::Response& res, MobileServer& self)
    {
        const std::string& path = req.path;
        if (path == "/login") {
            send_html(res, 200, mobile_pages::login());
            return;
        }
        if (!authenticated(req)) {
            redirect(res, "/login");
            return;
        }
        if (path == "/" || path == "/dashboard")
            send_html(res, 200, page("/", [&] { return mobile_pages::figures(self.kpis()); }));
        else if (path == "/stock")
            send_html(res, 200, page(path, [&] { return mobile_pages::stock(self.top_low_stock(), self.top_expiring()); }));
        else if (path == "/dettes")
            send_html(res, 200, page(path, [&] { return mobile_pages::dettes(self.top_debtors()); }));
        else if (path == "/logout")
            redirect(res, "/login", QByteArrayLiteral("ax_tok=; Max-Age=0; Path=/"));
        else
            send_html(res, 404, mobile_pages::not_found());
    }

    void handle_post(const httplib::Request& req, httplib::Response& res)
    {
        if (req.path != "/login") {
            send_html(res, 405, mobile_pages::method_not_allowed());
            return;
        }
        const std::string& addr = req.remote_addr;
        // Checked before the password, so a correct one is refused as well while the wait lasts,
        // and the attempt is not recorded.
        if (const int left = logins->wait_left(addr); left > 0) {
            res.set_header("Retry-After", std::to_string(left));
            send_html(res, 429,
                      mobile_pages::login(QStringLiteral("Trop de tentatives : réessayez dans %1 s.").arg(left)));
            return;
        }
        const QByteArray typed = form_value(QByteArray::fromStdString(req.body), "pw").trimmed().toUtf8();
        // An empty configured password lets nobody in, and an empty entry counts as a failure.
        const bool ok = !typed.isEmpty() && !password.isEmpty() && same_secret(typed, password);
        logins->record(addr, ok);
        if (ok)
            redirect(res, "/", QByteArrayLiteral("ax_tok=") + token + QByteArrayLiteral("; Max-Age=86400; HttpOnly; Path=/"));
        else
            send_html(res, 200, mobile_pages::login(QStringLiteral("Mot de passe invalide.")));
    }
};

MobileServer::MobileServer(const QString& db_path, int port, const QString& password)
    : MobileServer(db_path, port, password, Limits{})
{
}

MobileServer::MobileServer(const QString& db_path, int port, const QString& password, const Limits& limits)
    : d(std::make_unique<Impl>())
{
    d->db_path = db_path;
    d->port = port;
    d->password = password.toUtf8();
    d->limits = limits;
    d->logins = std::make_unique<LoginThrottle>(limits.free_login_failures);
    // 24 bytes encode to 32 characters with no padding, 24 being a multiple of 3; the loop matters
    // only for another size.
    QByteArray t = crypto::base64url_encode(crypto::random_bytes(24));
    while (t.endsWith('='))
        t.chop(1);
    d->token = t;
}

MobileServer::~MobileServer()
{
    stop();
}

// Checks the port, sets up the library, binds, then hands the accept loop to a thread. Binding
// happens on the calling thread, so its failure can be thrown here; d->server is set only after it
// succeeded, and the object stays stopped on such a throw. Does nothing when already started.
void MobileServer::start()
{
    if (d->server)
        return;
    if (d->port != 0 && (d->port < 1024 || d->port > 65535))
        throw MobileServerError(QStringLiteral("Le port %1 n'est pas permis : choisissez un port entre 1024 et 65535."),
                                {QString::number(d->port)});
    auto server = std::make_unique<GuardedServer>(d->limits);
    const Limits limits = d->limits;
    server->new_task_queue = [limits] { return new BoundedPool(limits.workers, limits.queued_connections); };
    server->set_payload_max_length(size_t(limits.max_body_bytes));
    server->set_read_timeout(std::chrono::milliseconds(limits.read_timeout_ms));
    server->set_write_timeout(std::chrono::milliseconds(limits.write_timeout_ms));
    server->set_keep_alive_max_count(size_t(limits.keep_alive_requests));
    // The library counts whole seconds, so 500 ms becomes 1; GuardedServer's own loop uses the
    // exact milliseconds.
    server->set_keep_alive_timeout(std::max(1, limits.keep_alive_timeout_ms / 1000));
    server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        // A length that is not a number is a malformed request.
        if (req.has_header("Content-Length")) {
            const std::string v = req.get_header_value("Content-Length");
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) {
                // The 400 set here is also what makes process_and_close_socket end the connection.
                res.status = 400;
                res.set_content("400 Bad Request\n", "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The library's default also sets SO_REUSEPORT, which would let a second server share a port
    // in use instead of failing.
    server->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    Impl* impl = d.get();
    server->Get(".*", [impl, this](const httplib::Request& req, httplib::Response& res) {
        impl->handle_get(req, res, *this);
    });
    server->Post(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->handle_post(req, res); });
    server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("500 Internal Server Error\n", "text/plain; charset=utf-8");
    });

    // Cleared so that a value left by an earlier call is not taken for the reason of a failed
    // bind.
    errno = 0;
    bool bound = false;
    if (d->port == 0) {
        const int p = server->bind_to_any_port("0.0.0.0");
        bound = p > 0;
        // The number obtained replaces the 0, so port() reports it and a later start() asks for
        // the same one.
        if (bound)
            d->port = p;
    } else {
        bound = server->bind_to_port("0.0.0.0", d->port);
    }
    if (!bound) {
        const int err = errno;
        if (err == EADDRINUSE)
            throw MobileServerError(
                QStringLiteral("Le port %1 est déjà utilisé par un autre programme : choisissez un autre port."),
                {QString::number(d->port)});
        if (err == EACCES)
            throw MobileServerError(QStringLiteral("Le système refuse l'écoute sur le port %1."),
                                    {QString::number(d->port)});
        throw MobileServerError(QStringLiteral("Écoute impossible sur le port %1 : %2"),
                                {QString::number(d->port), QString::fromLocal8Bit(std::strerror(err ? err : EINVAL))});
    }
    // Moving the unique_ptr does not move the server, so raw stays valid for the thread.
    GuardedServer* raw = server.get();
    d->server = std::move(server);
    d->thread = std::thread([raw] { raw->listen_after_bind(); });
    // stop() only reaches a loop that is running: wait for it to begin.
    for (int i = 0; i < 2000 && !raw->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Order matters: the flag first, so that workers woken by abort_connections do not go on waiting;
// then the library's loop; then the join, after which no worker uses the server, watch or pages.
// The port and the token are kept, so start() may follow.
void MobileServer::stop()
{
    if (!d->server)
        return;
    d->server->stopping.store(true);
    d->server->abort_connections();
    d->server->stop();
    if (d->thread.joinable())
        d->thread.join();
    d->server.reset();
    std::lock_guard lock(d->cache_mutex);
    sqlite3_close_v2(d->watch);
    d->watch = nullptr;
    d->pages.clear();
}

bool MobileServer::is_running() const
{
    return d->server != nullptr;
}

int MobileServer::port() const
{
    return d->port;
}

QString MobileServer::session_token() const
{
    return QString::fromLatin1(d->token);
}

// Runs one statement for all the figures, so they come from the same snapshot of the database.
QVariantMap MobileServer::kpis() const
{
    ReadConnection c(d->db_path);
    const QDate today = dates::local_today();
    // Sales count from the UTC start of the local day up to, but not including, that of the next.
    // The + before statut keeps SQLite from using an index on that column, leaving the choice to
    // date_vente. value(0) gives an empty map if there is no row.
    const QVariantMap r =
        c.query("SELECT "
                "(SELECT COALESCE(SUM(total), 0) FROM ventes WHERE date_vente >= ?1 AND date_vente < ?2 "
                "   AND +statut = 'Validée') AS today_total, "
                "(SELECT COALESCE(SUM(profit), 0) FROM ventes WHERE date_vente >= ?1 AND date_vente < ?2 "
                "   AND +statut = 'Validée') AS today_profit, "
                "(SELECT COUNT(*) FROM ventes WHERE date_vente >= ?1 AND date_vente < ?2 "
                "   AND +statut = 'Validée') AS today_count, "
                "(SELECT COUNT(*) FROM medicaments WHERE quantite > 0) AS stock_n, "
                "(SELECT COUNT(*) FROM medicaments WHERE quantite > 0 AND quantite < 10) AS low_stock_n, "
                "(SELECT COALESCE(SUM(montant_restant), 0) FROM dettes WHERE statut = 'En cours') AS dettes_total, "
                "(SELECT COALESCE(SUM(montant_rejete), 0) FROM rejets_chifa "
                "   WHERE statut IN ('En attente', 'Re-déposé')) AS rejets_total",
                {dates::utc_day_start(today), dates::utc_day_start(today.addDays(1))})
            .value(0);
    QVariantMap out;
    for (const char* k : {"today_total", "today_profit", "dettes_total", "rejets_total"})
        out.insert(QLatin1String(k), r.value(QLatin1String(k)).toDouble());
    for (const char* k : {"today_count", "stock_n", "low_stock_n"})
        out.insert(QLatin1String(k), r.value(QLatin1String(k)).toLongLong());
    return out;
}

// Stock at 0 is left out, so the list covers whole quantities from 1 to 9. The same bounds give
// low_stock_n in kpis(), and a change must reach both.
QVariantList MobileServer::top_low_stock(int limit) const
{
    ReadConnection c(d->db_path);
    return to_list(c.query("SELECT nom, quantite FROM medicaments WHERE quantite > 0 AND quantite < 10 "
                           "ORDER BY quantite, nom LIMIT ?",
                           {qint64(limit)}));
}

// There is no lower bound on the date: products already expired and still in stock are listed
// first. The 90 days are counted from SQLite's current UTC date, one of the days that page() puts
// in its key.
QVariantList MobileServer::top_expiring(int limit) const
{
    ReadConnection c(d->db_path);
    return to_list(c.query("SELECT nom, date_expiration, quantite FROM medicaments "
                           "WHERE quantite > 0 AND date_expiration <= date('now', '+90 days') "
                           "ORDER BY date_expiration, nom LIMIT ?",
                           {qint64(limit)}));
}

QVariantList MobileServer::top_debtors(int limit) const
{
    ReadConnection c(d->db_path);
    return to_list(c.query("SELECT nom, prenom, montant_restant, date_dette FROM dettes WHERE statut = 'En cours' "
                           "ORDER BY montant_restant DESC, id LIMIT ?",
                           {qint64(limit)}));
}

// Accepts loopback, private and link-local addresses, and refuses text that does not parse, the
// empty text included.
bool MobileServer::peer_allowed(const QString& address)
{
    QHostAddress a(address);
    if (a.isNull())
        return false;
    bool mapped = false;
    // An IPv4 address wrapped in IPv6 form sets mapped and is judged by the IPv4 ranges.
    const quint32 v4 = a.toIPv4Address(&mapped);
    if (a.protocol() == QAbstractSocket::IPv4Protocol || mapped) {
        // Compares the leading bits only: for 12 bits the shift is 20, so 0xAC1F0001 gives 0xAC1
        // like the network and passes, while 0xAC200001 gives 0xAC2 and does not.
        const auto in = [v4](quint32 net, int bits) { return (v4 >> (32 - bits)) == (net >> (32 - bits)); };
        return in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
               in(0xA9FE0000, 16);
    }
    if (a.isLoopback())
        return true;
    const Q_IPV6ADDR v6 = a.toIPv6Address();
    // The first mask ignores the lowest bit, so 0xFC and 0xFD both pass; the second test checks
    // the ten leading bits of link-local addresses.
    return (v6[0] & 0xFE) == 0xFC || (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80);
}

int MobileServer::login_delay_seconds(int failures, int free_failures)
{
    return LoginThrottle::delay_seconds(failures, free_failures);
}

namespace mobile_server {
namespace {
// Owns the application's current server. Created at first use and destroyed at exit, where the
// destructor stops the server.
std::unique_ptr<MobileServer>& holder()
{
    static std::unique_ptr<MobileServer> s;
    return s;
}
} // namespace

MobileServer* current()
{
    return holder().get();
}

void set_current(std::unique_ptr<MobileServer> server)
{
    stop_current();
    holder() = std::move(server);
}

void stop_current()
{
    if (holder())
        holder()->stop();
    holder().reset();
}

// Connecting a UDP socket sends nothing; it only makes the system choose a route, and getsockname
// then tells the local address of that route. Any failure gives the loopback address.
QString guess_lan_address()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QStringLiteral("127.0.0.1");
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    ::inet_pton(AF_INET, "1.1.1.1", &to.sin_addr);
    QString out = QStringLiteral("127.0.0.1");
    sockaddr_in me{};
    socklen_t len = sizeof(me);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &me.sin_addr, text, sizeof(text)) && me.sin_addr.s_addr != 0)
            out = QString::fromLatin1(text);
    }
    ::close(fd);
    return out;
}

// The guess comes first, being the address on the outgoing route; the interfaces' other IPv4
// addresses follow, limited to what peer_allowed accepts and without duplicates. The list is never
// empty.
QStringList lan_addresses()
{
    QStringList out;
    const QString guessed = guess_lan_address();
    if (guessed != QLatin1String("127.0.0.1"))
        out << guessed;
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        if (!(i.flags() & QNetworkInterface::IsUp) || (i.flags() & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& e : i.addressEntries()) {
            const QHostAddress a = e.ip();
            if (a.protocol() != QAbstractSocket::IPv4Protocol || a.isLoopback())
                continue;
            const QString text = a.toString();
            if (MobileServer::peer_allowed(text) && !out.contains(text))
                out << text;
        }
    }
    if (out.isEmpty())
        out << QStringLiteral("127.0.0.1");
    return out;
}

} // namespace mobile_server
