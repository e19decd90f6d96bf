/*
 * Sends the input as raw bytes over a loopback TCP connection to a live server that is built on
 * the first call and kept for the whole process, so whatever state one input leaves behind is
 * still there for the next. An empty answer passes, and one that has bytes must start like HTTP. A
 * plain request then follows on new connections until the server proves it still answers. Last,
 * the same bytes read as UTF-8 go through the page escaping function directly, with no server
 * involved.
 */
#include "fuzz/targets.h"

#include "database/database.h"
#include "services/mobile_pages.h"
#include "services/mobile_server.h"

#include <QDir>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <exception>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace fuzz {

namespace {

// One mobile server on a free port over a small database, for the whole run.
struct Server {
    // Declared before server so that it is destroyed after it: the database file must outlive the
    // server that has it open.
    QTemporaryDir dir;
    std::unique_ptr<MobileServer> server;

    Server()
    {
        const QString path = QDir(dir.path()).filePath(QStringLiteral("mobile.db"));
        {
            // The rows are written through a Database of their own, closed and destroyed before
            // the server is given the path. Their names carry markup, quotes and an ampersand, so
            // a page showing them has something to escape.
            Database db(path);
            db.execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, date_expiration) VALUES "
                                      "('<b>Doliprane</b> & \"co\"', 2, 10, '2026-01-01')"));
            db.execute(QStringLiteral("INSERT INTO dettes (nom, prenom, montant_total, montant_restant) VALUES "
                                      "('O''Brien', '<script>', 100, 50)"));
            db.close_all_connections();
        }
        MobileServer::Limits limits;
        limits.read_timeout_ms = 500;
        limits.request_deadline_ms = 1000;
        limits.keep_alive_timeout_ms = 100;
        limits.free_login_failures = 1 << 30; // no slowing down of the fuzzer's wrong passwords
        server = std::make_unique<MobileServer>(path, 0, QStringLiteral("fuzz-password-1"), limits);
        server->start();
    }
};

// Sends the bytes as they stand, half-closes, and reads the answer.
QByteArray exchange(int port, const QByteArray& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return {};
    // Two seconds is longer than the server's request deadline of 1000 ms, so a stalled request is
    // normally ended by the server and not by this client.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        qsizetype sent = 0;
        while (sent < request.size()) {
            // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection the
            // server has already closed into an error return; without it SIGPIPE would kill the
            // whole run.
            const ssize_t n = ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        ::shutdown(fd, SHUT_WR);
        char buf[4096];
        // Ends on the server's close (0), on an error or timeout (-1), or once 1 MiB is held. The
        // size is tested before the append, so the answer can pass 1 MiB by less than one buffer.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0 && answer.size() < (1 << 20);)
            answer.append(buf, int(n));
    }
    ::close(fd);
    return answer;
}

} // namespace

QString check_mobile_request(const QByteArray& input)
{
    static Server s;
    try {
        const QByteArray answer = exchange(s.server->port(), input);
        if (!answer.isEmpty() && !answer.startsWith("HTTP/1."))
            return QStringLiteral("an answer that is not HTTP: ") + QString::fromLatin1(answer.left(40).toHex());
        // Whatever came before, the next phone is served, once the connections it held have
        // reached their deadline at the latest.
        bool served = false;
        // The pauses alone add up to 8 x 250 ms = 2 s, twice the request deadline.
        for (int attempt = 0; attempt < 8 && !served; ++attempt) {
            served = exchange(s.server->port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                         .startsWith("HTTP/1.1 ");
            if (!served)
                ::usleep(250000);
        }
        if (!served)
            return QStringLiteral("the server stopped answering");
        // Data shown in a page cannot open a tag or an attribute.
        const QString escaped = mobile_pages::escape(QString::fromUtf8(input));
        // The ampersand is not looked for, because character references themselves begin with it.
        for (const QChar c : {QLatin1Char('<'), QLatin1Char('>'), QLatin1Char('"'), QLatin1Char('\'')})
            if (escaped.contains(c))
                return QStringLiteral("escaped text keeps %1").arg(c);
    } catch (const std::exception& e) {
        return QStringLiteral("unexpected exception: ") + QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace fuzz

APOTHIX_FUZZ_ENTRY(fuzz::check_mobile_request)
