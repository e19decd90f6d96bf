#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

class Database;

/// The third-party claim lists ("bordereau"): validated sales of the third-party types over a
/// period, as semicolon-separated UTF-8 files that a spreadsheet opens directly. One record per
/// sale (summary) or per sold line (detail). Times in the files are the pharmacy's local times.
namespace chifa_export {

struct SummaryResult {
    int rows = 0;      // sales written
    double total = 0;  // sum of their totals
    double chifa = 0;  // sum of their third-party parts
};

struct DetailResult {
    int rows = 0;          // lines written
    double total_lines = 0; // sum of the line amounts
};

/// Told the local days done and the days of the whole period as an export goes; returning false
/// stops the export ("Export annulé.", nothing written).
using Progress = std::function<bool(int days_done, int days_total)>;

/// "<data>/exports/bordereau_chifa_<kind>_<from>_au_<to>.csv", the folder created when missing.
/// `kind` is "summary" or "detail", the dates YYYY-MM-DD. Throws AppError for another kind, a
/// malformed date, or a folder that cannot be created.
QString default_out_path(const QString& kind, const QString& date_from, const QString& date_to);

/// Writes the summary list of the period (dates YYYY-MM-DD, both included) to `out_path`,
/// replacing it; the file appears complete or not at all. Throws AppError for a bad period or
/// a file that cannot be written, DbError on a database failure (nothing is written then).
/// The period is read a month at a time, so a long period never holds all its rows at once.
SummaryResult export_summary_csv(Database& db,
                                 const QString& date_from,
                                 const QString& date_to,
                                 const QString& out_path,
                                 const Progress& progress = {});

/// Writes the detail list (one record per sale line); same rules as export_summary_csv.
DetailResult export_detail_csv(Database& db,
                               const QString& date_from,
                               const QString& date_to,
                               const QString& out_path,
                               const Progress& progress = {});

/// One text field as written: an apostrophe before a leading = + - @ tab or carriage return (so a
/// spreadsheet never runs it as a formula), then enclosed in double quotes when it holds ";", a
/// double quote, CR or LF, inner quotes doubled.
QString text_field(const QString& text);
/// An amount with two decimals and a decimal comma, without grouping: 1234.5 → "1234,50".
QString amount_field(double amount);

} // namespace chifa_export
