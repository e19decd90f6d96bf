#pragma once

#include "services/period.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

class Database;
class SettingsManager;

/// Figures of the statistics page over a period of local days. Every figure counts validated
/// sales only ("Validée": validated and settled sales, debt deposits, and refunds, which subtract);
/// pending and cancelled sales are left out.
namespace stats {

struct BestSeller {
    QString nom;
    qint64 quantite = 0;
    double ca = 0;
};

struct UserFigures {
    QString full_name;
    qint64 ventes = 0;
    double total = 0;
    double profit = 0;
};

struct Summary {
    qint64 count = 0;
    double total = 0;
    double profit = 0;
    /// Profit over turnover in percent, 0 when the turnover is 0.
    double margin() const { return total != 0 ? profit / total * 100 : 0.0; }
};

/// The pharmacy as a whole, regardless of period.
struct Pharmacy {
    qint64 products = 0;     // catalogue rows
    qint64 low_stock = 0;    // stock below 10, products at 0 or below included
    qint64 out_of_stock = 0; // stock exactly 0
    double stock_value = 0;  // sum of stock x purchase price
    qint64 clients = 0;
    double open_debts = 0; // remaining amounts of debts "En cours"
};

/// Fixed stock limit of the report (not the low-stock setting).
inline constexpr int REPORT_LOW_STOCK = 10;

/// Sale lines of the period grouped by product name, largest quantity first, at most `limit`.
QList<BestSeller> best_sellers(Database& db, const period::Period& p, int limit = 15);
struct PeriodSales {
    Summary summary;
    QList<UserFigures> users;
};
/// The period's summary, and its sales per seller's full name, largest total first (sales without
/// a known user count in the summary only).
PeriodSales sales(Database& db, const period::Period& p);
/// Best sellers and sales of one period, read together.
struct Figures {
    QList<BestSeller> best;
    PeriodSales sales;
};
/// Called after each part of a long period with the days read so far; false stops the reading.
using Progress = std::function<bool(int days_done, int days_total)>;
/// Local days read by one part of `figures`.
inline constexpr int PART_DAYS = 31;
/// best_sellers and sales of the period, read part by part (PART_DAYS days at a time) so that a
/// long period reports progress and can stop; std::nullopt when `progress` stopped it.
std::optional<Figures> figures(Database& db, const period::Period& p, const Progress& progress = {},
                               int limit = 15);
/// Number of the period's sales and the sums of their totals and profits.
Summary summary(Database& db, const period::Period& p);
Pharmacy pharmacy(Database& db);

/// The summary as the page shows it (rich text).
QString summary_html(const Summary& s, const period::Period& p);
/// The whole-pharmacy report, line by line, under the pharmacy's name.
QString report_text(const QString& pharmacy_name, const Summary& s, const Pharmacy& ph, const period::Period& p);

} // namespace stats
