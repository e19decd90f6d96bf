/*
 * Turns instants into calendar days using a fixed offset from UTC, so the time zone of the
 * computer plays no part. The current day is worked out as a Julian day number from plain
 * integers, unless an override shared by all threads is set. The date and text forms of today both
 * start from that number and therefore agree.
 */
#include "core/dates.h"

#include <QDateTime>
#include <QTimeZone>
#include <atomic>

namespace dates {
namespace {

// Julian day of the override, 0 for none. Read on every price lookup, hence no lock.
std::atomic<qint64> g_override_jd{0};

constexpr qint64 MS_PER_DAY = 86400000;
constexpr qint64 UNIX_EPOCH_JD = 2440588; // 1970-01-01

qint64 local_jd_now()
{
    const qint64 override_jd = g_override_jd.load(std::memory_order_relaxed);
    if (override_jd != 0)
        return override_jd;
    const qint64 local_ms = QDateTime::currentMSecsSinceEpoch() + qint64(PHARMACY_UTC_OFFSET_SECONDS) * 1000;
    // Division rounds toward zero, so times before 1970 are shifted to round down: -1 ms gives -1,
    // the day before the epoch, instead of 0.
    return UNIX_EPOCH_JD + (local_ms >= 0 ? local_ms / MS_PER_DAY : (local_ms - MS_PER_DAY + 1) / MS_PER_DAY);
}

} // namespace

QDate local_date(const QDateTime& instant)
{
    return instant.toTimeZone(QTimeZone(PHARMACY_UTC_OFFSET_SECONDS)).date();
}

QDate local_today()
{
    return QDate::fromJulianDay(local_jd_now());
}

QString local_today_iso()
{
    // The text changes once a day; each thread keeps the last one it made.
    thread_local qint64 cached_jd = 0;
    thread_local QString cached_text;
    const qint64 jd = local_jd_now();
    // The cache is keyed by day number, so midnight or a changed override refreshes the text at
    // the next call.
    if (jd != cached_jd) {
        cached_text = QDate::fromJulianDay(jd).toString(Qt::ISODate);
        cached_jd = jd;
    }
    return cached_text;
}

void set_local_today_override(const QDate& day)
{
    g_override_jd.store(day.isValid() ? day.toJulianDay() : 0, std::memory_order_relaxed);
}

QString utc_day_start(const QDate& day)
{
    // Local midnight falls on the previous UTC day: 2024-03-10 gives "2024-03-09 23:00:00".
    const QDateTime local(day, QTime(0, 0), QTimeZone(PHARMACY_UTC_OFFSET_SECONDS));
    return local.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString sql_local_modifier()
{
    return QStringLiteral("+%1 seconds").arg(PHARMACY_UTC_OFFSET_SECONDS);
}

bool is_iso_date(const QString& text)
{
    if (text.size() != 10 || text.at(4) != u'-' || text.at(7) != u'-')
        return false;
    // The shape test alone would accept "2024-02-30"; parsing refuses days the calendar does not
    // have.
    return QDate::fromString(text, QStringLiteral("yyyy-MM-dd")).isValid();
}

} // namespace dates
