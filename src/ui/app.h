#pragma once

#include "ui/main_window.h"

#include <memory>

class Database;
class QApplication;

/// The program's entry steps, callable from tests.
namespace entry {

/// Application name, the "Fusion" style and the "Segoe UI" 14-point font.
void prepare_application(QApplication& app);
/// Opens the program's database; on failure shows a French message (before any window) and returns null.
std::unique_ptr<Database> open_database(const QString& path = QString());
/// First start: with no account at all, asks for the "admin" password (twice, 8 characters at least)
/// and creates it; returns false when the administrator gave up. With accounts but no active
/// administrator, says how to get one back and returns true.
bool ensure_administrator(Database& db);
/// Sign-in dialog, then a main window, again after each logout. Returns the exit status (0).
int sign_in_loop(Database& db, const PageBuilder& builder = {});
/// A restore that a crash interrupted: says so and offers to finish or undo it (through the prompter).
/// Returns false when the user chose neither (the program then ends, nothing touched).
bool recover_interrupted_restore(const QString& path = QString());
/// Data and backups folders made owner-only, stale partial copies removed.
void tidy_data_folders();
/// Database, stored language, first start, then the sign-in loop; returns the exit status.
/// Holds the database's shared in-use lock meanwhile, and starts the program again at the end
/// when a restart was requested.
int run();

/// Asks the program to start again (after a restore): the main windows close, the sign-in
/// loop ends, and run() starts a new process once everything is closed.
void request_restart();
/// True once request_restart() was called.
bool restart_requested();
/// Forgets a requested restart (tests).
void forget_restart_request();

} // namespace entry
