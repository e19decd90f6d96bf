#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

/// Calendar dates as the pharmacy sees them. Stored timestamps stay UTC; "today" for business
/// rules (promotions in force, expiry alerts, daily figures) is the pharmacy's local date.
namespace dates {

/// The pharmacy's offset from UTC: Algeria keeps UTC+1 all year.
inline constexpr int PHARMACY_UTC_OFFSET_SECONDS = 3600;

/// The pharmacy's local date at an instant.
QDate local_date(const QDateTime& instant);

/// Today's local date at the pharmacy (the override when one is set).
QDate local_today();
/// local_today() as YYYY-MM-DD, the form dates are stored in.
QString local_today_iso();

/// Makes local_today() return `day` until cleared with an invalid date (tests).
void set_local_today_override(const QDate& day);

/// The stored UTC time text ("YYYY-MM-DD HH:MM:SS") at which the pharmacy's local day `day` begins;
/// a local day D is the half-open range [utc_day_start(D), utc_day_start(D + 1)) of stored times.
QString utc_day_start(const QDate& day);
/// SQLite date modifier that turns a stored UTC time into the pharmacy's local time ("+3600 seconds"),
/// for date(), datetime() and strftime() over stored columns.
QString sql_local_modifier();

/// True when `text` is a real calendar date written YYYY-MM-DD.
bool is_iso_date(const QString& text);

} // namespace dates
