#pragma once

#include "core/errors.h"

#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

class Database;
namespace net {
struct HttpRequest;
struct HttpResponse;
} // namespace net

/// The synchronisation client's one error type; carries a French message and never the token.
class SyncError : public AppError {
public:
    using AppError::AppError;
};

namespace sync_client {

struct PushStats {
    int sent = 0;
    int failed = 0;
    int rounds = 0;
    QVariantMap to_map() const;
};

struct PullStats {
    int applied = 0;
    int ignored = 0;
    int rounds = 0;
    QVariantMap to_map() const;
};

/// Held while one synchronisation runs on a database file: one per file across threads
/// and processes (a lock file beside the database). Throws SyncError when another holds it.
class RunLock {
public:
    explicit RunLock(const QString& db_path);
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

/// "Une synchronisation est déjà en cours…", the message of a refused run.
QString busy_message();

/// Outbox rows not yet accepted by headquarters, counted up to `cap`: the exact number when
/// there are at most `cap`, `cap + 1` when there are more. A branch without headquarters holds
/// millions; this reads at most `cap + 1` entries of the pending index. Throws DbError.
qint64 pending_count_capped(Database& db, qint64 cap);

} // namespace sync_client

/// Ships the captured changes of this branch to headquarters (push) and writes the changes
/// headquarters broadcasts (pull). Synchronous, for worker threads; build one per use.
///
/// Pulled pages are applied in one transaction each (guard row, changes, cursor): other
/// connections never see the guard, so their changes are captured meanwhile, and a failed
/// page leaves nothing behind. "I"/"U" are upserts on `id` of the payload's columns, so a
/// product's lots and promotions survive an update of the product.
class SyncClient {
public:
    /// Throws SyncError "Aucune URL HQ configurée." / "Aucun jeton d'authentification
    /// configuré." for empty values, and for an address that is not https (loopback http
    /// excepted) or a token with control characters.
    SyncClient(Database& db, QString hq_url, QString token, qint64 pharmacy_id = 1, double timeout_seconds = 10.0);
    ~SyncClient();

    const QString& hq_url() const { return m_url; }

    /// Carries a request to headquarters and brings the answer back; throws net::HttpError.
    using Transport = std::function<net::HttpResponse(const net::HttpRequest&)>;
    /// Replaces the HTTP client (benchmarks measure the client's own work with one in memory).
    void set_transport(Transport transport);

    /// GET /v1/ping: headquarters' answer. Throws SyncError.
    QVariantMap ping();

    /// Sends pending outbox rows, oldest first, in batches; a failed batch records its
    /// error on its rows and stops. Throws SyncError only when another run holds the lock.
    sync_client::PushStats push_pending(int batch_size = 200);

    /// Fetches and applies pages until headquarters has no more. Throws SyncError (network,
    /// protocol, a page that does not advance the cursor, a change the database refuses);
    /// pages applied before the failure stay applied with their cursor.
    sync_client::PullStats pull_remote(int batch_size = 500);

    /// Number of outbox rows not yet accepted by headquarters.
    qint64 pending_count();
    /// The `last_error` of the newest pending row that has one.
    std::optional<QString> last_error();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
    Database& m_db;
    QString m_url;
};
