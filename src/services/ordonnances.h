#pragma once

#include "database/database.h"

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

/// Prescriptions: the list, one prescription with its lines, saving and deleting. Dispensing is
/// the point of sale's (services/sales.h applies a recorded sale to the prescription).
namespace ordonnances {

inline const QString EN_ATTENTE = QStringLiteral("En attente");
inline const QString PARTIELLE = QStringLiteral("Partielle");
inline const QString DELIVREE = QStringLiteral("Délivrée");
inline const QString ANNULEE = QStringLiteral("Annulée");
/// The four statuses, in display order.
const QStringList& statuts();
/// Palette key of a status: warning, accent, primary, danger; empty for an unknown status.
QString statut_color_key(const QString& statut);
/// True for "Délivrée" and "Annulée": nothing more can be dispensed.
bool is_closed(const QString& statut);

/// What the list shows. `statut` empty or "Tous" keeps every status; the dates bound
/// `date_prescription` (inclusive); an invalid date leaves that side open.
struct ListFilter {
    QString text;
    QString statut;
    QDate from;
    QDate to;
};

/// Prescriptions with their patient (one without a client row is not listed), newest first
/// (`date_prescription`, then id, descending). Columns: id, date_prescription, patient, medecin,
/// remarques, statut, lignes, prescrite, delivree (sums over the lines, 0 without lines). A
/// non-empty trimmed text keeps rows whose patient, doctor or remarks contain it (always a bound
/// value; `%` and `_` match literally). Throws DbError.
Rows list(Database& db, const ListFilter& filter);

/// One line as the dialog edits it. `id` is the stored line id, null for a line not stored yet.
struct Line {
    QVariant id;
    QVariant medicament_id;
    QString nom;
    QString posologie;
    int prescrite = 1;
    int delivree = 0;
};

/// The header as the dialog edits it.
struct Header {
    qint64 client_id = 0;
    QString medecin;
    QDate date;
    QString statut = EN_ATTENTE;
    QString remarques;
};

struct Ordonnance {
    qint64 id = 0;
    Header header;
    QList<Line> lines;
};

/// A stored prescription with its lines in id order, or nothing. A stored date that cannot be read
/// comes back invalid. Throws DbError.
std::optional<Ordonnance> load(Database& db, qint64 id);

/// Adds a line for a medicament, or grows the prescribed quantity of the line already naming it.
/// Returns true when an existing line grew.
bool add_line(QList<Line>& lines, qint64 medicament_id, const QString& nom, const QString& posologie, int quantite);

/// Largest quantity a line may prescribe.
inline constexpr int MAX_QUANTITE = 9999;

/// Saves a new prescription (no `id`) or a stored one, with its lines, in one transaction, and
/// journals ORDONNANCE_NEW / ORDONNANCE_UPD. For a stored prescription, lines still in the database
/// are updated (never their delivered quantity), other lines inserted with delivered 0, and stored
/// lines left out are deleted — unless one of them has a delivered unit by now, in which case
/// nothing is written. The status is stored as given. Returns the prescription id.
/// Throws AppError with a French message (missing patient, no line, bad quantity or status,
/// prescription or medicament deleted meanwhile, delivered line removed), DbError.
qint64
save(Database& db, const QVariant& user_id, std::optional<qint64> id, const Header& header, const QList<Line>& lines);

enum class DeleteOutcome { Deleted, Delivered, Missing };
/// Sum of the delivered quantities of a prescription's lines. Throws DbError.
int delivered_units(Database& db, qint64 id);
/// Deletes a prescription and its lines and journals ORDONNANCE_DEL, in one transaction.
/// Delivered (nothing written) when any of its units has been delivered. Throws DbError.
DeleteOutcome remove(Database& db, const QVariant& user_id, qint64 id);

/// Every client for the patient choice: id, nom, ordered by name. Throws DbError.
Rows clients_by_name(Database& db);
/// Up to `limit` medicaments whose lower-cased name contains the trimmed, lower-cased text (all when
/// empty), ordered by name: id, nom, quantite, prix_vente. Throws DbError.
Rows search_medicaments(Database& db, const QString& text, int limit = 50);
/// "{nom}  |  Stock: {quantite}  |  {prix} DA" for a row of search_medicaments.
QString medicament_entry_text(const Row& row);

} // namespace ordonnances
