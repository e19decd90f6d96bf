#pragma once

#include "services/followup.h"

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

class Database;

/// CHIFA claim rejections recorded against third-party sales and followed to recovery or loss.
namespace rejets {

inline const QString EN_ATTENTE = QStringLiteral("En attente");
inline const QString RE_DEPOSE = QStringLiteral("Re-déposé");
inline const QString RECOUVRE = QStringLiteral("Recouvré");
inline const QString PERDU = QStringLiteral("Perdu");
inline constexpr int SALES_LIMIT = 60;

/// The four statuses in display order.
const QStringList& statuts();
/// Palette key of a status (empty for an unknown one).
QString statut_color(const QString& statut);
/// The suggested reasons, in order.
const QStringList& motifs();
/// Sale types paid in part by a third party, the ones a rejection can concern.
const QStringList& eligible_types();

/// Rejections whose sale id, reason or client name contains the trimmed `search`, of status `filter`
/// (all for an empty filter or "Tous"), newest rejection date first then highest id: `id`,
/// `date_rejet`, `vente_id`, `patient` (null when the sale or its client is gone), `montant_rejete`,
/// `motif`, `statut`, `date_traitement`.
QList<QVariantMap> list_rejets(Database& db, const QString& search = QString(), const QString& filter = QString());

/// One listed rejection, read without a record per row (the list holds every rejection).
struct RejetRow {
    qint64 id = 0;
    QString date_rejet;
    qint64 vente_id = 0;
    QString patient; // empty when the sale or its client is gone
    double montant_rejete = 0;
    QString motif;
    QString statut;
    QString date_traitement; // empty while not handled
};
/// The same rows as list_rejets, as compact records.
QList<RejetRow> list_rejet_rows(Database& db, const QString& search = QString(), const QString& filter = QString());

/// Totals over listed rejections: pending = "En attente" and "Re-déposé", lost = "Perdu".
struct Totals {
    int n = 0;
    double pending = 0;
    double lost = 0;
};
Totals totals(const QList<QVariantMap>& rows);
Totals totals(const QList<RejetRow>& rows);

/// Validated third-party sales whose id, client name (any case) or date YYYY-MM-DD contains the
/// trimmed text, newest first, at most `limit`: `id`, `date_vente`, `total`, `montant_carte_sante`,
/// `type_vente`, `patient` (null when missing).
QList<QVariantMap> eligible_sales(Database& db, const QString& text = QString(), int limit = SALES_LIMIT);

/// One sale as the dialog shows it (same keys), or an empty map when it is gone.
QVariantMap read_sale(Database& db, qint64 vente_id);
/// One stored rejection, or an empty map.
QVariantMap read_rejet(Database& db, qint64 rejet_id);

struct RejetInput {
    qint64 id = 0; // 0 for a new rejection
    qint64 vente_id = 0;
    double montant = 0;
    QString motif;
    QDate date_rejet;
    QString statut = EN_ATTENTE;
    QString remarques;
};

/// Records a new rejection or updates a stored one, and journals it, in one transaction; the handling
/// date becomes today's local date unless the status is "En attente" (then none). Returns the id.
/// Throws followup::RefusedError for no sale ("Vente requise"), an amount not above 0 or out of range
/// ("Montant"), an unknown status or date, a sale that is not a validated third-party one (new
/// rejections), or a rejection that is gone; nothing is written then.
qint64 save_rejet(Database& db, const QVariant& user_id, const RejetInput& input);

/// Sets a handled status ("Recouvré", "Re-déposé" or "Perdu") with today's local date as the handling
/// date, and journals it, in one transaction. Throws followup::RefusedError for another status or a
/// rejection that is gone.
void set_statut(Database& db, const QVariant& user_id, qint64 rejet_id, const QString& statut);

} // namespace rejets
