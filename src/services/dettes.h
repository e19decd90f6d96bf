#pragma once

#include "core/errors.h"
#include "database/database.h"
#include "services/sales.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>
#include <utility>

/// Customer debts: a cart taken on credit with an optional deposit, then paid off.
namespace dettes {

inline const QString EN_COURS = QStringLiteral("En cours");
inline const QString SOLDEE = QStringLiteral("Soldée");

/// A refused debt operation; nothing has been written. `title()` is the message box title and
/// `critical()` tells a failure (stock) from a refused input.
class DetteError : public AppError {
public:
    DetteError(QString title, QString message, bool critical = false)
        : AppError(std::move(message)), m_title(std::move(title)), m_critical(critical)
    {
    }
    const QString& title() const noexcept { return m_title; }
    bool critical() const noexcept { return m_critical; }

private:
    QString m_title;
    bool m_critical;
};

/// The debtor and the deposit as typed in the dialog.
struct DetteInput {
    QString nom;
    QString prenom;
    QString telephone;
    QString carte_identite;
    double acompte = 0;
    QString remarques;
};

struct DetteCreated {
    qint64 dette_id = 0;
    qint64 vente_id = 0; // the deposit sale, 0 without a deposit
    double total = 0;
    double acompte = 0;
    double restant = 0;
};

/// Sum of the lines' sub-totals, to the centime.
double basket_total(const QList<sales::CartLine>& lines);

/// The basket as stored in `details_panier`: [{"nom", "qte", "prix"}...], non-ASCII as is.
QString basket_json(const QList<sales::CartLine>& lines);

struct BasketItem {
    QString nom;
    int qte = 0;
    double prix = 0;
};
/// The stored basket, or nothing when the text is missing or not a JSON array.
std::optional<QList<BasketItem>> parse_basket(const QString& text);

/// Takes the basket out of stock (earliest expiry first), records the deposit as a sale when above
/// 0, records the debt and journals it, in one transaction. Throws DetteError for missing names, a
/// deposit covering the total, or a line short of stock ("Stock insuffisant: {nom}", critical).
DetteCreated
create_dette(Database& db, const QVariant& user_id, const QList<sales::CartLine>& lines, const DetteInput& input);

struct PaymentResult {
    double montant = 0;
    double montant_paye = 0;
    double montant_restant = 0;
    QString statut;
};

/// Records a payment of `montant` (0.01 up to the remaining amount) and updates the debt in one
/// transaction; "Soldée" when less than half a centime remains. Throws DetteError when the debt is
/// gone or already paid off ("Info" / "Cette dette est déjà soldée."), or the amount is out of range.
PaymentResult
pay_dette(Database& db, const QVariant& user_id, qint64 dette_id, double montant, const QString& remarques = QString());

/// Pays the stored remaining amount.
PaymentResult
settle_dette(Database& db, const QVariant& user_id, qint64 dette_id, const QString& remarques = QString());

/// Deletes the debt and its payments and journals it, in one transaction. Returns false when the debt
/// was already gone.
bool delete_dette(Database& db, const QVariant& user_id, qint64 dette_id);

/// Debts whose name, first name, phone or identity card contains `search` (when not blank), of the
/// given status (unless "Toutes"), newest first. Columns: id, nom, prenom, telephone, carte_identite,
/// montant_total, montant_paye, montant_restant, statut, date_dette.
Rows list_dettes(Database& db, const QString& search, const QString& filter);
/// The statement list_dettes() runs, with its parameters (pages that read it row by row).
std::pair<QString, QVariantList> list_statement(const QString& search, const QString& filter);

/// One debt with its payments, newest first (`date_paiement`, `montant`, `full_name`).
struct DetteDetails {
    QVariantMap dette;
    std::optional<QList<BasketItem>> produits;
    QList<QVariantMap> paiements;
};
std::optional<DetteDetails> dette_details(Database& db, qint64 dette_id);

} // namespace dettes
