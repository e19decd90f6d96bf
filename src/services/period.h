#pragma once

#include <QDate>
#include <QString>
#include <QVariantList>

/// A period of whole local days chosen by the user, both ends included, for the figures and the
/// claim lists. Stored sale times are UTC; the period's bounds are converted once, so a filter
/// stays a range on the indexed `date_vente`.
namespace period {

/// Longest period the statistics and claim lists accept.
inline constexpr int MAX_YEARS = 5;

struct Period {
    QDate from;
    QDate to;
    /// Stored-time bounds [utc_from, utc_until) of the local days from … to.
    QString utc_from() const;
    QString utc_until() const;
    /// The two bounds as SQL parameters, in that order.
    QVariantList bounds() const { return {utc_from(), utc_until()}; }
    QString from_iso() const { return from.toString(Qt::ISODate); }
    QString to_iso() const { return to.toString(Qt::ISODate); }
};

/// Checks a period: two real dates, the start not after the end, at most MAX_YEARS long.
/// Throws AppError with a French message otherwise.
Period make(const QDate& from, const QDate& to);
/// The same from YYYY-MM-DD texts; a malformed text is refused with a French message.
Period make(const QString& from_iso, const QString& to_iso);

} // namespace period
