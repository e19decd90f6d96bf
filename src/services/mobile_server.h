#pragma once

#include "core/errors.h"

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <memory>

/// The mobile server could not start (port in use or refused, no permission). Keeps its French
/// pattern and values apart, so that the page can show the message in its own language.
class MobileServerError : public AppError {
public:
    MobileServerError(const QString& pattern, const QStringList& values)
        : AppError(fill(pattern, values)), m_pattern(pattern), m_values(values)
    {
    }
    const QString& pattern() const { return m_pattern; }
    /// The message with `translated_pattern` (the pattern's translation) in place of the French one.
    QString message_with(const QString& translated_pattern) const { return fill(translated_pattern, m_values); }

private:
    static QString fill(QString pattern, const QStringList& values)
    {
        for (const QString& v : values)
            pattern = pattern.arg(v);
        return pattern;
    }
    QString m_pattern;
    QStringList m_values;
};

/// The read-only dashboard served over HTTP to phones on the local network: a login form
/// behind one shared access password, then the figures, stock and debts pages.
///
/// Every request runs on a bounded pool of worker threads; each data call opens its own
/// read-only SQLite connection, so the counter's writes never wait on a phone. Requests from
/// addresses outside loopback and the private ranges are dropped; request headers over 8 KiB
/// (431) and bodies over 4 KiB (413) are refused; each connection has read and write time-outs
/// and an overall deadline; failed logins are slowed per address. A page is built again only
/// when the database changed (another connection committed) or the day did; until then phones
/// reloading it get the page as last built.
class MobileServer {
public:
    struct Limits {
        int max_header_bytes = 8192;
        int max_body_bytes = 4096;
        int read_timeout_ms = 5000;
        int write_timeout_ms = 5000;
        int request_deadline_ms = 10000; ///< whole request, headers and body
        int keep_alive_requests = 50;
        int keep_alive_timeout_ms = 2000;
        int workers = 8;
        int queued_connections = 64; ///< accepted connections waiting for a worker
        int free_login_failures = 3; ///< failures per address before the delays start
    };

    /// `port` 0 takes a free port (tests). Makes the session token; opens nothing.
    explicit MobileServer(const QString& db_path, int port = 8080, const QString& password = QString());
    MobileServer(const QString& db_path, int port, const QString& password, const Limits& limits);
    ~MobileServer();
    MobileServer(const MobileServer&) = delete;
    MobileServer& operator=(const MobileServer&) = delete;

    /// Listens on 0.0.0.0 at the port and serves on a thread of its own; nothing when running.
    /// Throws MobileServerError with a French message (port below 1024, in use, refused).
    void start();
    /// Stops serving, closes the socket and every open connection; nothing when stopped.
    void stop();
    bool is_running() const;
    /// The listening port (the one chosen when constructed with 0, once started).
    int port() const;
    /// The 32-character session token phones carry in the `ax_tok` cookie.
    QString session_token() const;

    /// `today_total`, `today_profit`, `today_count`, `stock_n`, `low_stock_n`, `dettes_total`,
    /// `rejets_total` (today = the pharmacy's local date). Throws DbError.
    QVariantMap kpis() const;
    /// Records `nom`, `quantite`, lowest first.
    QVariantList top_low_stock(int limit = 10) const;
    /// Records `nom`, `date_expiration`, `quantite`, expiring within 90 days (or past), earliest first.
    QVariantList top_expiring(int limit = 10) const;
    /// Records `nom`, `prenom`, `montant_restant`, `date_dette`, largest first.
    QVariantList top_debtors(int limit = 10) const;

    /// True for loopback, private (RFC 1918, link-local, IPv6 unique-local) addresses.
    static bool peer_allowed(const QString& address);
    /// Delay before the next login attempt of an address with `failures` failures in a row.
    static int login_delay_seconds(int failures, int free_failures);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

/// The one mobile server of the running program (started from the settings page).
namespace mobile_server {
/// The running server, or nullptr.
MobileServer* current();
/// Takes ownership of a started server (stopping any previous one).
void set_current(std::unique_ptr<MobileServer> server);
/// Stops and forgets the current server.
void stop_current();

/// The address phones reach this computer at: the one the default route leaves by (a datagram
/// socket connected to a public address; nothing is sent), or "127.0.0.1" when there is none.
QString guess_lan_address();
/// Every private IPv4 address of this computer's interfaces that are up, the guessed one first;
/// "127.0.0.1" alone when there is none.
QStringList lan_addresses();
} // namespace mobile_server
