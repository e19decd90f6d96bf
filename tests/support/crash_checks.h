#pragma once

#include <QByteArrayList>
#include <QHash>
#include <QString>
#include <QStringList>

class Database;

/// The starting database of the crash tests and the checks run on what a crash leaves.
namespace crashcheck {

inline constexpr int PRODUCTS = 12;
inline constexpr int UNITS_PER_PRODUCT = 400;

/// What the journal held before the child's first write.
struct Baseline {
    int units_per_product = UNITS_PER_PRODUCT;
    QHash<QString, int> journal;
    int clients = 0;
    QHash<QString, int> uncaptured; // rows the schema wrote before capture began
};

/// Loyalty on, one client, one supplier, PRODUCTS products of `units` units each in four lots.
Baseline prepare(Database& db, int units = UNITS_PER_PRODUCT);

/// Every invariant the child's writes keep, read on a read-only connection of the file (SQLite's
/// integrity check and the program's own check are admin_check's): whole sales, debts, invoices and prescriptions,
/// each product's count against its start and its movements, lots against counts, one journal row
/// and the outbox rows of each write, loyalty balances. Empty when everything holds.
QStringList problems(const QString& db_path, const Baseline& base);

/// The child's acknowledgement lines ("A <kind> <id> [<value>]") whose write the file does not show.
QStringList lost_acknowledgements(const QString& db_path, const QByteArrayList& output);

/// `apothix-admin check` on the base directory: empty when it passed, else its output.
QString admin_check(const QString& home);

/// Appends "name|number" to the file named by APOTHIX_RELIABILITY_REPORT, when set.
void report(const QString& name, qint64 number);

/// An integer from the environment, or `fallback`.
int env_int(const char* name, int fallback);

} // namespace crashcheck
