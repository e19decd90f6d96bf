/*
 * Plays a raw TCP printer for tests by collecting the bytes of a single connection on a loopback
 * port. The constructor binds, listens and starts a thread in run(), which appends what it reads
 * to a buffer guarded by a mutex. received() polls an atomic flag that run() sets when reading
 * ends, then copies the buffer.
 */
#include "support/fake_printer.h"

#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {
namespace {

int bind_loopback(quint16& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        qFatal("fake printer: bind failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

} // namespace

FakeNetworkPrinter::FakeNetworkPrinter()
{
    m_listen_fd = bind_loopback(m_port);
    if (::listen(m_listen_fd, 4) != 0)
        qFatal("fake printer: listen failed");
    m_thread = std::thread([this] { run(); });
}

FakeNetworkPrinter::~FakeNetworkPrinter()
{
    m_stop = true;
    // run() polls the listening socket, so the thread must end before that socket is closed.
    m_thread.join();
    ::close(m_listen_fd);
}

void FakeNetworkPrinter::run()
{
    pollfd p{m_listen_fd, POLLIN, 0};
    while (!m_stop) {
        // The 50 ms timeout bounds how long an idle thread takes to notice m_stop.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept(m_listen_fd, nullptr, nullptr);
        if (fd < 0)
            continue;
        char buf[4096];
        pollfd c{fd, POLLIN, 0};
        while (!m_stop) {
            if (::poll(&c, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            std::lock_guard lock(m_mutex);
            m_data.append(buf, n);
        }
        ::close(fd);
        // Set after the last append, so a reader that sees it gets the whole buffer.
        m_finished = true;
        return;
    }
}

QByteArray FakeNetworkPrinter::received(int timeout_ms)
{
    QElapsedTimer t;
    t.start();
    while (!m_finished && t.elapsed() < timeout_ms)
        QThread::msleep(5);
    std::lock_guard lock(m_mutex);
    return m_data;
}

quint16 closed_local_port()
{
    quint16 port = 0;
    const int fd = bind_loopback(port);
    ::close(fd);
    return port;
}

} // namespace testsupport
