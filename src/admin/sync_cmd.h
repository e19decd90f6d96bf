#pragma once

#include <QStringList>

namespace admin {

/// `set-hq --url <https address>`: stores the headquarters address of this branch and the
/// token read from the first line of standard input, protected as the settings page stores
/// it. An empty address (--url "") unlinks the branch. Returns the exit status.
int run_set_hq(const QStringList& args);

/// `sync [--ping | --push | --pull]`: one synchronisation with headquarters (push then pull
/// by default) with the program's configuration; prints the statistics and exits 1 with the
/// error text on failure, also when another synchronisation runs on the same database.
int run_sync(const QStringList& args);

/// `sync --full` (in run_sync) sends every shared row first, resumably. `prune-outbox [--days N]
/// [--keep N]`: removes outbox rows headquarters accepted more than N days ago (setting
/// `sync_outbox_retention_days`, 30); a standalone installation keeps only its newest N rows
/// (`sync_outbox_standalone_max`, 10000). Pending rows of a linked branch are never removed.
int run_prune_outbox(const QStringList& args);

} // namespace admin
