#pragma once

#include "core/errors.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

class Database;

/// The pharmacy's drug–drug interaction rules. A rule concerns an unordered pair of medicaments and
/// is stored with the smaller id as A; lookups match both orders.
namespace interactions {

/// Severities from least to worst.
inline const QStringList SEVERITIES = {
    QStringLiteral("Mineure"),
    QStringLiteral("Modérée"),
    QStringLiteral("Sévère"),
    QStringLiteral("Contre-indiquée"),
};
/// Rank of each severity (its index in SEVERITIES).
inline const QHash<QString, int> SEVERITY_RANK = {
    {QStringLiteral("Mineure"), 0},
    {QStringLiteral("Modérée"), 1},
    {QStringLiteral("Sévère"), 2},
    {QStringLiteral("Contre-indiquée"), 3},
};

/// Rank of a severity text; an unknown text ranks 0.
int severity_rank(const QString& severity);

/// Display colour of a severity from a palette (key → colour), each key falling back to its usual
/// value; an unknown severity is coloured like "Modérée".
QString severity_color(const QString& severity, const QHash<QString, QString>& palette);

/// Raised when a rule already exists for the pair, in either order.
class DuplicateRuleError : public AppError {
public:
    explicit DuplicateRuleError(qint64 existing_id);
    qint64 existing_id() const noexcept { return m_existing; }

private:
    qint64 m_existing;
};

/// Rules linking the two medicaments (none when the ids are equal), each hit: `id`, `severity`,
/// `description`, `a_id`, `a_nom`, `b_id`, `b_nom`. Rules whose medicament row is gone are left out.
QList<QVariantMap> check_pair(Database& db, qint64 med_a_id, qint64 med_b_id);

/// Hits between a medicament about to enter the cart and those already in it: each distinct other id
/// looked up once, worst severity first, equal ranks in the order of `existing_med_ids`.
QList<QVariantMap> check_new_addition(Database& db, qint64 new_med_id, const QList<qint64>& existing_med_ids);

/// Stores a new rule for the pair (smaller id as A; description trimmed, NULL when empty) and returns
/// its id. Throws roles::AccessDeniedError unless `user_id` is an active administrator, AppError for
/// equal ids or an unknown severity, DuplicateRuleError when the pair already has a rule in either
/// order, DbError when the database refuses the write.
qint64 add_rule(Database& db,
                const QVariant& user_id,
                qint64 med_a_id,
                qint64 med_b_id,
                const QString& severity,
                const QString& description);

/// Rewrites a stored rule, with the same checks as add_rule (the rule itself is not a duplicate).
void update_rule(Database& db,
                 const QVariant& user_id,
                 qint64 rule_id,
                 qint64 med_a_id,
                 qint64 med_b_id,
                 const QString& severity,
                 const QString& description);

} // namespace interactions
