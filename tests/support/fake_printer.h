#pragma once

#include <QByteArray>
#include <atomic>
#include <mutex>
#include <thread>

namespace testsupport {

/// A network receipt printer on 127.0.0.1 (ephemeral port): accepts one connection and keeps
/// every byte received until the peer closes.
class FakeNetworkPrinter {
public:
    FakeNetworkPrinter();
    ~FakeNetworkPrinter();
    FakeNetworkPrinter(const FakeNetworkPrinter&) = delete;
    FakeNetworkPrinter& operator=(const FakeNetworkPrinter&) = delete;

    quint16 port() const { return m_port; }
    /// Waits (up to `timeout_ms`) for the peer to close, then gives what it sent.
    QByteArray received(int timeout_ms = 5000);
    /// True once a complete connection (accepted and closed by the peer) was seen.
    bool finished() const { return m_finished; }

private:
    void run();

    int m_listen_fd = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    QByteArray m_data;
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_stop{false};
};

/// A port on 127.0.0.1 that nothing listens on (bound once, then closed).
quint16 closed_local_port();

} // namespace testsupport
