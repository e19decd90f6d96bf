/*
 * Seeds products and clients for point-of-sale tests, builds cart lines from the stored catalogue
 * and reads back stock and row counts. Stock enters through the stock service and products are
 * read through the sales service, so the tests start from data in the form those services handle.
 */
#include "support/pos_fixture.h"

#include "services/stock.h"

namespace testsupport {

qint64 add_product(
    Database& db, const QString& nom, double prix_vente, double prix_achat, int stock, const QString& code_barre)
{
    // The product starts with a quantity of 0, and its units are left to stock::receive_lot below,
    // so that they belong to a lot. An empty barcode is stored as NULL, not as empty text.
    const qint64 id =
        db.execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, prix_achat, "
                                  "date_expiration, code_barre) VALUES (?, 0, ?, ?, '2030-01-01', ?)"),
                   {nom, prix_vente, prix_achat, code_barre.isEmpty() ? QVariant() : QVariant(code_barre)})
            .lastrowid;
    if (stock > 0)
        stock::receive_lot(db, id, stock, prix_achat, QStringLiteral("2030-01-01"));
    return id;
}

sales::CartLine line_for(Database& db, qint64 medicament_id, int quantite)
{
    // The product must exist, since the result is dereferenced directly. Both sale prices are set
    // to the same value, which means no reduction on the line.
    const auto p = sales::read_product(db, medicament_id);
    sales::CartLine l;
    l.id = medicament_id;
    l.nom = p->entry.nom;
    l.prix_vente = p->entry.prix_vente;
    l.prix_vente_orig = p->entry.prix_vente;
    l.prix_achat = p->prix_achat;
    l.set_quantite(quantite);
    return l;
}

qint64 add_client(Database& db, const QString& nom, int points)
{
    return db.execute(QStringLiteral("INSERT INTO clients (nom, points_fidelite) VALUES (?, ?)"), {nom, points})
        .lastrowid;
}

StockFigures stock_of(Database& db, qint64 medicament_id)
{
    // The two figures come from separate tables, so a test can check that they agree. SUM over no
    // lots is NULL, which COALESCE turns into 0.
    StockFigures f;
    f.on_hand = db.scalar(QStringLiteral("SELECT quantite FROM medicaments WHERE id = ?"), {medicament_id}).toInt();
    f.in_lots = db.scalar(QStringLiteral("SELECT COALESCE(SUM(quantite), 0) FROM lots WHERE medicament_id = ?"),
                          {medicament_id})
                    .toInt();
    return f;
}

int count_rows(Database& db, const QString& table, const QString& where, const QVariantList& params)
{
    // Table and condition are pasted into the SQL as they are, and only `params` are bound. For
    // "lots", "medicament_id = ?" and {7} it runs SELECT COUNT(*) FROM lots WHERE medicament_id =
    // ? with 7.
    return db
        .scalar(QStringLiteral("SELECT COUNT(*) FROM ") + table +
                    (where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where),
                params)
        .toInt();
}

} // namespace testsupport
