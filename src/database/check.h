#pragma once

#include <QStringList>

class Database;

namespace dbcheck {

struct Report {
    QStringList problems;  // each one line; any problem makes the check fail
    QStringList warnings;  // each one line; reported but not failing
    bool ok() const { return problems.isEmpty(); }
};

/// SQLite integrity and foreign-key checks plus the stock and sale invariants: no negative quantity
/// in a product or a lot, no sale without lines (debt deposits excepted). Products whose lots hold
/// more units than their on-hand count are warnings.
Report run(Database& db);

/// The sales-without-lines part of run(), on its own: reads the debts once and matches each
/// deposit to them in memory, so the cost stays linear in sales plus debts.
void check_sales_without_lines(Database& db, Report& r);

}  // namespace dbcheck
