/*
 * Reads the activity log for administrators, one page at a time, and counts matches up to a cap.
 * fetch_page() and count_capped() both check the reader's role, validate the filter and then
 * append the same where_clause(), so the list and its count follow the same conditions. Validation
 * has to come first because where_clause() uses the dates unchecked. A page continues from the
 * timestamp and id of the last entry seen rather than from an offset.
 */
#include "services/activity.h"

#include "core/dates.h"
#include "core/errors.h"
#include "database/database.h"
#include "services/roles.h"

namespace activity {
namespace {

/// WHERE clause and its parameters; the range is on the indexed `timestamp`.
QString where_clause(const Filter& f, QVariantList& params)
{
    // The upper bound is exclusive: a last day of 10 March becomes "before the start of 11 March",
    // which keeps that whole day. Values must be appended to params in the order of their
    // placeholders.
    QString sql = QStringLiteral(" WHERE a.timestamp >= ? AND a.timestamp < ?");
    params << dates::utc_day_start(f.from) << dates::utc_day_start(f.to.addDays(1));
    if (f.user_id > 0) {
        sql += QStringLiteral(" AND a.user_id = ?");
        params << f.user_id;
    }
    const QString text = f.text.trimmed();
    if (!text.isEmpty()) {
        // A null `details` never satisfies LIKE, so such a row matches through `action` alone.
        sql += QStringLiteral(" AND (a.action LIKE ? OR a.details LIKE ?)");
        const QString pattern = QLatin1Char('%') + text + QLatin1Char('%');
        params << pattern << pattern;
    }
    return sql;
}

} // namespace

void validate(const Filter& f)
{
    if (!f.from.isValid() || !f.to.isValid())
        throw AppError(QStringLiteral("Choisissez une date de début et une date de fin."));
    if (f.from > f.to)
        throw AppError(QStringLiteral("La date de début (%1) est après la date de fin (%2).")
                           .arg(f.from.toString(QStringLiteral("dd/MM/yyyy")), f.to.toString(QStringLiteral("dd/MM/yyyy"))));
    // Exactly 20 years passes: from 01/01/2004, an end of 01/01/2024 is accepted and 02/01/2024 is
    // refused.
    if (f.from.addYears(20) < f.to)
        throw AppError(QStringLiteral("La période ne peut pas dépasser 20 ans."));
    if (f.text.trimmed().size() > MAX_SEARCH_LENGTH)
        throw AppError(QStringLiteral("Le texte recherché ne peut pas dépasser %1 caractères.").arg(MAX_SEARCH_LENGTH));
}

QList<Entry> fetch_page(Database& db,
                        const QVariant& reader_id,
                        const Filter& filter,
                        const std::optional<Cursor>& after,
                        int limit)
{
    roles::require_admin(db, reader_id);
    validate(filter);
    QVariantList params;
    // The left join keeps entries with no matching user; their name comes back null and is shown
    // as a dash.
    QString sql = QStringLiteral("SELECT a.id, u.full_name, a.action, a.details, a.timestamp FROM activity_log a "
                                 "LEFT JOIN users u ON u.id = a.user_id") +
                  where_clause(filter, params);
    if (after) {
        // Entries sharing a timestamp are split by id: after (10:00:00, 57) comes (10:00:00, 56),
        // then earlier times. This must mirror the ORDER BY below, or pages would skip or repeat
        // entries.
        sql += QStringLiteral(" AND (a.timestamp < ? OR (a.timestamp = ? AND a.id < ?))");
        params << after->timestamp << after->timestamp << after->id;
    }
    sql += QStringLiteral(" ORDER BY a.timestamp DESC, a.id DESC LIMIT ?");
    // SQLite reads a negative LIMIT as no limit, so 0 or -1 is raised to 1.
    params << qMax(1, limit);
    QList<Entry> out;
    for (const Row& r : db.fetchall(sql, params)) {
        Entry e;
        e.id = r[0].toLongLong();
        e.user = r[1].isNull() ? QStringLiteral("—") : r[1].toString();
        e.action = r[2].toString();
        e.details = r[3].isNull() || r[3].toString().isEmpty() ? QStringLiteral("—") : r[3].toString();
        e.timestamp = r[4].toString().left(19);
        out.append(e);
    }
    return out;
}

int count_capped(Database& db, const QVariant& reader_id, const Filter& filter)
{
    roles::require_admin(db, reader_id);
    validate(filter);
    QVariantList params;
    // The inner LIMIT stops the scan at 10001 rows, so that result means "more than 10000". The
    // alias `a` is needed by where_clause().
    const QString sql = QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM activity_log a") +
                        where_clause(filter, params) + QStringLiteral(" LIMIT ?)");
    params << COUNT_CAP + 1;
    return db.scalar(sql, params).toInt();
}

QList<UserChoice> users(Database& db)
{
    QList<UserChoice> out;
    for (const Row& r : db.fetchall(QStringLiteral("SELECT id, full_name FROM users ORDER BY full_name, id")))
        out.append({r[0].toLongLong(), r[1].toString()});
    return out;
}

} // namespace activity
