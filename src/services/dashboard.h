#pragma once

#include <QDate>
#include <QList>
#include <QPair>
#include <QString>

class Database;

/// The figures of the dashboard, computed from the database without writing. Every sales figure
/// counts validated sales only ("Validée": validated and settled sales, debt deposits, and refunds,
/// which subtract); the recent-sales list shows every status. Days are the pharmacy's local days.
namespace dashboard {

struct Debtor {
    QString nom;
    QString prenom;
    double restant = 0;
    QString depuis; // first ten characters of date_dette
};

struct NamedValue {
    QString nom;
    QString value; // date or quantity as text
};

struct PeriodFigures {
    double turnover = 0;
    double profit = 0;
    qint64 count = 0;
    double basket() const { return count > 0 ? turnover / count : 0.0; }
};

struct HeatCell {
    int weekday = 0; // 0 = Monday
    int hour = 0;
    double value = 0;
};

struct RecentSale {
    QString heure; // local HH:MM, "—" when absent
    double total = 0;
    QString type;
    QString mode;
    double profit = 0;
    QString vendeur; // "—" when unknown
    QString statut;
};

/// Everything but the all-time sums and the top ten, the two figures that read far more rows
/// (see all_time and top_ten).
struct Figures {
    double day_total = 0;
    double day_profit = 0;
    qint64 day_count = 0;
    qint64 in_stock = 0;
    qint64 low_stock = 0;
    qint64 clients = 0;

    double debts_total = 0;
    qint64 debts_count = 0;
    QList<Debtor> debtors; // the ten largest remaining amounts

    double rejets_total = 0;
    qint64 rejets_count = 0;

    QList<NamedValue> expiring; // at most 8, earliest first
    QList<NamedValue> low;      // at most 8, lowest first
    QList<NamedValue> visits;   // at most 5, earliest first

    QList<QPair<QString, double>> week;  // 7 days to today, oldest first, labelled by short weekday
    QList<double> month;                 // 30 daily sums to today, oldest first
    QList<QPair<QString, double>> mix;   // today's validated sales per sale type
    PeriodFigures current;               // today-29 … today
    PeriodFigures previous;              // today-59 … today-30
    QList<HeatCell> heat;                // current period by weekday and hour

    QList<RecentSale> recent; // today's 15 latest sales, any status
};

struct AllTime {
    double turnover = 0; // sum of totals of every validated sale ever recorded
    double chifa = 0;    // sum of their third-party parts
};

/// The figures for the local day `today`, the low-stock `threshold` and the alert window of `days`.
/// Throws DbError on a database failure.
Figures compute(Database& db, const QDate& today, int threshold, int days);

/// The all-time sums (a full read of the sales; the page runs it off the interface thread).
AllTime all_time(Database& db);
/// The ten medicines with the largest line amounts over today-29 … today, largest first
/// (the page runs it off the interface thread).
QList<QPair<QString, double>> top_ten(Database& db, const QDate& today);

/// Colour key of a sale type in the mix chart.
QString type_color_key(const QString& type_code);

} // namespace dashboard
