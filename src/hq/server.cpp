/*
 * Runs the HTTP side of headquarters: the branches' sync calls and the owner's sign-in and
 * figures. serve() builds a plain or TLS server, checks that the schema exists, installs the
 * routes, binds, and serves until a signal stops it. A request goes through guarded(), which turns
 * exceptions into short JSON answers, and reaches the store through with_db(), which keeps one
 * database connection per worker thread and repeats an operation after a lost link or a
 * serialization failure. The two sign-in throttles are shared by all requests.
 */
#include "hq/server.h"

#include "core/dates.h"
#include "core/login_throttle.h"
#include "hq/owner_page.h"
#include "hq/store.h"
#include "net/sync_protocol.h"

#include <httplib.h>

#include <csignal>
#include <functional>
#include <sys/socket.h>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <thread>

using nlohmann::json;

namespace hq {
namespace {

const char COOKIE[] = "hq_owner";
// Failed owner sign-ins before the waits start: from one address, and from all of them together
// (the one owner account), so that guesses spread over many addresses are slowed too.
constexpr int FREE_FAILURES_PER_ADDRESS = 5;
constexpr int FREE_FAILURES_PER_ACCOUNT = 20;
const std::string OWNER_ACCOUNT = "owner";
// Above any batch a branch sends (200 rows), below what a misbehaving client may try.
constexpr std::size_t MAX_BODY = 8 * 1024 * 1024;

// A libpq connection must not be used by two threads at once, so each worker has its own, opened
// at first use and kept for later requests with its prepared statements. The reference lets
// with_db() replace it.
std::unique_ptr<pg::Connection>& thread_connection()
{
    thread_local std::unique_ptr<pg::Connection> c;
    return c;
}

// Runs `f` on this thread's connection; a lost connection or a serialization failure is
// tried again with a fresh start (every operation here is safe to repeat).
template <class F>
auto with_db(const std::string& conninfo, F&& f)
{
    // At most three runs: attempts 0 and 1 may continue, attempt 2 rethrows. Because `f` may run
    // more than once, it must not keep effects outside the database from a failed run.
    for (int attempt = 0;; ++attempt) {
        auto& c = thread_connection();
        try {
            if (!c || !c->ok())
                c = std::make_unique<pg::Connection>(conninfo);
            return f(*c);
        } catch (const pg::Error& e) {
            // Dropping the connection makes the next round, or the next request on this thread,
            // open a new one. A serialization failure or a deadlock keeps it: the link itself is
            // still good.
            if (e.connection_lost())
                c.reset();
            if (attempt < 2 && (e.connection_lost() || e.retryable()))
                continue;
            throw;
        }
    }
}

void send_json(httplib::Response& res, int status, const json& body)
{
    res.status = status;
    // Bytes that are not valid UTF-8 are replaced; by default dump() would throw on them and the
    // answer would be lost.
    res.set_content(body.dump(-1, ' ', true, json::error_handler_t::replace), "application/json");
}

void send_detail(httplib::Response& res, int status, const std::string& detail)
{
    send_json(res, status, {{"detail", detail}});
}

std::optional<std::string> param(const httplib::Request& req, const char* name)
{
    // Absent and empty are kept apart: without `since` the default applies, while "?since=" gives
    // an empty text that parse_page_query() refuses.
    if (!req.has_param(name))
        return std::nullopt;
    return req.get_param_value(name);
}

std::string bearer(const httplib::Request& req)
{
    const std::string h = req.get_header_value("Authorization");
    // "Bearer " takes 7 characters, so at least one more must follow. Any other header gives an
    // empty token, which authenticate() answers with 401.
    if (h.size() > 7 && (h.compare(0, 7, "Bearer ") == 0 || h.compare(0, 7, "bearer ") == 0))
        return h.substr(7);
    return {};
}

std::string cookie(const httplib::Request& req, const std::string& name)
{
    const std::string h = req.get_header_value("Cookie");
    std::size_t pos = 0;
    while (pos < h.size()) {
        std::size_t end = h.find(';', pos);
        if (end == std::string::npos)
            end = h.size();
        std::string part = h.substr(pos, end - pos);
        const std::size_t first = part.find_first_not_of(' ');
        part = first == std::string::npos ? std::string() : part.substr(first);
        // The name must be followed at once by '=', so "hq_owner2=x" does not match "hq_owner". In
        // "a=1; hq_owner=x" the second part starts with a space, removed above.
        if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
            return part.substr(name.size() + 1);
        pos = end + 1;
    }
    return {};
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The first value of `field` in an URL-encoded form.
std::string form_field(const std::string& body, const std::string& field)
{
    std::size_t pos = 0;
    while (pos <= body.size()) {
        std::size_t end = body.find('&', pos);
        if (end == std::string::npos)
            end = body.size();
        const std::string pair = body.substr(pos, end - pos);
        const std::size_t eq = pair.find('=');
        // A pair without '=' is compared whole and yields an empty value. Names are compared as
        // sent, without decoding; only the value is decoded.
        if (pair.substr(0, eq) == field) {
            std::string out;
            const std::string raw = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '+') {
                    out += ' ';
                } else if (raw[i] == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 &&
                           hex_digit(raw[i + 2]) >= 0) {
                    // "%41" gives 4 * 16 + 1 = 65, the letter A; "%C3%A9" gives the two UTF-8
                    // bytes of é. A '%' without two hex digits after it is kept as it stands.
                    out += char(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
                    i += 2;
                } else {
                    out += raw[i];
                }
            }
            return out;
        }
        pos = end + 1;
    }
    return {};
}

std::string trimmed(const std::string& s)
{
    const std::size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return {};
    const std::size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// The policy lets the browser load scripts and styles from this server only and refuses inline
// ones, which is why app.js and style.css have routes of their own. New inline code in a page
// would not run.
void security_headers(httplib::Response& res)
{
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
}

void send_html(httplib::Response& res, int status, const std::string& html)
{
    security_headers(res);
    res.status = status;
    res.set_content(html, "text/html; charset=utf-8");
}

void redirect(httplib::Response& res, const std::string& to)
{
    // 303 makes the browser follow with a GET, so reloading the page after a sign-in does not send
    // the form again.
    res.status = 303;
    res.set_header("Location", to);
}

// The library listens with a backlog of 5: a chain's branches connecting in the same instant
// would see connections dropped. Listening again on the bound socket widens the queue.
template <class Base>
class Listener : public Base {
public:
    using Base::Base;
    // Needs a bound socket, so it is called between binding and serving. svr_sock_ is a protected
    // member, hence the derived class.
    void widen_backlog() { ::listen(this->svr_sock_, SOMAXCONN); }
};

class Routes {
public:
    // m_tls reads m_o and not `o`, which has been moved from by then. This relies on m_o being
    // declared before m_tls.
    explicit Routes(ServeOptions o) : m_o(std::move(o)), m_tls(!m_o.cert.empty()) {}

    // The handlers capture `this`, so the Routes object must stay alive while the server serves.
    // Handlers that need neither the database nor a session are not wrapped in guarded().
    void install(httplib::Server& s)
    {
        s.Get(sync_protocol::PING_PATH, [this](const auto& req, auto& res) { guarded(res, [&] { ping(req, res); }); });
        s.Post(sync_protocol::CHANGES_PATH,
               [this](const auto& req, auto& res) { guarded(res, [&] { push(req, res); }); });
        s.Get(sync_protocol::CHANGES_PATH,
              [this](const auto& req, auto& res) { guarded(res, [&] { pull(req, res); }); });
        s.Get("/owner/login", [](const auto&, auto& res) { send_html(res, 200, owner_page::login_html({})); });
        s.Post("/owner/login", [this](const auto& req, auto& res) { guarded(res, [&] { login(req, res); }); });
        s.Post("/owner/logout", [this](const auto& req, auto& res) { guarded(res, [&] { logout(req, res); }); });
        s.Get("/owner/style.css", [](const auto&, auto& res) {
            security_headers(res);
            res.set_content(owner_page::style_css(), "text/css; charset=utf-8");
        });
        s.Get("/owner/app.js", [](const auto&, auto& res) {
            security_headers(res);
            res.set_content(owner_page::app_js(), "application/javascript; charset=utf-8");
        });
        s.Get("/owner", [](const auto&, auto& res) { redirect(res, "/owner/"); });
        s.Get("/owner/", [this](const auto& req, auto& res) {
            guarded(res, [&] {
                if (!signed_in(req))
                    return redirect(res, "/owner/login");
                send_html(res, 200, owner_page::summary_html());
            });
        });
        s.Get("/owner/api/summary", [this](const auto& req, auto& res) { guarded(res, [&] { summary(req, res); }); });
        // Answers that already carry a body, such as those of guarded(), are left alone. This
        // fills in refusals made by the library itself, for instance 413 for a body above
        // MAX_BODY.
        s.set_error_handler([](const auto&, auto& res) {
            if (res.body.empty())
                send_detail(res, res.status, res.status == 413 ? "Requête trop volumineuse." : "Requête refusée.");
        });
        // Last resort: a short answer, never a trace.
        s.set_exception_handler([](const auto&, auto& res, std::exception_ptr) {
            send_detail(res, 500, "Erreur interne du serveur HQ.");
        });
    }

private:
    template <class F>
    void guarded(httplib::Response& res, F&& f)
    {
        // The order of the handlers matters: pg::Error derives from std::exception and would lose
        // its SQLSTATE, and with it the 503 answer, if the general case came first. A Refused text
        // goes to the client as written; database messages go only to the log.
        try {
            f();
        } catch (const Refused& e) {
            send_detail(res, e.status(), e.what());
        } catch (const pg::Error& e) {
            log_error(e.sqlstate(), e.what());
            if (e.connection_lost())
                send_detail(res, 503, "Base HQ momentanément indisponible ; réessayez.");
            else
                send_detail(res, 500, "Erreur interne du serveur HQ.");
        } catch (const std::exception& e) {
            log_error("", e.what());
            send_detail(res, 500, "Erreur interne du serveur HQ.");
        }
    }

    static void log_error(const std::string& state, const std::string& what)
    {
        // PostgreSQL may add DETAIL and HINT lines after the first; only the first is logged.
        std::string line = what.substr(0, what.find('\n'));
        std::cerr << "apothix-hq: erreur " << state << " " << line << std::endl;
    }

    Branch branch_of(const httplib::Request& req, pg::Connection& c)
    {
        return authenticate(c, bearer(req), req.get_header_value("X-Pharmacy-Id"));
    }

    void ping(const httplib::Request& req, httplib::Response& res)
    {
        const Branch b = with_db(m_o.conninfo, [&](pg::Connection& c) { return branch_of(req, c); });
        send_json(res, 200,
                  {{"ok", true},
                   {"pharmacy_id", b.pharmacy_id},
                   {"name", b.name},
                   {"server_time", QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString()}});
    }

    void push(const httplib::Request& req, httplib::Response& res)
    {
        const Branch b = with_db(m_o.conninfo, [&](pg::Connection& c) { return branch_of(req, c); });
        // The branch is identified before its body is parsed, so an unknown caller gets 401
        // whatever it sent. Parsing stays outside with_db(), so a repeated attempt stores the same
        // checked changes without parsing them again.
        const json changes = parse_push(req.body);
        const long long accepted =
            with_db(m_o.conninfo, [&](pg::Connection& c) { return store_push(c, b, changes); });
        send_json(res, 200, {{"accepted", accepted}});
    }

    void pull(const httplib::Request& req, httplib::Response& res)
    {
        // A pair, not a structured binding: clang 14 cannot capture bindings in a lambda.
        const std::pair<long long, int> query = parse_page_query(param(req, "since"), param(req, "limit"));
        // Identification and reading share one with_db() call, so a repeat after a lost connection
        // also checks the token again.
        const Page page = with_db(m_o.conninfo, [&](pg::Connection& c) {
            const Branch b = branch_of(req, c);
            return hq::pull(c, b, query.first, query.second);
        });
        send_json(res, 200, {{"changes", page.changes}, {"next_cursor", page.next_cursor}, {"more", page.more}});
    }

    bool signed_in(const httplib::Request& req)
    {
        const std::string token = cookie(req, COOKIE);
        return with_db(m_o.conninfo, [&](pg::Connection& c) { return owner_session_valid(c, token); });
    }

    void login(const httplib::Request& req, httplib::Response& res)
    {
        const std::string& address = req.remote_addr;
        // While a wait runs the password is not even checked.
        if (const int left = std::max(m_by_address.wait_left(address), m_by_account.wait_left(OWNER_ACCOUNT));
            left > 0) {
            // The longer of the two waits decides: 0 s for the address and 12 s for the account
            // give 12 s. The attempt is answered without being recorded.
            res.set_header("Retry-After", std::to_string(left));
            return send_html(res, 429,
                             owner_page::login_html("Trop de tentatives : réessayez dans " + std::to_string(left) +
                                                    " s."));
        }
        const std::string password = trimmed(form_field(req.body, "password"));
        const auto token =
            with_db(m_o.conninfo, [&](pg::Connection& c) { return owner_login(c, password, m_o.session_seconds); });
        // Success and failure are both reported, to both throttles, before the answer is chosen.
        m_by_address.record(address, token.has_value());
        m_by_account.record(OWNER_ACCOUNT, token.has_value());
        if (!token)
            return send_html(res, 401, owner_page::login_html("Mot de passe invalide."));
        // Max-Age matches the expiry stored with the session. HttpOnly hides the cookie from page
        // scripts, and Path=/owner covers the pages and the summary API. Secure is added under TLS
        // only, since over plain HTTP it could keep the browser from storing or returning the
        // cookie.
        res.set_header("Set-Cookie", std::string(COOKIE) + "=" + *token + "; Max-Age=" +
                                         std::to_string(m_o.session_seconds) + "; Path=/owner; HttpOnly; SameSite=Lax" +
                                         (m_tls ? "; Secure" : ""));
        security_headers(res);
        redirect(res, "/owner/");
    }

    void logout(const httplib::Request& req, httplib::Response& res)
    {
        const std::string token = cookie(req, COOKIE);
        // The session row goes first, so a copy of the token stops working too, not just this
        // browser's cookie.
        if (!token.empty())
            with_db(m_o.conninfo, [&](pg::Connection& c) {
                owner_logout(c, token);
                return 0;
            });
        // Name and path must be those used at sign-in, or the browser would keep the old cookie;
        // Max-Age=0 removes it.
        res.set_header("Set-Cookie", std::string(COOKIE) + "=; Max-Age=0; Path=/owner; HttpOnly; SameSite=Lax");
        redirect(res, "/owner/login");
    }

    void summary(const httplib::Request& req, httplib::Response& res)
    {
        // A JSON 401 and not a redirect as on the page: the caller is the page's script, which
        // expects data.
        if (!signed_in(req))
            return send_detail(res, 401, "Connexion requise.");
        QDate day = dates::local_today();
        if (const auto d = param(req, "date")) {
            day = QDate::fromString(QString::fromStdString(*d), Qt::ISODate);
            // Exactly ten characters and a real date: 2024-02-30 is refused, and so is an empty
            // value.
            if (d->size() != 10 || !day.isValid())
                throw Refused(400, "Paramètre « date » invalide (AAAA-MM-JJ attendu).");
        }
        // The limits are UTC texts of local midnights, the end being excluded. For 2024-03-15 they
        // are the starts of March 15, March 16 and March 1, so the month runs up to the end of the
        // chosen day.
        const std::string start = dates::utc_day_start(day).toStdString();
        const std::string end = dates::utc_day_start(day.addDays(1)).toStdString();
        const std::string month = dates::utc_day_start(QDate(day.year(), day.month(), 1)).toStdString();
        const json out =
            with_db(m_o.conninfo, [&](pg::Connection& c) { return owner_summary(c, start, end, month); });
        security_headers(res);
        send_json(res, 200, out);
    }

    ServeOptions m_o;
    LoginThrottle m_by_address{FREE_FAILURES_PER_ADDRESS};
    LoginThrottle m_by_account{FREE_FAILURES_PER_ACCOUNT};
    bool m_tls;
};

} // namespace

// Returns 2 for a wrong pair of options, 1 when the certificate, the database or the port fails or
// serving ends badly, and 0 after a normal stop.
int serve(const ServeOptions& o)
{
    std::unique_ptr<httplib::Server> server;
    std::function<void()> widen;
    if (!o.cert.empty() || !o.key.empty()) {
        if (o.cert.empty() || o.key.empty()) {
            std::cerr << "apothix-hq: --cert et --key vont ensemble.\n";
            return 2;
        }
        auto tls = std::make_unique<Listener<httplib::SSLServer>>(o.cert.c_str(), o.key.c_str());
        if (!tls->is_valid()) {
            std::cerr << "apothix-hq: certificat ou clé illisible.\n";
            return 1;
        }
        // The listener's type is lost once it is held as a plain Server, so the call is kept here.
        // Moving the unique_ptr does not move the object, so the pointer stays good.
        widen = [p = tls.get()] { p->widen_backlog(); };
        server = std::move(tls);
    } else {
        auto plain = std::make_unique<Listener<httplib::Server>>();
        widen = [p = plain.get()] { p->widen_backlog(); };
        server = std::move(plain);
    }
    // The schema must be there before the first branch knocks.
    try {
        pg::Connection c(o.conninfo);
        const pg::Result r = c.exec("SELECT version FROM hq_schema");
        // A schema table without its row counts as not initialised, and takes the same way out as
        // a missing table.
        if (r.rows() == 0)
            throw pg::Error("schéma absent", "42P01");
    } catch (const pg::Error& e) {
        std::cerr << "apothix-hq: base HQ non initialisée ou injoignable (apothix-hq init --db ...) : "
                  << std::string(e.what()).substr(0, std::string(e.what()).find('\n')) << "\n";
        return 1;
    }

    Routes routes(o);
    routes.install(*server);
    const int threads = std::max(2, o.threads);
    // The server takes ownership of the pool. A thread stays with its connection while that is
    // kept alive, so the 5 s keep-alive below gives idle threads back soon.
    server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    server->set_payload_max_length(MAX_BODY);
    server->set_read_timeout(30);
    server->set_write_timeout(30);
    server->set_keep_alive_timeout(5);

    int port = o.port;
    if (port == 0) {
        port = server->bind_to_any_port(o.host);
        if (port <= 0) {
            std::cerr << "apothix-hq: impossible d'écouter sur " << o.host << "\n";
            return 1;
        }
    } else if (!server->bind_to_port(o.host, port)) {
        std::cerr << "apothix-hq: impossible d'écouter sur " << o.host << ":" << port << "\n";
        return 1;
    }

    widen();

    // SIGINT/SIGTERM end the serving loop; the signals are taken by one thread only.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before any thread starts, because new threads inherit the mask: no worker can then
    // be interrupted by these signals, and sigwait() receives them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&set, &sig);
        server->stop();
    });

    // Printed after binding, with the port really obtained when 0 was asked; endl flushes it for a
    // program reading the output.
    std::cout << "apothix-hq: écoute sur " << (o.cert.empty() ? "http" : "https") << "://" << o.host << ":" << port
              << std::endl;
    const bool ok = server->listen_after_bind();
    if (waiter.joinable()) {
        // If serving ended without a signal, the waiter is still in sigwait(); this wakes it so
        // that join() returns.
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
    }
    return ok ? 0 : 1;
}

} // namespace hq
