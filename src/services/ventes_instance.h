#pragma once

#include "services/followup.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

class Database;

/// Sales recorded "En instance": stock already out, payment waiting for the patient's card.
namespace ventes_instance {

inline const QString EN_INSTANCE = QStringLiteral("En instance");
inline const QString ANNULEE = QStringLiteral("Annulée");

/// Settlement modes in the dialog's order; the label is stored as the payment mode.
enum class Mode { Carte = 0, Mixte = 1, Especes = 2 };
const QStringList& mode_labels();

/// Pending sales whose client name or id contains the trimmed `search` (all when blank), newest
/// first: `id`, `date_vente`, `patient` (null without an existing client), `type_vente`, `total`,
/// `lignes` (number of lines), `vendeur` (null when the seller is gone).
QList<QVariantMap> list_pending(Database& db, const QString& search = QString());

/// One pending sale (`id`, `total`, `type_vente`, `mode_paiement`), or an empty map when it is gone
/// or no longer pending.
QVariantMap read_pending(Database& db, qint64 vente_id);

/// Sale type a settlement gives: "Chiffa" with a card part alone, "Mixte" with both, else "Comptoir".
QString settled_type(double cash, double chifa);

struct Settlement {
    QString type_vente;
    QString mode_paiement;
    double cash = 0;
    double chifa = 0;
};

/// Settles a pending sale: status "Validée", the amounts, the mode label and the new type, journalled,
/// in one transaction whose first statement changes only a row still pending. The card part must be
/// 0 in mode Especes, the cash part 0 in mode Carte. Throws followup::RefusedError for an amount out of
/// range, an amount short of the total by more than 0.01 ("Montant insuffisant"), or a sale another
/// workstation settled or cancelled meanwhile; nothing is written then.
Settlement settle(Database& db, const QVariant& user_id, qint64 vente_id, Mode mode, double cash, double chifa);

/// Cancels a pending sale: status "Annulée", every line's units back to the newest lot, journalled,
/// in one transaction whose first statement changes only a row still pending. Returns the units
/// given back. Throws followup::RefusedError when the sale is no longer pending (nothing written).
int cancel(Database& db, const QVariant& user_id, qint64 vente_id);

} // namespace ventes_instance
