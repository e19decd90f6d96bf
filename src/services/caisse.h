#pragma once

#include "services/followup.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

class Database;

/// Cash shifts: a cashier's working period at the drawer.
namespace caisse {

inline const QString OUVERT = QStringLiteral("Ouvert");
inline const QString FERME = QStringLiteral("Fermé");
inline const QString RETOUR = QStringLiteral("Retour");

/// The user's open shift (`statut` "Ouvert"; the highest id when several are open) as a whole
/// `caisse_shifts` row, or nothing. A plain look-up: writes nothing.
std::optional<QVariantMap> current_shift(Database& db, const QVariant& user_id);

/// Validated rows of one sale type in a shift.
struct TypeFigure {
    QString type;
    int n = 0;
    double total = 0;
};

/// A shift's figures. Counted sales are its validated rows other than refunds; the cash part of a
/// sale is the amount tendered less the change handed back, the change being
/// max(0, montant_paye + montant_carte_sante - total).
struct ShiftSummary {
    QVariantMap shift; // the `caisse_shifts` row
    int nb_ventes = 0;
    double ca_brut = 0;  // sum of the counted sales' totals
    double ca_cash = 0;  // sum of their cash parts
    double rendu = 0;    // change handed back on them
    double ca_chifa = 0; // sum of their third-party parts
    double remises = 0;
    double retours = 0; // sum of the refund rows' amounts paid (0 or negative)
    double expected_cash = 0; // opening_cash + ca_cash + retours
    QList<TypeFigure> by_type; // every validated row, refunds included, by type, largest sum first
    /// The record with the keys above (`by_type` as a list of {type, n, total}).
    QVariantMap to_map() const;
};

/// Opens a shift with its float and an optional remark, journals it, in one transaction that looks
/// for an open shift of the user inside it. Returns the new id. Throws followup::RefusedError for an
/// unknown or inactive user, a float outside 0..9999999, or "Shift #{id} déjà ouvert pour cet utilisateur.".
qint64 open_shift(Database& db, const QVariant& user_id, double opening_cash = 0, const QString& remarques = QString());

/// The figures of a shift, open or closed (the X report); reads only. Throws followup::RefusedError
/// "Shift #{id} introuvable.".
ShiftSummary shift_summary(Database& db, qint64 shift_id);

/// Closes an open shift with the counted cash: stores the expected cash, the difference and the
/// remark (a blank remark keeps the opening one), journals it, in one transaction that re-reads the
/// status inside it. Only the shift's cashier or an administrator may close it. Returns the final
/// figures. Throws followup::RefusedError ("Shift #{id} déjà fermé.", "Shift #{id} introuvable.",
/// an amount outside 0..9999999, a user who may not close it); nothing is written then.
ShiftSummary close_shift(Database& db,
                         const QVariant& user_id,
                         qint64 shift_id,
                         double counted_cash,
                         const QString& remarques = QString());

} // namespace caisse
