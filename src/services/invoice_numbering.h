#pragma once

#include <QString>
#include <optional>

class Database;

/// Sequential invoice numbers built from the pattern kept in `app_settings`
/// (`invoice_number_prefix`, `invoice_number_format`, `invoice_number_next`, `invoice_number_last_year`).
namespace invoice_numbering {

inline const QString DEFAULT_PREFIX = QStringLiteral("FAC");
inline const QString DEFAULT_FORMAT = QStringLiteral("{prefix}/{year}/{seq:04d}");

/// The number the next call of next_number would give now (local calendar year); writes nothing.
/// Throws DbError when the settings cannot be read.
QString peek_next(Database& db);
/// Same, for a given calendar year.
QString peek_next(Database& db, int year);

/// Hands out the next number and advances the counter (local calendar year). Reading and advancing
/// happen in one write transaction, under a process-wide lock, so no two callers (threads of this
/// process or other processes on the same file) ever get the same sequence value. Throws DbError,
/// and AppError (nothing written) once the counter stands at the largest 64-bit number.
QString next_number(Database& db);
/// Same, for a given calendar year.
QString next_number(Database& db, int year);

/// Expands a pattern with the placeholders {prefix}, {year} and {seq}. A placeholder may carry a
/// format: [[fill]align][sign][0][width][type], align one of "<", ">", "^", "=" (numbers only),
/// sign "+", "-" or " " (numbers only), type "d" for the numbers or "s" for the prefix. Doubled
/// braces are literal braces. Returns nothing when the pattern cannot be expanded.
std::optional<QString> expand_pattern(const QString& pattern, const QString& prefix, qint64 year, qint64 seq);

/// The form used when the pattern cannot be expanded: prefix/year/sequence on four digits.
QString fallback_number(const QString& prefix, qint64 year, qint64 seq);

} // namespace invoice_numbering
