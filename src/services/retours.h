#pragma once

#include "services/followup.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class Database;

/// Refunds: a new "Retour" sale row with negative amounts that points back to the refunded sale,
/// its negative lines, and the units given back to stock.
namespace retours {

inline constexpr int LIST_LIMIT = 100;

/// The newest validated sales that are not refunds, at most `limit`, whose id or client name contains
/// the trimmed `search`: `id`, `date_vente`, `patient` (null when missing), `type_vente`, `total`,
/// `statut`, `vendeur` (null when missing), `nb_retours` (refund rows already made).
QList<QVariantMap> list_refundable(Database& db, const QString& search = QString(), int limit = LIST_LIMIT);

/// The sale with its client's name (`patient`), or an empty map when it is gone.
QVariantMap read_sale(Database& db, qint64 vente_id);

/// One line of a sale with what is left to refund.
struct SaleLine {
    qint64 line_id = 0; // details_vente.id
    qint64 medicament_id = 0;
    QString nom; // empty when the product is gone
    int vendu = 0;
    int deja = 0;  // already refunded
    int reste = 0; // max(0, vendu - deja)
    double prix_unitaire = 0;
    double sous_total = 0;
};

/// The sale's lines in line order. Refunded units are counted per product and handed to its lines in
/// order, each taking up to what it sold, so two lines of one product never refund more than both sold.
QList<SaleLine> sale_lines(Database& db, qint64 vente_id);

/// Units to refund on one line.
struct RefundRequest {
    qint64 line_id = 0;
    int quantite = 0;
};

struct RefundResult {
    qint64 retour_id = 0;
    double montant = 0;
    int lignes = 0;
    int unites = 0;
};

/// Records a refund of the requested lines (quantities above 0) in one transaction that re-reads the
/// refundable quantities inside it: the refund row tagged with the refunding user's open shift, its
/// lines, the units back to stock and the journal. Throws followup::RefusedError when nothing is
/// asked ("Rien à rembourser"), a line is not the sale's, a quantity is above what is left (another
/// workstation may have refunded it), or the sale can no longer be refunded; nothing is written then.
RefundResult refund(Database& db,
                    const QVariant& user_id,
                    qint64 vente_id,
                    const QList<RefundRequest>& lines,
                    const QString& motif = QString());

} // namespace retours
