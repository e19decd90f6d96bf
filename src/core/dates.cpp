#include "core/dates.h"

#include <QDateTime>
#include <QMutex>
#include <QTimeZone>

namespace dates {
namespace {

QMutex g_mutex;
QDate g_override;

} // namespace

QDate local_date(const QDateTime& instant)
{
    return instant.toTimeZone(QTimeZone(PHARMACY_UTC_OFFSET_SECONDS)).date();
}

QDate local_today()
{
    {
        QMutexLocker lock(&g_mutex);
        if (g_override.isValid())
            return g_override;
    }
    return local_date(QDateTime::currentDateTimeUtc());
}

QString local_today_iso()
{
    return local_today().toString(Qt::ISODate);
}

void set_local_today_override(const QDate& day)
{
    QMutexLocker lock(&g_mutex);
    g_override = day;
}

bool is_iso_date(const QString& text)
{
    if (text.size() != 10 || text.at(4) != u'-' || text.at(7) != u'-')
        return false;
    return QDate::fromString(text, QStringLiteral("yyyy-MM-dd")).isValid();
}

} // namespace dates
