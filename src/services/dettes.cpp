/*
 * Keeps customer debts: a basket taken without full payment, its later payments and its removal.
 * create_dette() takes the goods out of stock, records a deposit as a sale and stores the debt
 * with a JSON copy of the basket, which dette_details() reads back. pay_dette() and settle_dette()
 * both go through pay(), which moves the amounts and the status together. The functions that write
 * open a Transaction before touching the database and commit just before returning success, so
 * stock, rows and log entry belong to one unit. Amounts are rounded to centimes before they are
 * compared or stored.
 */
#include "services/dettes.h"

#include "core/money.h"
#include "database/database.h"
#include "services/stock.h"

#include <nlohmann/json.hpp>

namespace dettes {

using money::round_centime;

namespace {

// Two decimals with a point whatever the locale, for messages and log lines: 12.5 gives "12.50".
QString two(double v)
{
    return QString::number(v, 'f', 2);
}

// Text made only of spaces becomes NULL; other text is stored trimmed.
QVariant null_if_empty(const QString& s)
{
    const QString t = s.trimmed();
    return t.isEmpty() ? QVariant() : QVariant(t);
}

} // namespace

// Adds each line's sous_total as it stands, without recomputing it from price and quantity, and
// rounds once at the end.
double basket_total(const QList<sales::CartLine>& lines)
{
    double sum = 0;
    for (const auto& l : lines)
        sum += l.sous_total;
    return round_centime(sum);
}

// Two boxes at 150.5 give [{"nom":"…","qte":2,"prix":150.5}]. parse_basket() looks these keys up
// by name, and debts already stored use them, so renaming one would lose that field on reading.
QString basket_json(const QList<sales::CartLine>& lines)
{
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& l : lines) {
        nlohmann::ordered_json o;
        o["nom"] = l.nom.toStdString();
        o["qte"] = l.quantite;
        o["prix"] = l.prix_vente;
        arr.push_back(std::move(o));
    }
    // Compact output on one line, accents kept as they are. The `replace` handler substitutes
    // invalid UTF-8, where the default one would throw and stop the debt from being recorded.
    return QString::fromStdString(arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Gives nullopt for blank text, broken JSON, a non-array or an array holding anything but objects;
// "[]" gives an empty list instead. A field that is absent or of the wrong type keeps BasketItem's
// default.
std::optional<QList<BasketItem>> parse_basket(const QString& text)
{
    if (text.trimmed().isEmpty())
        return std::nullopt;
    // The `false` turns exceptions off: a syntax error comes back as a discarded value, tested
    // next.
    const auto parsed = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        return std::nullopt;
    QList<BasketItem> items;
    for (const auto& o : parsed) {
        if (!o.is_object())
            return std::nullopt;
        BasketItem it;
        if (auto n = o.find("nom"); n != o.end() && n->is_string())
            it.nom = QString::fromStdString(n->get<std::string>());
        // Read as a double so that 2 and 2.0 are both accepted; a fraction is cut off, 2.9
        // becoming 2.
        if (auto q = o.find("qte"); q != o.end() && q->is_number())
            it.qte = int(q->get<double>());
        if (auto p = o.find("prix"); p != o.end() && p->is_number())
            it.prix = p->get<double>();
        items.append(it);
    }
    return items;
}

// Checks the input and works out the amounts before the transaction opens, so a refused form
// touches no stock.
DetteCreated
create_dette(Database& db, const QVariant& user_id, const QList<sales::CartLine>& lines, const DetteInput& in)
{
    const QString nom = in.nom.trimmed();
    const QString prenom = in.prenom.trimmed();
    if (nom.isEmpty() || prenom.isEmpty())
        throw DetteError(QStringLiteral("Erreur"), QStringLiteral("Nom et prénom sont obligatoires."));
    DetteCreated r;
    r.total = basket_total(lines);
    // A negative deposit counts as none.
    r.acompte = round_centime(std::max(0.0, in.acompte));
    // A deposit that covers the total leaves nothing to owe, so it belongs to the ordinary sale
    // and is refused here.
    if (sales::covers(r.acompte, r.total))
        throw DetteError(QStringLiteral("Erreur"),
                         QStringLiteral("L'acompte couvre tout le montant — utilisez Valider la Vente."));
    // Margin of the whole basket, whatever the deposit: 3 boxes bought at 100 and sold at 150 give
    // 150. It is stored only with the sale row that a deposit creates.
    double profit = 0;
    for (const auto& l : lines)
        profit += (l.prix_vente - l.prix_achat) * l.quantite;
    profit = round_centime(profit);

    // Opened before the first dispense because a later line may lack stock after earlier ones were
    // already taken; the throw then leaves before commit().
    Transaction tx(db);
    for (const auto& l : lines) {
        try {
            stock::dispense(db, l.id, l.quantite);
        } catch (const stock::InsufficientStockError& e) {
            // Turned into a DetteError that names the product, with the expiry detail on a second
            // line when there is one.
            const QString detail = e.expiry_detail();
            throw DetteError(QStringLiteral("Erreur"),
                             QStringLiteral("Stock insuffisant: ") + l.nom +
                                 (detail.isEmpty() ? QString() : QLatin1Char('\n') + detail),
                             true);
        }
    }
    // The sale carries the full total, with the deposit as the amount paid. Without a deposit no
    // sale is written and vente_id keeps its default.
    if (r.acompte > 0)
        r.vente_id = db.execute(QStringLiteral("INSERT INTO ventes (total, montant_paye, mode_paiement, profit, "
                                               "user_id) VALUES (?, ?, 'Espèces', ?, ?)"),
                                {r.total, r.acompte, profit, user_id})
                         .lastrowid;
    r.restant = round_centime(r.total - r.acompte);
    // The basket is stored as a copy, so later changes to a product's name or price do not alter
    // what the debt shows.
    r.dette_id = db.execute(QStringLiteral("INSERT INTO dettes (nom, prenom, telephone, carte_identite, montant_total, "
                                           "montant_paye, montant_restant, statut, user_id, details_panier, remarques) "
                                           "VALUES (?, ?, ?, ?, ?, ?, ?, 'En cours', ?, ?, ?)"),
                            {nom, prenom, null_if_empty(in.telephone), null_if_empty(in.carte_identite), r.total,
                             r.acompte, r.restant, user_id, basket_json(lines), null_if_empty(in.remarques)})
                     .lastrowid;
    db.log(user_id, QStringLiteral("DETTE"),
           QStringLiteral("Dette créée: ") + nom + QLatin1Char(' ') + prenom + QStringLiteral(" — ") + two(r.total) +
               QStringLiteral(" DA"));
    tx.commit();
    return r;
}

namespace {

// An empty `montant` means the whole remaining amount. The row is read inside the transaction, so
// the checks and the update work on the same state.
PaymentResult
pay(Database& db, const QVariant& user_id, qint64 dette_id, std::optional<double> montant, const QString& remarques)
{
    Transaction tx(db);
    const auto d = db.fetchone(QStringLiteral("SELECT nom, prenom, montant_total, montant_paye, montant_restant, "
                                              "statut FROM dettes WHERE id = ?"),
                               {dette_id});
    // An unknown id gets the same answer as a settled debt.
    if (!d || d->value(5).toString() == SOLDEE)
        throw DetteError(QStringLiteral("Info"), QStringLiteral("Cette dette est déjà soldée."));
    const double restant = round_centime(d->value(4).toDouble());
    PaymentResult r;
    r.montant = montant ? round_centime(*montant) : restant;
    // The lower bound is loosened by HALF_CENTIME so that binary noise cannot refuse a payment of
    // exactly one centime.
    if (r.montant < 0.01 - sales::HALF_CENTIME || !sales::covers(restant, r.montant))
        throw DetteError(QStringLiteral("Erreur"), QStringLiteral("Le montant doit être compris entre 0.01 et ") +
                                                       two(restant) + QStringLiteral(" DA."));
    r.montant_paye = round_centime(d->value(3).toDouble() + r.montant);
    // Derived from the total and the new paid sum, not from the stored remainder. Total 1000, 300
    // paid and a payment of 200 leave 500 and EN_COURS; a payment of 700 leaves 0 and SOLDEE.
    const double remaining = round_centime(d->value(2).toDouble() - r.montant_paye);
    r.statut = remaining < sales::HALF_CENTIME ? SOLDEE : EN_COURS;
    // Keeps a tiny negative remainder from being stored.
    r.montant_restant = std::max(0.0, remaining);
    // date_paiement is the day the debt was settled; a partial payment leaves it alone.
    if (r.statut == SOLDEE)
        db.execute(QStringLiteral("UPDATE dettes SET montant_paye = ?, montant_restant = ?, statut = ?, "
                                  "date_paiement = CURRENT_TIMESTAMP WHERE id = ?"),
                   {r.montant_paye, r.montant_restant, r.statut, dette_id});
    else
        db.execute(QStringLiteral("UPDATE dettes SET montant_paye = ?, montant_restant = ?, statut = ? WHERE id = ?"),
                   {r.montant_paye, r.montant_restant, r.statut, dette_id});
    // One history row per payment. The deposit taken by create_dette() is not among them: it is
    // only part of montant_paye.
    db.execute(
        QStringLiteral("INSERT INTO paiements_dette (dette_id, montant, user_id, remarques) VALUES (?, ?, ?, ?)"),
        {dette_id, r.montant, user_id, null_if_empty(remarques)});
    db.log(user_id, QStringLiteral("PAY_DETTE"),
           QStringLiteral("Paiement ") + two(r.montant) + QStringLiteral(" DA — ") + d->value(0).toString() +
               QLatin1Char(' ') + d->value(1).toString());
    tx.commit();
    return r;
}

} // namespace

PaymentResult
pay_dette(Database& db, const QVariant& user_id, qint64 dette_id, double montant, const QString& remarques)
{
    return pay(db, user_id, dette_id, montant, remarques);
}

// Passes no amount, so pay() uses the remainder it reads itself and not a figure the caller may
// have shown earlier.
PaymentResult settle_dette(Database& db, const QVariant& user_id, qint64 dette_id, const QString& remarques)
{
    return pay(db, user_id, dette_id, std::nullopt, remarques);
}

// Returns false, with nothing written, when the id is unknown. The stock taken and the sale
// recorded for a deposit are left as they are.
bool delete_dette(Database& db, const QVariant& user_id, qint64 dette_id)
{
    Transaction tx(db);
    // The name is read first because the log entry needs it after the row is gone.
    const auto d = db.fetchone(QStringLiteral("SELECT nom, prenom FROM dettes WHERE id = ?"), {dette_id});
    if (!d)
        return false;
    // Payments go before the debt they refer to, so none is left pointing at a deleted row.
    db.execute(QStringLiteral("DELETE FROM paiements_dette WHERE dette_id = ?"), {dette_id});
    db.execute(QStringLiteral("DELETE FROM dettes WHERE id = ?"), {dette_id});
    db.log(user_id, QStringLiteral("DEL_DETTE"),
           QStringLiteral("Supprimé dette de ") + d->value(0).toString() + QLatin1Char(' ') + d->value(1).toString());
    tx.commit();
    return true;
}

// Returns the SQL and its values apart; each condition appended must add its values in the same
// order as its placeholders. `WHERE 1 = 1` lets every condition start with AND.
std::pair<QString, QVariantList> list_statement(const QString& search, const QString& filter)
{
    QString sql = QStringLiteral("SELECT id, nom, prenom, telephone, carte_identite, montant_total, montant_paye, "
                                 "montant_restant, statut, date_dette FROM dettes WHERE 1 = 1");
    QVariantList params;
    const QString s = search.trimmed();
    if (!s.isEmpty()) {
        // A NULL telephone or identity card does not match, but the row can still be found by its
        // other columns.
        sql += QStringLiteral(" AND (nom LIKE ? OR prenom LIKE ? OR telephone LIKE ? OR carte_identite LIKE ?)");
        const QString like = QLatin1Char('%') + s + QLatin1Char('%');
        params << like << like << like << like;
    }
    // An empty filter or "Toutes" keeps every status; other text must equal the stored status
    // exactly.
    if (!filter.isEmpty() && filter != QStringLiteral("Toutes")) {
        sql += QStringLiteral(" AND statut = ?");
        params << filter;
    }
    sql += QStringLiteral(" ORDER BY date_dette DESC, id DESC");
    return {sql, params};
}

Rows list_dettes(Database& db, const QString& search, const QString& filter)
{
    const auto [sql, params] = list_statement(search, filter);
    return db.fetchall(sql, params);
}

// Returns nullopt for an unknown id. An unreadable basket only leaves `produits` empty; the debt
// and its payments are still returned.
std::optional<DetteDetails> dette_details(Database& db, qint64 dette_id)
{
    const auto d = db.fetchone(QStringLiteral("SELECT * FROM dettes WHERE id = ?"), {dette_id});
    if (!d)
        return std::nullopt;
    DetteDetails out;
    // The map is keyed by column name, so the lookup of details_panier depends on that column's
    // name.
    out.dette = d->toMap();
    out.produits = parse_basket(out.dette.value(QStringLiteral("details_panier")).toString());
    // Newest payment first; the LEFT JOIN keeps payments whose user no longer exists, with a NULL
    // name.
    for (const Row& p :
         db.fetchall(QStringLiteral("SELECT p.date_paiement, p.montant, u.full_name FROM paiements_dette p "
                                    "LEFT JOIN users u ON u.id = p.user_id WHERE p.dette_id = ? "
                                    "ORDER BY p.date_paiement DESC, p.id DESC"),
                     {dette_id}))
        out.paiements.append(p.toMap());
    return out;
}

} // namespace dettes
