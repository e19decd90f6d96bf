#include "services/ordonnances.h"

#include "core/money.h"
#include "services/product_search.h"

#include <QHash>
#include <QPair>
#include <QSet>
#include <algorithm>

namespace ordonnances {
namespace {

QVariant text_or_null(const QString& s)
{
    const QString t = s.trimmed();
    return t.isEmpty() ? QVariant() : QVariant(t);
}

// A LIKE pattern that finds the text anywhere, its own wildcards taken literally (ESCAPE '\').
QString contains_pattern(const QString& text)
{
    QString p = QStringLiteral("%");
    for (const QChar c : text) {
        if (c == u'%' || c == u'_' || c == u'\\')
            p += u'\\';
        p += c;
    }
    return p + u'%';
}

void check_lines(Database& db, const QList<Line>& lines)
{
    if (lines.isEmpty())
        throw AppError(QStringLiteral("Ajoutez au moins un médicament."));
    for (const Line& l : lines) {
        const QString nom = l.nom.trimmed();
        if (nom.isEmpty())
            throw AppError(QStringLiteral("Une ligne de prescription n'a pas de nom de médicament."));
        if (l.prescrite < 1 || l.prescrite > MAX_QUANTITE)
            throw AppError(QStringLiteral("Quantité prescrite invalide pour « ") + nom + QStringLiteral(" » (de 1 à ") +
                           QString::number(MAX_QUANTITE) + QStringLiteral(")."));
        if (!l.medicament_id.isNull() &&
            !db.fetchone(QStringLiteral("SELECT 1 FROM medicaments WHERE id = ?"), {l.medicament_id}))
            throw AppError(QStringLiteral("Le médicament « ") + nom +
                           QStringLiteral(" » n'existe plus dans le catalogue : retirez la ligne."));
    }
}

void insert_line(Database& db, qint64 ord_id, const Line& l, int delivree)
{
    db.execute(QStringLiteral("INSERT INTO ordonnance_lignes (ordonnance_id, medicament_id, nom_medicament, "
                              "posologie, quantite_prescrite, quantite_delivree) VALUES (?, ?, ?, ?, ?, ?)"),
               {ord_id, l.medicament_id.isNull() ? QVariant() : l.medicament_id, l.nom.trimmed(), l.posologie.trimmed(),
                l.prescrite, delivree});
}

} // namespace

const QStringList& statuts()
{
    static const QStringList list{EN_ATTENTE, PARTIELLE, DELIVREE, ANNULEE};
    return list;
}

QString statut_color_key(const QString& statut)
{
    if (statut == EN_ATTENTE)
        return QStringLiteral("warning");
    if (statut == PARTIELLE)
        return QStringLiteral("accent");
    if (statut == DELIVREE)
        return QStringLiteral("primary");
    if (statut == ANNULEE)
        return QStringLiteral("danger");
    return QString();
}

bool is_closed(const QString& statut)
{
    return statut == DELIVREE || statut == ANNULEE;
}

Rows list(Database& db, const ListFilter& f)
{
    // One index probe of the lines per listed prescription; the date bounds use idx_ord_date.
    QString sql =
        QStringLiteral("SELECT o.id, o.date_prescription, c.nom AS patient, o.medecin, o.remarques, o.statut, "
                       "COUNT(l.id) AS lignes, COALESCE(SUM(l.quantite_prescrite), 0) AS prescrite, "
                       "COALESCE(SUM(l.quantite_delivree), 0) AS delivree "
                       "FROM ordonnances o JOIN clients c ON c.id = o.client_id "
                       "LEFT JOIN ordonnance_lignes l ON l.ordonnance_id = o.id WHERE 1 = 1");
    QVariantList params;
    if (f.from.isValid()) {
        sql += QStringLiteral(" AND o.date_prescription >= ?");
        params << f.from.toString(Qt::ISODate);
    }
    if (f.to.isValid()) {
        sql += QStringLiteral(" AND o.date_prescription <= ?");
        params << f.to.toString(Qt::ISODate);
    }
    const QString text = f.text.trimmed();
    if (!text.isEmpty()) {
        sql += QStringLiteral(" AND (c.nom LIKE ? ESCAPE '\\' OR COALESCE(o.medecin, '') LIKE ? ESCAPE '\\' "
                              "OR COALESCE(o.remarques, '') LIKE ? ESCAPE '\\')");
        const QString pattern = contains_pattern(text);
        params << pattern << pattern << pattern;
    }
    if (!f.statut.isEmpty() && f.statut != QStringLiteral("Tous")) {
        sql += QStringLiteral(" AND o.statut = ?");
        params << f.statut;
    }
    sql += QStringLiteral(" GROUP BY o.id ORDER BY o.date_prescription DESC, o.id DESC");
    return db.fetchall(sql, params);
}

std::optional<Ordonnance> load(Database& db, qint64 id)
{
    const auto head = db.fetchone(QStringLiteral("SELECT id, client_id, medecin, date_prescription, remarques, statut "
                                                 "FROM ordonnances WHERE id = ?"),
                                  {id});
    if (!head)
        return std::nullopt;
    Ordonnance o;
    o.id = id;
    o.header.client_id = head->value(1).toLongLong();
    o.header.medecin = head->value(2).toString();
    o.header.date = QDate::fromString(head->value(3).toString(), Qt::ISODate);
    o.header.remarques = head->value(4).toString();
    o.header.statut = head->value(5).toString();
    for (const Row& r : db.fetchall(QStringLiteral("SELECT id, medicament_id, nom_medicament, posologie, "
                                                   "quantite_prescrite, quantite_delivree FROM ordonnance_lignes "
                                                   "WHERE ordonnance_id = ? ORDER BY id"),
                                    {id})) {
        Line l;
        l.id = r.value(0);
        l.medicament_id = r.value(1);
        l.nom = r.value(2).toString();
        l.posologie = r.value(3).toString();
        l.prescrite = r.value(4).toInt();
        l.delivree = r.value(5).toInt();
        o.lines.append(l);
    }
    return o;
}

bool add_line(QList<Line>& lines, qint64 medicament_id, const QString& nom, const QString& posologie, int quantite)
{
    for (Line& l : lines) {
        if (!l.medicament_id.isNull() && l.medicament_id.toLongLong() == medicament_id) {
            l.prescrite = std::min(l.prescrite + quantite, MAX_QUANTITE);
            return true;
        }
    }
    Line l;
    l.medicament_id = medicament_id;
    l.nom = nom;
    l.posologie = posologie.trimmed();
    l.prescrite = quantite;
    lines.append(l);
    return false;
}

qint64
save(Database& db, const QVariant& user_id, std::optional<qint64> id, const Header& header, const QList<Line>& lines)
{
    if (header.client_id <= 0)
        throw AppError(QStringLiteral("Sélectionnez un patient."));
    if (!statuts().contains(header.statut))
        throw AppError(QStringLiteral("Statut inconnu : « ") + header.statut + QStringLiteral(" »."));
    if (!header.date.isValid())
        throw AppError(QStringLiteral("La date de prescription n'est pas une date valide."));

    Transaction tx(db);
    if (!db.fetchone(QStringLiteral("SELECT 1 FROM clients WHERE id = ?"), {header.client_id}))
        throw AppError(QStringLiteral("Ce patient n'existe plus : il a été supprimé entre-temps."));
    check_lines(db, lines);
    const QVariantList head{header.client_id, text_or_null(header.medecin), header.date.toString(Qt::ISODate),
                            text_or_null(header.remarques), header.statut};
    qint64 ord_id = 0;
    if (!id) {
        QVariantList params = head;
        params << user_id;
        ord_id = db.execute(QStringLiteral("INSERT INTO ordonnances (client_id, medecin, date_prescription, "
                                           "remarques, statut, created_by) VALUES (?, ?, ?, ?, ?, ?)"),
                            params)
                     .lastrowid;
        for (const Line& l : lines)
            insert_line(db, ord_id, l, std::max(0, l.delivree));
        db.log(user_id, QStringLiteral("ORDONNANCE_NEW"),
               QStringLiteral("#%1 | client=%2 | %3 lignes").arg(ord_id).arg(header.client_id).arg(lines.size()));
    } else {
        ord_id = *id;
        QVariantList params = head;
        params << ord_id;
        if (db.execute(QStringLiteral("UPDATE ordonnances SET client_id = ?, medecin = ?, date_prescription = ?, "
                                      "remarques = ?, statut = ? WHERE id = ?"),
                       params)
                .rowcount == 0)
            throw AppError(QStringLiteral("Cette ordonnance n'existe plus : elle a été supprimée entre-temps."));
        // The lines as stored now, which another workstation may have delivered since the dialog opened.
        QHash<qint64, QPair<QString, int>> stored;
        for (const Row& r : db.fetchall(QStringLiteral("SELECT id, nom_medicament, quantite_delivree FROM "
                                                       "ordonnance_lignes WHERE ordonnance_id = ?"),
                                        {ord_id}))
            stored.insert(r.value(0).toLongLong(), {r.value(1).toString(), r.value(2).toInt()});
        QSet<qint64> kept;
        for (const Line& l : lines) {
            const qint64 line_id = l.id.isNull() ? 0 : l.id.toLongLong();
            if (line_id > 0 && stored.contains(line_id)) {
                kept.insert(line_id);
                db.execute(QStringLiteral("UPDATE ordonnance_lignes SET medicament_id = ?, nom_medicament = ?, "
                                          "posologie = ?, quantite_prescrite = ? WHERE id = ?"),
                           {l.medicament_id.isNull() ? QVariant() : l.medicament_id, l.nom.trimmed(),
                            l.posologie.trimmed(), l.prescrite, line_id});
            } else {
                insert_line(db, ord_id, l, 0);
            }
        }
        for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
            if (kept.contains(it.key()))
                continue;
            if (it.value().second > 0)
                throw AppError(QStringLiteral("« ") + it.value().first +
                               QStringLiteral(" » a déjà été partiellement délivré. Impossible de supprimer la "
                                              "ligne.\nRien n'a été enregistré : rouvrez l'ordonnance."));
            db.execute(QStringLiteral("DELETE FROM ordonnance_lignes WHERE id = ?"), {it.key()});
        }
        db.log(user_id, QStringLiteral("ORDONNANCE_UPD"),
               QStringLiteral("#%1 | %2 lignes").arg(ord_id).arg(lines.size()));
    }
    tx.commit();
    return ord_id;
}

