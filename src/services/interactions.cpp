#include "services/interactions.h"

#include "database/database.h"

#include <QSet>
#include <algorithm>
#include <utility>

namespace interactions {

int severity_rank(const QString& severity)
{
    return SEVERITY_RANK.value(severity, 0);
}

QString severity_color(const QString& severity, const QHash<QString, QString>& palette)
{
    const auto pick = [&](const char* key, const char* fallback) {
        const QString c = palette.value(QString::fromLatin1(key));
        return c.isEmpty() ? QString::fromLatin1(fallback) : c;
    };
    if (severity == SEVERITIES.at(0))
        return pick("teal", "#16a085");
    if (severity == SEVERITIES.at(2))
        return pick("danger", "#e74c3c");
    if (severity == SEVERITIES.at(3))
        return QStringLiteral("#7d0a0a");
    return pick("warning", "#e67e22");
}

DuplicateRuleError::DuplicateRuleError(qint64 existing_id)
    : AppError(QStringLiteral("Une interaction existe déjà pour ces deux médicaments (#") +
               QString::number(existing_id) + QStringLiteral(").")),
      m_existing(existing_id)
{
}

QList<QVariantMap> check_pair(Database& db, qint64 med_a_id, qint64 med_b_id)
{
    QList<QVariantMap> hits;
    if (med_a_id == med_b_id)
        return hits;
    const auto [a, b] = std::minmax(med_a_id, med_b_id);
    const Rows rows = db.fetchall(
        QStringLiteral("SELECT i.id, i.severity, i.description, i.med_a_id AS a_id, ma.nom AS a_nom, "
                       "i.med_b_id AS b_id, mb.nom AS b_nom FROM interactions i "
                       "JOIN medicaments ma ON ma.id = i.med_a_id JOIN medicaments mb ON mb.id = i.med_b_id "
                       "WHERE (i.med_a_id = ? AND i.med_b_id = ?) OR (i.med_a_id = ? AND i.med_b_id = ?) "
                       "ORDER BY i.id"),
        {a, b, b, a});
    hits.reserve(rows.size());
    for (const Row& r : rows)
        hits.append(r.toMap());
    return hits;
}

QList<QVariantMap> check_new_addition(Database& db, qint64 new_med_id, const QList<qint64>& existing_med_ids)
{
    QList<QVariantMap> hits;
    QSet<qint64> seen;
    for (const qint64 other : existing_med_ids) {
        if (other == new_med_id || seen.contains(other))
            continue;
        seen.insert(other);
        hits.append(check_pair(db, new_med_id, other));
    }
    std::stable_sort(hits.begin(), hits.end(), [](const QVariantMap& x, const QVariantMap& y) {
        return severity_rank(x.value(QStringLiteral("severity")).toString()) >
               severity_rank(y.value(QStringLiteral("severity")).toString());
    });
    return hits;
}

namespace {

// Checks shared by add and update; returns the pair in stored order.
std::pair<qint64, qint64>
checked_pair(Database& db, qint64 med_a_id, qint64 med_b_id, const QString& severity, qint64 own_id)
{
    if (med_a_id == med_b_id)
        throw AppError(QStringLiteral("Les deux médicaments doivent être différents."));
    if (!SEVERITY_RANK.contains(severity))
        throw AppError(QStringLiteral("Sévérité inconnue : « ") + severity + QStringLiteral(" »."));
    const auto [a, b] = std::minmax(med_a_id, med_b_id);
    // The unique index covers one order only; a row stored reversed by another writer counts too.
    const QVariant existing = db.scalar(QStringLiteral("SELECT id FROM interactions WHERE id <> ? AND "
                                                       "((med_a_id = ? AND med_b_id = ?) OR "
                                                       "(med_a_id = ? AND med_b_id = ?)) LIMIT 1"),
                                        {own_id, a, b, b, a});
    if (!existing.isNull())
        throw DuplicateRuleError(existing.toLongLong());
    return {a, b};
}

QVariant description_value(const QString& description)
{
    const QString d = description.trimmed();
    return d.isEmpty() ? QVariant() : QVariant(d);
}

} // namespace

qint64 add_rule(Database& db, qint64 med_a_id, qint64 med_b_id, const QString& severity, const QString& description)
{
    Transaction tx(db);
    const auto [a, b] = checked_pair(db, med_a_id, med_b_id, severity, 0);
    const ExecResult r =
        db.execute(QStringLiteral("INSERT INTO interactions (med_a_id, med_b_id, severity, description) "
                                  "VALUES (?, ?, ?, ?)"),
                   {a, b, severity, description_value(description)});
    tx.commit();
    return r.lastrowid;
}

void update_rule(
    Database& db, qint64 rule_id, qint64 med_a_id, qint64 med_b_id, const QString& severity, const QString& description)
{
    Transaction tx(db);
    const auto [a, b] = checked_pair(db, med_a_id, med_b_id, severity, rule_id);
    db.execute(QStringLiteral("UPDATE interactions SET med_a_id = ?, med_b_id = ?, severity = ?, description = ? "
                              "WHERE id = ?"),
               {a, b, severity, description_value(description), rule_id});
    tx.commit();
}

} // namespace interactions
