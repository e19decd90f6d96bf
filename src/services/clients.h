#pragma once

#include "database/database.h"

#include <QDate>
#include <QString>
#include <QVariant>
#include <optional>

/// The client register: search, add, edit, delete. Loyalty balances are moved by the point of
/// sale (services/loyalty.h), never here.
namespace clients {

/// What the client dialog edits, as typed.
struct ClientFields {
    QString nom;
    QString telephone;
    int age = 0;
    QString sexe; // "Homme", "Femme", or "—" / empty for none
    QString maladie_chronique;
    QDate date_prochaine_visite; // invalid: none
    QString remarques;
};

/// Clients whose `nom` or `telephone` contains the trimmed text (LIKE, `%` and `_` stay
/// wildcards, the text is always a bound value), or all clients for an empty text; ordered by
/// name. Columns: id, nom, telephone, age, sexe, maladie_chronique, date_prochaine_visite, remarques.
Rows search(Database& db, const QString& text);
/// The statement search() runs for a text, with its parameters (pages that read it row by row).
std::pair<QString, QVariantList> search_statement(const QString& text);

/// One client's row (every column), or nothing.
std::optional<Row> get(Database& db, qint64 id);

/// The stored values of a form, in the order nom, telephone, age, sexe, maladie_chronique,
/// date_prochaine_visite, remarques: texts trimmed and NULL when empty, age NULL when 0 or less,
/// sex NULL unless "Homme" or "Femme", visit date YYYY-MM-DD or NULL.
QVariantList stored_values(const ClientFields& f);

/// Inserts a client and journals ADD_CLIENT "Ajouté: {nom}"; returns its id.
/// Throws AppError "Le nom est obligatoire." for a blank name, DbError on a database failure.
qint64 add(Database& db, const QVariant& user_id, const ClientFields& f);

/// Updates the seven fields of a client and journals MOD_CLIENT "Modifié: {nom}".
/// Throws as add().
void update(Database& db, const QVariant& user_id, qint64 id, const ClientFields& f);

/// Deletes a client and journals DEL_CLIENT "Supprimé: {nom}". A client who still has
/// prescriptions is refused by the database: DbError with is_foreign_key(), nothing changed.
void remove(Database& db, const QVariant& user_id, qint64 id, const QString& nom);

} // namespace clients
