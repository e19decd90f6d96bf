#pragma once

#include "services/upromedic_api.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <functional>

class Database;

/// Turns the distributor's documents into supplier invoices: the invoice, its lines, the products
/// the catalogue lacks and one lot per dated line, one transaction per document.
namespace upromedic_import {

/// Settings of the pharmacy's access.
inline constexpr char FILIALE_NAME[] = "upromedic_filiale_name";
inline constexpr char API_KEY[] = "upromedic_apikey";
inline constexpr char USERNAME[] = "upromedic_username";
inline constexpr char PASSWORD[] = "upromedic_password";
inline constexpr char LAST_SYNC[] = "upromedic_last_sync";

/// Documents with more lines than this are refused whole.
inline constexpr int MAX_LINES = 5000;

/// Adds the columns and indexes the import needs when they are missing; safe to run again.
/// Throws DbError.
void ensure_schema(Database& db);

/// The stored access (password and key unprotected); `problem` says why a secret is unreadable.
struct Config {
    QString filiale_name;
    QString api_key;
    QString username;
    QString password;
    QString problem;
    bool complete() const
    {
        return !filiale_name.isEmpty() && !api_key.isEmpty() && !username.isEmpty() && !password.isEmpty();
    }
};
Config read_config(Database& db);
/// True when the branch, key, user name and password are all stored (and readable).
bool is_configured(Database& db);
/// Stores the four keys (password and key protected, the user name trimmed); an empty password
/// keeps the stored one. Empties the token cache when the branch or the user changes.
/// Throws AppError (missing branch or user, no password at all), SecretError, DbError.
void save_config(Database& db, const QString& filiale_name, const QString& api_key, const QString& username,
                 const QString& password);

/// The supplier of a branch, created or claimed by its trimmed name; its key is refreshed
/// (stored protected). Throws DbError.
qint64 upsert_filiale_fournisseur(Database& db, const QString& filiale_name, const QString& api_key);

/// The product of a line: by registration number, else by name (case of unaccented letters
/// ignored, the number then written onto it), else a new product. Throws DbError.
qint64 find_or_create_medicament(Database& db, const upromedic::InvoiceLine& line);

/// True when a document with this reference was imported.
bool is_already_imported(Database& db, const QString& reference);

/// The first French reason a document cannot be imported (no reference, too many lines, a
/// negative or too large quantity or price...), or empty.
QString validation_error(const upromedic::Invoice& invoice);

/// Imports one document in one transaction: {"status": "imported", facture_id, reference,
/// lines_imported, lots_created, medicaments_created, ttc} or {"status": "skipped",
/// "reason": "duplicate", facture_id, reference}. Throws AppError (nothing of the document stays).
QVariantMap import_invoice(Database& db, const upromedic::Invoice& invoice, qint64 fournisseur_id,
                           const QVariant& user_id = QVariant());

using ProgressFn = std::function<void(int index, int total, const QString& text)>;
/// Imports each document, failures counted and the loop going on: {total, imported, skipped,
/// failed, failures (list of "reference: message")}.
QVariantMap bulk_import(Database& db, const QList<upromedic::Invoice>& invoices, qint64 fournisseur_id,
                        const QVariant& user_id = QVariant(), const ProgressFn& progress = {});

/// The total as the shortest decimal that reads back the same, whole amounts ending in ".0".
QString shortest_decimal(double v);

} // namespace upromedic_import
