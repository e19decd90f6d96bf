/*
 * Finds the interaction rules that link medicaments and lets an administrator add or change them.
 * Lookups match a pair whichever way round it is stored, while writes put the smaller id first. A
 * cart check gathers its hits in one query and then orders them in memory by severity and cart
 * position. Adding and updating share the same checks, run inside the transaction that writes the
 * rule, so a refusal throws before the commit.
 */
#include "services/interactions.h"

#include "database/database.h"
#include "services/roles.h"

#include <QHash>
#include <algorithm>
#include <tuple>
#include <utility>

namespace interactions {

int severity_rank(const QString& severity)
{
    // A severity missing from the table ranks 0 instead of failing, so a rule stored with an
    // unknown text is still returned by the cart check.
    return SEVERITY_RANK.value(severity, 0);
}

QString severity_color(const QString& severity, const QHash<QString, QString>& palette)
{
    // A key that is absent from the palette or holds an empty string gives the built-in colour.
    const auto pick = [&](const char* key, const char* fallback) {
        const QString c = palette.value(QString::fromLatin1(key));
        return c.isEmpty() ? QString::fromLatin1(fallback) : c;
    };
    if (severity == SEVERITIES.at(0))
        return pick("teal", "#16a085");
    if (severity == SEVERITIES.at(2))
        return pick("danger", "#e74c3c");
    // This level has a fixed colour and does not consult the palette.
    if (severity == SEVERITIES.at(3))
        return QStringLiteral("#7d0a0a");
    // Reached by the second severity and by any unknown text.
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
    // minmax returns references, so a and b refer to the two parameters and must not outlive them.
    // Ids 7 and 3 give a = 3 and b = 7, bound as 3, 7, 7, 3 to cover both stored orders. A pair
    // stored both ways yields two hits.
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
    // Distinct other ids in cart order; a hit's place is the place of its other medicament.
    QList<qint64> others;
    QHash<qint64, int> position;
    // With new id 9 and cart 5, 9, 5, 2, others becomes 5, 2 and position maps 5 to 0 and 2 to 1.
    for (const qint64 other : existing_med_ids) {
        if (other == new_med_id || position.contains(other))
            continue;
        position.insert(other, int(others.size()));
        others.append(other);
    }
    if (others.isEmpty())
        return {};

    // One statement for the whole cart, with the same matches as one check_pair per other id.
    // Its text depends only on the cart's size; each thread keeps the texts it has built.
    thread_local QHash<qsizetype, QString> texts;
    // The reference points into the hash, so nothing may be inserted there before the query has
    // used it. A size met for the first time gives an empty text, which is then built.
    QString& sql = texts[others.size()];
    if (sql.isEmpty()) {
        QString in_list = QStringLiteral("?");
        for (qsizetype i = 1; i < others.size(); ++i)
            in_list += QStringLiteral(",?");
        sql = QStringLiteral("SELECT i.id, i.severity, i.description, i.med_a_id AS a_id, ma.nom AS a_nom, "
                             "i.med_b_id AS b_id, mb.nom AS b_nom FROM interactions i "
                             "JOIN medicaments ma ON ma.id = i.med_a_id JOIN medicaments mb ON mb.id = i.med_b_id "
                             "WHERE (i.med_a_id = ? AND i.med_b_id IN (") +
              in_list + QStringLiteral(")) OR (i.med_b_id = ? AND i.med_a_id IN (") + in_list + QStringLiteral("))");
    }
    // The values follow the two halves of the WHERE clause: the new id and the others, then the
    // same again. Three other ids make 8 parameters, matching 2 * 3 + 2.
    QVariantList params;
    params.reserve(2 * others.size() + 2);
    for (int side = 0; side < 2; ++side) {
        params.append(new_med_id);
        for (const qint64 other : std::as_const(others))
            params.append(other);
    }

    struct Hit {
        int rank;
        int place;
        qint64 id;
        QVariantMap record;
    };
    QList<Hit> hits;
    for (const Row& r : db.fetchall(sql, params)) {
        const qint64 a = r.value(3).toLongLong();
        // Columns 3 and 5 are a_id and b_id, so reordering the SELECT list would break this.
        // Whichever side is not the new medicament gives the hit its cart place.
        const qint64 other = a == new_med_id ? r.value(5).toLongLong() : a;
        hits.append({severity_rank(r.value(1).toString()), position.value(other), r.value(0).toLongLong(), r.toMap()});
    }
    // Worst first; equal ranks in cart order, and within one pair by rule id.
    std::sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) {
        // Only the ranks are swapped between x and y, which makes them descend while place and id
        // ascend. A rank 3 hit at place 1 comes before a rank 2 hit at place 0.
        return std::tie(y.rank, x.place, x.id) < std::tie(x.rank, y.place, y.id);
    });
    QList<QVariantMap> out;
    out.reserve(hits.size());
    for (Hit& h : hits)
        out.append(std::move(h.record));
    return out;
}

