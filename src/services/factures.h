#pragma once

#include "database/database.h"

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

class SettingsManager;

/// Supplier invoices: the list, one invoice's details, saving (lines become delivery lots) and
/// deleting.
namespace factures {

/// Statuses a typed invoice can be given.
const QStringList& statuts_saisie();
/// The list filter: "Toutes", "En attente", "Payée", "Annulée".
const QStringList& filter_entries();
/// Palette key of a status in the list: warning for "En attente", success for "Payée", danger otherwise.
QString statut_color_key(const QString& statut);

/// `statut` empty or "Toutes" keeps every status; the dates bound `date_facture` (inclusive), an
/// invalid date leaving that side open.
struct ListFilter {
    QString text;
    QString statut;
    QDate from;
    QDate to;
};

/// Invoices newest first (creation time, then id): id, numero_facture, fournisseur, date_facture,
/// montant_total, statut, createur (supplier and creator null when missing). A non-empty trimmed
/// text keeps invoices whose number contains it (a bound LIKE value, wildcards taken literally).
/// Throws DbError.
Rows list(Database& db, const ListFilter& filter);

/// One invoice line. `medicament_id` null: the line names no catalogue product and feeds no lot.
struct Line {
    QVariant medicament_id;
    QString nom;
    int quantite = 1;
    double prix_unitaire = 0;
    QString date_expiration; ///< YYYY-MM-DD
};

inline constexpr int MAX_QUANTITE = 99999;
inline constexpr double MAX_PRIX = 999999.0;

/// What the invoice dialog saves.
struct NewFacture {
    qint64 fournisseur_id = 0;
    /// The number as typed (trimmed here); ignored when `draw_number` is set.
    QString numero;
    /// Take the next number of the numbering service at the moment of saving.
    bool draw_number = false;
    QDate date;
    QString statut = QStringLiteral("En attente");
    QString remarques;
    QList<Line> lines;
};

/// The first French reason these fields cannot be saved, or empty. `expired_ok` allows lines
/// whose expiry is before `today`.
QString validation_error(const NewFacture& f, const QDate& today, bool expired_ok);
/// The lines whose expiry date is before `today`.
QList<Line> expired_lines(const NewFacture& f, const QDate& today);
/// Sum of quantity × unit price over the lines.
double total_of(const QList<Line>& lines);

struct SaveResult {
    qint64 id = 0;
    QString numero;
    double total = 0;
    /// The e-invoice file written after the commit, or empty with `efacture_error` set.
    QString efacture_path;
    QString efacture_error;
};

/// Stores the invoice, its lines and their lots as save() does, without the e-invoice file.
SaveResult store(
    Database& db, const QVariant& user_id, const NewFacture& f, bool expired_ok = false, const QDate& today = QDate());

/// Stores the invoice, its lines and, through stock::receive_lot, one lot per line with a product,
/// all in one transaction, journals ADD_FACTURE, then (after the commit) writes the e-invoice file;
/// a failing export only fills `efacture_error`. A drawn number stays used when it turns out to be
/// taken already; a typed number is never drawn. Throws AppError (validation, supplier or product
/// deleted meanwhile, "Ce numéro de facture existe déjà.") with nothing stored, DbError.
SaveResult save(Database& db,
                const SettingsManager& settings,
                const QVariant& user_id,
                const NewFacture& f,
                bool expired_ok = false,
                const QDate& today = QDate());

/// An invoice with its supplier and lines, for the details view.
struct Details {
    Row header; ///< id, numero_facture, fournisseur, date_facture, montant_total, statut
    Rows lines; ///< nom_medicament, quantite, prix_unitaire, date_expiration, sous_total, in stored order
};
std::optional<Details> details(Database& db, qint64 id);

enum class DeleteOutcome { Deleted, HasLots, Missing };
/// Number of lots that record this invoice as their origin. Throws DbError.
int lot_count(Database& db, qint64 id);
/// Deletes an invoice and its lines and journals DEL_FACTURE, in one transaction. HasLots (nothing
/// written) when its lots fed the stock. Throws DbError.
DeleteOutcome remove(Database& db, const QVariant& user_id, qint64 id);

/// Suppliers by name: id, nom. Throws DbError.
Rows suppliers_by_name(Database& db);
/// The whole catalogue for the line choice, by name: id, nom, prix_achat. Throws DbError.
Rows catalogue(Database& db);
/// The product a scanned or typed text names: the exact barcode, else the first by name whose
/// lower-cased name contains the lower-cased text. id, nom, prix_achat. Throws DbError.
std::optional<Row> find_for_scan(Database& db, const QString& text);

/// True when the pharmacy's NIF and RC are both set.
bool fiscal_identity_complete(const SettingsManager& settings);

} // namespace factures