int delivered_units(Database& db, qint64 id)
{
    return db
        .scalar(QStringLiteral("SELECT COALESCE(SUM(quantite_delivree), 0) FROM ordonnance_lignes "
                               "WHERE ordonnance_id = ?"),
                {id})
        .toInt();
}

DeleteOutcome remove(Database& db, const QVariant& user_id, qint64 id)
{
    Transaction tx(db);
    if (delivered_units(db, id) > 0)
        return DeleteOutcome::Delivered;
    db.execute(QStringLiteral("DELETE FROM ordonnance_lignes WHERE ordonnance_id = ?"), {id});
    if (db.execute(QStringLiteral("DELETE FROM ordonnances WHERE id = ?"), {id}).rowcount == 0)
        return DeleteOutcome::Missing;
    db.log(user_id, QStringLiteral("ORDONNANCE_DEL"), QStringLiteral("Ordonnance #%1").arg(id));
    tx.commit();
    return DeleteOutcome::Deleted;
}

Rows clients_by_name(Database& db)
{
    return db.fetchall(QStringLiteral("SELECT id, nom FROM clients ORDER BY nom, id"));
}

Rows search_medicaments(Database& db, const QString& text, int limit)
{
    product_search::check_search_length(text);
    if (text.trimmed().isEmpty())
        return db.fetchall(
            QStringLiteral("SELECT id, nom, quantite, prix_vente FROM medicaments ORDER BY nom, id LIMIT ?"), {limit});
    // Case and accents folded on both sides; the text is taken literally.
    product_search::install_fold_function(db.conn());
    return db.fetchall(QStringLiteral("SELECT id, nom, quantite, prix_vente FROM medicaments "
                                      "WHERE apothix_fold(nom) LIKE ? ESCAPE '\\' ORDER BY nom, id LIMIT ?"),
                       {product_search::folded_literal_pattern(text), limit});
}

QString medicament_entry_text(const Row& row)
{
    return row.value(1).toString() + QStringLiteral("  |  Stock: ") + row.value(2).toString() +
           QStringLiteral("  |  ") + format_amount(row.value(3).toDouble()) + QStringLiteral(" DA");
}

} // namespace ordonnances