namespace {

// Checks shared by add and update; returns the pair in stored order.
std::pair<qint64, qint64>
checked_pair(Database& db, qint64 med_a_id, qint64 med_b_id, const QString& severity, qint64 own_id)
{
    if (med_a_id == med_b_id)
        throw AppError(QStringLiteral("Les deux médicaments doivent être différents."));
    // Refusing unknown texts here keeps them from being stored by either caller, where they would
    // rank 0.
    if (!SEVERITY_RANK.contains(severity))
        throw AppError(QStringLiteral("Sévérité inconnue : « ") + severity + QStringLiteral(" »."));
    const auto [a, b] = std::minmax(med_a_id, med_b_id);
    // The unique index covers one order only; a row stored reversed by another writer counts too.
    const QVariant existing = db.scalar(QStringLiteral("SELECT id FROM interactions WHERE id <> ? AND "
                                                       "((med_a_id = ? AND med_b_id = ?) OR "
                                                       "(med_a_id = ? AND med_b_id = ?)) LIMIT 1"),
                                        {own_id, a, b, b, a});
    // add_rule passes 0 as own_id and update_rule the edited rule's id, so changing only the
    // severity of rule 12 does not report rule 12 as its own duplicate.
    if (!existing.isNull())
        throw DuplicateRuleError(existing.toLongLong());
    return {a, b};
}

QVariant description_value(const QString& description)
{
    // A blank description is stored as NULL, not as an empty string.
    const QString d = description.trimmed();
    return d.isEmpty() ? QVariant() : QVariant(d);
}

} // namespace

qint64 add_rule(Database& db,
                const QVariant& user_id,
                qint64 med_a_id,
                qint64 med_b_id,
                const QString& severity,
                const QString& description)
{
    // The transaction opens before the role and duplicate checks so that they and the insert form
    // one unit.
    Transaction tx(db);
    roles::require_admin(db, user_id);
    const auto [a, b] = checked_pair(db, med_a_id, med_b_id, severity, 0);
    const ExecResult r =
        db.execute(QStringLiteral("INSERT INTO interactions (med_a_id, med_b_id, severity, description) "
                                  "VALUES (?, ?, ?, ?)"),
                   {a, b, severity, description_value(description)});
    tx.commit();
    return r.lastrowid;
}

void update_rule(Database& db,
                 const QVariant& user_id,
                 qint64 rule_id,
                 qint64 med_a_id,
                 qint64 med_b_id,
                 const QString& severity,
                 const QString& description)
{
    Transaction tx(db);
    roles::require_admin(db, user_id);
    // Passing rule_id leaves this rule out of the duplicate search, while moving it onto a pair
    // that another rule holds still throws.
    const auto [a, b] = checked_pair(db, med_a_id, med_b_id, severity, rule_id);
    db.execute(QStringLiteral("UPDATE interactions SET med_a_id = ?, med_b_id = ?, severity = ?, description = ? "
                              "WHERE id = ?"),
               {a, b, severity, description_value(description), rule_id});
    tx.commit();
}

} // namespace interactions
