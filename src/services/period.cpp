/*
 * Checks a pair of chosen days and turns it into the half-open range of stored times that filters
 * compare with. The text form of make() checks only the spelling, then hands order and length to
 * the date form.
 */
#include "services/period.h"

#include "core/dates.h"
#include "core/errors.h"

namespace period {

QString Period::utc_from() const
{
    return dates::utc_day_start(from);
}

QString Period::utc_until() const
{
    // The start of the day after keeps the last day whole.
    return dates::utc_day_start(to.addDays(1));
}

Period make(const QDate& from, const QDate& to)
{
    if (!from.isValid() || !to.isValid())
        throw AppError(QStringLiteral("Date invalide : choisissez une date de début et une date de fin."));
    if (from > to)
        throw AppError(QStringLiteral("La date de début doit être antérieure à la date de fin."));
    // From 2020-01-01, 2024-12-31 passes and 2025-01-01 is refused.
    if (to >= from.addYears(MAX_YEARS))
        throw AppError(QStringLiteral("La période ne peut pas dépasser %1 ans : choisissez des dates plus proches.")
                           .arg(MAX_YEARS));
    return {from, to};
}

Period make(const QString& from_iso, const QString& to_iso)
{
    for (const QString& t : {from_iso, to_iso})
        if (!dates::is_iso_date(t))
            throw AppError(QStringLiteral("Date invalide : « %1 » (format attendu AAAA-MM-JJ).").arg(t));
    return make(QDate::fromString(from_iso, Qt::ISODate), QDate::fromString(to_iso, Qt::ISODate));
}

} // namespace period
