#pragma once

#include <QString>

class Database;

/// How long the outbox keeps what it captured, and the full push that lets a pharmacy join a
/// chain without its whole history: rows headquarters accepted are removed after a set age,
/// a standalone installation keeps only the newest rows, and nothing headquarters has not
/// accepted is ever removed from a linked branch.
namespace outbox_retention {

/// `app_settings` keys and their defaults.
inline constexpr char RETENTION_DAYS_SETTING[] = "sync_outbox_retention_days";
inline constexpr int DEFAULT_RETENTION_DAYS = 30;
inline constexpr char STANDALONE_MAX_SETTING[] = "sync_outbox_standalone_max";
inline constexpr qint64 DEFAULT_STANDALONE_MAX = 10000;

struct FullPushStats {
    qint64 sent = 0;       ///< rows headquarters accepted in this run
    int rounds = 0;
    bool complete = false; ///< every shared row is at headquarters
    qint64 superseded = 0; ///< pending outbox rows from before the full push, now marked sent
};

/// Sends every row of the shared tables to headquarters as "I" changes, table after table in
/// batches, and resumes where an interrupted run stopped (progress in `sync_state`). Once every
/// table went through, the outbox rows that were pending when the first run began are marked
/// sent: headquarters then holds the state they describe. Throws SyncError on a network or HTTP
/// failure (what was accepted stays counted) or when another synchronisation runs.
FullPushStats full_push(Database& db,
                        const QString& hq_url,
                        const QString& token,
                        qint64 pharmacy_id,
                        int batch_size = 200,
                        double timeout_seconds = 30.0);

struct PruneStats {
    qint64 sent_removed = 0;       ///< accepted rows older than the retention
    qint64 standalone_removed = 0; ///< oldest rows of a standalone installation beyond its bound
};

/// Removes outbox rows headquarters accepted more than `days` days ago. On a standalone
/// installation (no headquarters address, nothing ever accepted) keeps only the newest
/// `standalone_max` rows and records that linking it later takes a full push.
PruneStats prune(Database& db, int days, qint64 standalone_max);

/// The settings' values (defaults when absent or not numbers).
int retention_days(Database& db);
qint64 standalone_max(Database& db);

/// True when rows were dropped while standalone and no full push has completed since.
bool full_push_needed(Database& db);

} // namespace outbox_retention
