/*
 * Reads and writes the clients table, storing blank form values as NULL. Each of the three writing
 * functions opens a Transaction, runs its statement, adds a journal line and commits last, so the
 * change and its trace are kept together. add and update share required_name for the check and
 * stored_values for the bound values.
 */
#include "services/clients.h"

namespace clients {
namespace {

// Text made only of spaces also becomes NULL, so it is stored the same way as a field left empty.
QVariant text_or_null(const QString& s)
{
    const QString t = s.trimmed();
    return t.isEmpty() ? QVariant() : QVariant(t);
}

// Called before the Transaction is opened, so a blank name costs no database work.
QString required_name(const ClientFields& f)
{
    const QString nom = f.nom.trimmed();
    if (nom.isEmpty())
        throw AppError(QStringLiteral("Le nom est obligatoire."));
    return nom;
}

} // namespace

Rows search(Database& db, const QString& text)
{
    const auto [sql, params] = search_statement(text);
    return db.fetchall(sql, params);
}

std::pair<QString, QVariantList> search_statement(const QString& text)
{
    const QString t = text.trimmed();
    QString sql = QStringLiteral(
        "SELECT id, nom, telephone, age, sexe, maladie_chronique, date_prochaine_visite, remarques FROM clients");
    QVariantList params;
    if (!t.isEmpty()) {
        sql += QStringLiteral(" WHERE nom LIKE ? OR telephone LIKE ?");
        // " ben " gives the pattern %ben%, bound once for the name and once for the telephone.
        const QString pattern = QLatin1Char('%') + t + QLatin1Char('%');
        params << pattern << pattern;
    }
    sql += QStringLiteral(" ORDER BY nom");
    return {sql, params};
}

std::optional<Row> get(Database& db, qint64 id)
{
    return db.fetchone(QStringLiteral("SELECT * FROM clients WHERE id = ?"), {id});
}

QVariantList stored_values(const ClientFields& f)
{
    const QString sexe = f.sexe.trimmed();
    // The values are bound by position: this order must stay that of the column lists in both
    // add() and update().
    return {f.nom.trimmed(),
            text_or_null(f.telephone),
            f.age > 0 ? QVariant(f.age) : QVariant(),
            sexe == QLatin1String("Homme") || sexe == QLatin1String("Femme") ? QVariant(sexe) : QVariant(),
            text_or_null(f.maladie_chronique),
            f.date_prochaine_visite.isValid() ? QVariant(f.date_prochaine_visite.toString(Qt::ISODate)) : QVariant(),
            text_or_null(f.remarques)};
}

qint64 add(Database& db, const QVariant& user_id, const ClientFields& f)
{
    const QString nom = required_name(f);
    // The row and its journal line stand or fall together.
    Transaction tx(db);
    // The id comes from this statement's own result, so the journal entry written next cannot
    // alter it.
    const qint64 id = db.execute(QStringLiteral("INSERT INTO clients (nom, telephone, age, sexe, maladie_chronique, "
                                                "date_prochaine_visite, remarques) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                                 stored_values(f))
                          .lastrowid;
    db.log(user_id, QStringLiteral("ADD_CLIENT"), QStringLiteral("Ajouté: ") + nom);
    tx.commit();
    return id;
}

void update(Database& db, const QVariant& user_id, qint64 id, const ClientFields& f)
{
    const QString nom = required_name(f);
    QVariantList params = stored_values(f);
    // The id fills the eighth placeholder, the one in the WHERE clause, and so must come last.
    params << id;
    Transaction tx(db);
    db.execute(QStringLiteral("UPDATE clients SET nom = ?, telephone = ?, age = ?, sexe = ?, maladie_chronique = ?, "
                              "date_prochaine_visite = ?, remarques = ? WHERE id = ?"),
               params);
    db.log(user_id, QStringLiteral("MOD_CLIENT"), QStringLiteral("Modifié: ") + nom);
    tx.commit();
}

// The name serves only the journal line and comes from the caller; the row is not read before it
// goes.
void remove(Database& db, const QVariant& user_id, qint64 id, const QString& nom)
{
    Transaction tx(db);
    db.execute(QStringLiteral("DELETE FROM clients WHERE id = ?"), {id});
    db.log(user_id, QStringLiteral("DEL_CLIENT"), QStringLiteral("Supprimé: ") + nom);
    tx.commit();
}

} // namespace clients
