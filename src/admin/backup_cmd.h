#pragma once

#include <QStringList>

namespace admin {

/// `backup --cloud` uploads an encrypted backup with the stored passphrase; `backup --file PATH`
/// writes the same encrypted blob to a file (a USB stick). Returns the exit status.
int run_backup(const QStringList& args);

/// `restore --file PATH` or `restore --cloud ID`: reads the passphrase from the first line of
/// standard input and puts the backup in place of the database; refused while the program runs
/// on that database. Returns the exit status.
int run_restore(const QStringList& args);

} // namespace admin
