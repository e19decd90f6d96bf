/*
 * Prices cart lines and records a sale together with its effects on stock, loyalty points and
 * prescription. make_line() builds a line at its promotional price and Cart adds the lines up.
 * record_sale() validates the input, rebuilds the cart, then does the rest in one transaction:
 * loyalty discount, payment check, stock, sale row, points, sale lines, prescription, journal. Its
 * order matters, because the total depends on the discount, the payment check on the total, and
 * the sale lines on the new row's id. read_product() and read_ordonnance() load the stored data a
 * cart can be filled from.
 */
#include "services/sales.h"

#include "config.h"
#include "core/bounds.h"
#include "core/dates.h"
#include "core/money.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/caisse.h"
#include "services/loyalty.h"
#include "services/promotions.h"
#include "services/stock.h"

#include <QHash>
#include <algorithm>
#include <cmath>

namespace sales {

using money::round_centime;

void CartLine::set_quantite(int q)
{
    quantite = std::max(1, q);
    sous_total = round_centime(quantite * prix_vente);
}

QVariantMap CartLine::to_map() const
{
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("nom"), nom},
        {QStringLiteral("quantite"), quantite},
        {QStringLiteral("prix_vente"), prix_vente},
        {QStringLiteral("prix_vente_orig"), prix_vente_orig},
        {QStringLiteral("remise_unitaire"), remise_unitaire},
        {QStringLiteral("sous_total"), sous_total},
        {QStringLiteral("prix_achat"), prix_achat},
        {QStringLiteral("promo_id"), promo_id},
    };
}

// Returns the first matching row, or -1 when the product is not in the cart.
int Cart::index_of(qint64 product_id) const
{
    for (int i = 0; i < m_lines.size(); ++i)
        if (m_lines.at(i).id == product_id)
            return i;
    return -1;
}

QList<qint64> Cart::product_ids() const
{
    QList<qint64> ids;
    ids.reserve(m_lines.size());
    for (const auto& l : m_lines)
        ids.append(l.id);
    return ids;
}

// A row outside the cart is ignored, as in remove(), so a stale selection changes nothing.
void Cart::set_quantite(int row, int quantite)
{
    if (row >= 0 && row < m_lines.size())
        m_lines[row].set_quantite(quantite);
}

void Cart::remove(int row)
{
    if (row >= 0 && row < m_lines.size())
        m_lines.removeAt(row);
}

// Adds sub-totals that are already rounded, then rounds again to remove the binary residue of
// adding doubles. The prices are those after promotion.
double Cart::gross() const
{
    double sum = 0;
    for (const auto& l : m_lines)
        sum += l.sous_total;
    return round_centime(sum);
}

// What promotions took off, for information: gross() already works from the reduced price, so this
// must not be subtracted from it. A line of 3 units with prix_vente 90 and remise_unitaire 10 has
// a gross of 270 and a reduction of 30.
double Cart::promo_reduction() const
{
    double sum = 0;
    for (const auto& l : m_lines)
        sum += l.remise_unitaire * l.quantite;
    return round_centime(sum);
}

// Uses the price after promotion, so a line sold below its purchase price lowers the sum and the
// result can be negative.
double Cart::profit() const
{
    double sum = 0;
    for (const auto& l : m_lines)
        sum += (l.prix_vente - l.prix_achat) * l.quantite;
    return round_centime(sum);
}

QList<QVariantMap> Cart::to_maps() const
{
    QList<QVariantMap> maps;
    maps.reserve(m_lines.size());
    for (const auto& l : m_lines)
        maps.append(l.to_map());
    return maps;
}

CartLine make_line(Database& db, const ProductEntry& product, int quantite, double prix_achat)
{
    const auto promo = promotions::active_promo(db, product.id);
    const auto priced = promotions::apply_promo(product.prix_vente, promo);
    CartLine line;
    line.id = product.id;
    line.nom = product.nom;
    line.prix_vente = priced.price;
    line.prix_vente_orig = product.prix_vente;
    line.remise_unitaire = priced.reduction;
    line.prix_achat = prix_achat;
    // The promotion is attached only when it really lowered the price; otherwise promo_id is left
    // unset.
    if (promo && priced.reduction > 0)
        line.promo_id = promo->value(QStringLiteral("id"));
    // Must follow the assignment of prix_vente, from which the sub-total is derived.
    line.set_quantite(quantite);
    return line;
}

// A type missing from the table is recorded as cash, so a new sale type paid otherwise needs its
// own entry here.
QString payment_mode(const QString& type_vente)
{
    static const QHash<QString, QString> modes = {
        {QStringLiteral("Comptoir"), QStringLiteral("Espèces")},
        {QStringLiteral("Chiffa"), QStringLiteral("Carte Chiffa")},
        {QStringLiteral("CASNOS"), QStringLiteral("CASNOS")},
        {QStringLiteral("Mutuelle"), QStringLiteral("Mutuelle")},
        {QStringLiteral("Militaire"), QStringLiteral("Militaire")},
        {QStringLiteral("Mixte"), QStringLiteral("Mixte")},
    };
    return modes.value(type_vente, QStringLiteral("Espèces"));
}

QString third_party_label(const QString& type_vente)
{
    static const QHash<QString, QString> labels = {
        {QStringLiteral("Chiffa"), QStringLiteral("Montant Carte Chifa (DA) :")},
        {QStringLiteral("CASNOS"), QStringLiteral("Montant CASNOS (DA) :")},
        {QStringLiteral("Mutuelle"), QStringLiteral("Montant Mutuelle (DA) :")},
        {QStringLiteral("Militaire"), QStringLiteral("Montant Caisse militaire (DA) :")},
        {QStringLiteral("Mixte"), QStringLiteral("Montant pris en charge (DA) :")},
    };
    return labels.value(type_vente, QStringLiteral("Montant tiers (DA) :"));
}

// Works out how many of the requested points can be used and what they are worth. record_sale()
// calls it again under its lock, so a result obtained earlier is only a preview.
LoyaltyDiscount loyalty_discount(
    Database& db, const SettingsManager& settings, const QVariant& client_id, int points_to_use, double gross)
{
    const loyalty::Rules rules = loyalty::read_rules(settings);
    const bool has_client = !client_id.isNull() && client_id.isValid();
    LoyaltyDiscount r;
    r.points = std::max(0, points_to_use);
    // Nothing to deduct: the balance is not read, and the requested points are returned as they
    // are, with negatives raised to 0.
    if (!rules.enabled || !has_client || r.points == 0)
        return r;
    const auto d =
        loyalty::discount_for(rules, has_client, loyalty::client_balance(db, client_id), points_to_use, gross);
    // The comparison must come before r.points is overwritten. If 500 points are asked and
    // discount_for() answers 300, capped becomes true and points becomes 300.
    r.capped = d.points_field != r.points;
    r.points = d.points_field;
    r.discount = round_centime(d.discount);
    r.spent = d.points_spent;
    return r;
}

namespace {

QString two(double v)
{
    return QString::number(v, 'f', 2);
}

} // namespace

// Adds the sold units to the prescription's delivered quantities, then derives its status from the
// totals. It opens no transaction of its own; record_sale() calls it inside the one it holds.
void apply_sale_to_ordonnance(Database& db, const QVariant& ordonnance_id, const QList<CartLine>& lines)
{
    // The same product may sit on several cart lines, so units are summed per product first.
    QHash<qint64, qint64> sold;
    for (const auto& l : lines)
        sold[l.id] += l.quantite;
    const Rows rows = db.fetchall(QStringLiteral("SELECT id, medicament_id, quantite_prescrite, quantite_delivree "
                                                 "FROM ordonnance_lignes WHERE ordonnance_id = ? ORDER BY id"),
                                  {ordonnance_id});
    qint64 prescribed = 0;
    qint64 delivered = 0;
    for (const Row& r : rows) {
        const int prescrite = r.value(2).toInt();
        int delivree = r.value(3).toInt();
        const QVariant med = r.value(1);
        if (!med.isNull() && sold.contains(med.toLongLong())) {
            // Delivery is capped at the prescribed quantity: with 10 prescribed, 8 delivered and 5
            // sold, the line stops at 10. The sum is made in 64 bits so that it cannot overflow an
            // int.
            const qint64 next = std::min<qint64>(qint64(delivree) + sold.value(med.toLongLong()), prescrite);
            if (next != delivree) {
                delivree = int(next);
                db.execute(QStringLiteral("UPDATE ordonnance_lignes SET quantite_delivree = ? WHERE id = ?"),
                           {delivree, r.value(0)});
            }
        }
        // Lines the sale did not touch count too, including those without a product id, because
        // the status describes the whole prescription.
        prescribed += prescrite;
        delivered += delivree;
    }
    // With 20 units prescribed, 20 delivered give "Délivrée", 5 give "Partielle" and 0 "En
    // attente". When nothing is prescribed the status is left alone, since 0 >= 0 would read as
    // delivered.
    if (prescribed > 0) {
        const QString statut = delivered >= prescribed ? QStringLiteral("Délivrée")
                               : delivered > 0         ? QStringLiteral("Partielle")
                                                       : QStringLiteral("En attente");
        db.execute(QStringLiteral("UPDATE ordonnances SET statut = ? WHERE id = ?"), {statut, ordonnance_id});
    }
}

namespace {

// Every caller (page, import, sync, tool) gets the same refusal for input no real sale has.
void validate(const SaleInput& in)
{
    // Throws, so the first failed check ends the validation and is the one reported.
    const auto refuse = [](const QString& why) {
        throw SaleError(SaleError::Kind::Invalid, QStringLiteral("Vente refusée"), why);
    };
    if (in.statut != STATUT_VALIDEE && in.statut != STATUT_EN_INSTANCE)
        refuse(QStringLiteral("Statut de vente inconnu : « ") + in.statut + QStringLiteral(" »."));
    // An empty type is accepted here because record_sale() replaces it with "Comptoir".
    if (!in.type_vente.isEmpty()) {
        bool known = false;
        for (const auto& t : config::sale_types())
            known = known || t.code == in.type_vente;
        if (!known)
            refuse(QStringLiteral("Type de vente inconnu : « ") + in.type_vente + QStringLiteral(" »."));
    }
    if (!bounds::finite_in(in.montant_paye, 0, bounds::MAX_AMOUNT))
        refuse(QStringLiteral("Montant payé invalide : saisissez un montant entre 0 et ") +
               format_amount(bounds::MAX_AMOUNT) + QStringLiteral(" DA."));
    if (!bounds::finite_in(in.montant_tiers, 0, bounds::MAX_AMOUNT))
        refuse(QStringLiteral("Montant tiers invalide : saisissez un montant entre 0 et ") +
               format_amount(bounds::MAX_AMOUNT) + QStringLiteral(" DA."));
    if (in.points_to_use < 0)
        refuse(QStringLiteral("Points de fidélité invalides."));
    for (const auto& l : in.lines) {
        // Must be tested on the caller's lines: set_quantite() would later raise a 0 or negative
        // quantity to 1 and hide the error.
        if (l.quantite < 1 || l.quantite > bounds::MAX_UNITS)
            refuse(QStringLiteral("Quantité invalide pour ") + l.nom + QStringLiteral(" : entre 1 et ") +
                   QString::number(bounds::MAX_UNITS) + QStringLiteral("."));
        if (!bounds::finite_in(l.prix_vente, 0, bounds::MAX_UNIT_PRICE) ||
            !bounds::finite_in(l.prix_achat, 0, bounds::MAX_UNIT_PRICE) ||
            !bounds::finite_in(l.remise_unitaire, 0, bounds::MAX_UNIT_PRICE))
            refuse(QStringLiteral("Prix invalide pour ") + l.nom + QStringLiteral(" : entre 0 et ") +
                   format_amount(bounds::MAX_UNIT_PRICE) + QStringLiteral(" DA."));
    }
}

} // namespace

// Records the sale and returns the figures as stored. A refusal throws SaleError; those raised
// once the loyalty discount is known carry it, so the caller can show the points and discount that
// were really applied.
SaleRecord record_sale(Database& db, const SettingsManager& settings, const SaleInput& in)
{
    if (in.lines.isEmpty())
        throw SaleError(SaleError::Kind::EmptyCart, QStringLiteral("Panier vide"),
                        QStringLiteral("Ajoutez des produits au panier."));
    validate(in);

    const bool validated = in.statut == STATUT_VALIDEE;
    const bool has_client = !in.client_id.isNull() && in.client_id.isValid();
    const bool has_ordonnance = !in.ordonnance_id.isNull() && in.ordonnance_id.isValid();

    // The lines are copied because the input is const, and every figure below comes from this
    // cart.
    Cart cart;
    for (const auto& l : in.lines) {
        CartLine line = l;
        line.set_quantite(l.quantite); // sub-totals to the centime whatever the caller held
        cart.append(line);
    }

    // The write lock is taken before the balance is read, so the points cannot move underneath.
    Transaction tx(db);

    SaleRecord rec;
    rec.statut = in.statut;
    rec.type_vente = in.type_vente.isEmpty() ? QStringLiteral("Comptoir") : in.type_vente;
    rec.mode_paiement = payment_mode(rec.type_vente);
    rec.gross = cart.gross();
    // Computed from the gross amount and the balance stored now, whatever the caller displayed
    // before.
    const LoyaltyDiscount loyalty = loyalty_discount(db, settings, in.client_id, in.points_to_use, rec.gross);
    rec.loyalty_discount = loyalty.discount;
    rec.points_field = loyalty.points;
    // Only the loyalty discount is subtracted, since the promotions are already in the gross: 270
    // less 20 of loyalty gives 250.
    rec.total = round_centime(rec.gross - loyalty.discount);
    rec.points_utilises = loyalty.spent;
    const double promo = cart.promo_reduction();

    // Only a validated sale has to be paid; for a pending one the amounts sent by the caller are
    // not used.
    if (validated) {
        rec.paid = round_centime(in.montant_paye);
        // For a type outside the third-party codes the amount is dropped, so it cannot help to
        // cover the total.
        rec.tiers = config::third_party_codes().contains(rec.type_vente) ? round_centime(in.montant_tiers) : 0.0;
        if (!covers(rec.paid + rec.tiers, rec.total))
            throw SaleError(SaleError::Kind::InsufficientAmount, QStringLiteral("Montant insuffisant"),
                            QStringLiteral("Le montant est insuffisant. Total : ") + two(rec.total) +
                                QStringLiteral(" DA"),
                            loyalty);
    }
    rec.profit = cart.profit();

    // Stock leaves for pending sales as well, not only validated ones. A shortage on a later line
    // throws after earlier lines were dispensed, which is why this runs inside the transaction.
    for (const auto& line : cart.lines()) {
        try {
            stock::dispense(db, line.id, line.quantite);
        } catch (const stock::InsufficientStockError& e) {
            const QString detail = e.expiry_detail();
            throw SaleError(SaleError::Kind::Stock, QStringLiteral("Erreur de stock"),
                            QStringLiteral("Stock insuffisant pour : ") + line.nom +
                                (detail.isEmpty() ? QString() : QLatin1Char('\n') + detail),
                            loyalty);
        }
    }

    // Points are earned on the total after the loyalty discount, not on the gross.
    rec.points_gagnes = loyalty::points_for_sale(loyalty::read_rules(settings), validated, has_client, rec.total);
    // Both kinds of discount together: 30 of promotions and 20 of loyalty are stored as 50,
    // although only the 20 were subtracted from the gross.
    rec.remise_totale = round_centime(promo + loyalty.discount);

    // Without an open shift the sale is still recorded, with no shift attached.
    if (const auto shift = caisse::current_shift(db, in.user_id))
        rec.shift_id = shift->value(QStringLiteral("id"));

    // A sale without a client or prescription stores null in that column.
    rec.vente_id =
        db.execute(QStringLiteral("INSERT INTO ventes (total, montant_paye, mode_paiement, type_vente, "
                                  "montant_carte_sante, profit, user_id, client_id, statut, ordonnance_id, "
                                  "points_utilises, points_gagnes, remise_totale, shift_id) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                   {rec.total, rec.paid, rec.mode_paiement, rec.type_vente, rec.tiers, rec.profit, in.user_id,
                    has_client ? in.client_id : QVariant(), rec.statut, has_ordonnance ? in.ordonnance_id : QVariant(),
                    rec.points_utilises, rec.points_gagnes, rec.remise_totale, rec.shift_id})
            .lastrowid;

    if (has_client)
        loyalty::apply_sale_points(db, in.user_id, in.client_id, rec.points_utilises, rec.points_gagnes);

    // The unit price stored is the one after promotion, and retours::refund() later pays back at
    // that price.
    for (const auto& line : cart.lines())
        db.execute(QStringLiteral("INSERT INTO details_vente (vente_id, medicament_id, quantite, prix_unitaire, "
                                  "sous_total) VALUES (?, ?, ?, ?, ?)"),
                   {rec.vente_id, line.id, line.quantite, line.prix_vente, line.sous_total});

    if (has_ordonnance)
        apply_sale_to_ordonnance(db, in.ordonnance_id, cart.lines());

    db.log(in.user_id, QStringLiteral("VENTE"),
           QStringLiteral("Vente #") + QString::number(rec.vente_id) + QStringLiteral(" | ") + two(rec.total) +
               QStringLiteral(" DA | ") + rec.type_vente + QStringLiteral(" | ") + rec.mode_paiement +
               QStringLiteral(" | ") + rec.statut);
    tx.commit();

    // Given to the caller but not stored. Paying 300 for a total of 250 gives 50; the floor at 0
    // covers a pending sale, where the difference would be negative.
    rec.change = std::max(0.0, round_centime(rec.paid + rec.tiers - rec.total));
    return rec;
}

// The inner join means that a prescription whose client row is gone is reported as not found, just
// like an unknown id.
std::optional<Ordonnance> read_ordonnance(Database& db, qint64 ordonnance_id)
{
    const auto head = db.fetchone(QStringLiteral("SELECT o.id, o.statut, o.client_id, c.nom FROM ordonnances o "
                                                 "JOIN clients c ON c.id = o.client_id WHERE o.id = ?"),
                                  {ordonnance_id});
    if (!head)
        return std::nullopt;
    Ordonnance o;
    o.id = head->value(0).toLongLong();
    o.statut = head->value(1).toString();
    o.client_id = head->value(2).toLongLong();
    o.patient = head->value(3).toString();
    for (const Row& r : db.fetchall(QStringLiteral("SELECT medicament_id, nom_medicament, quantite_prescrite, "
                                                   "quantite_delivree FROM ordonnance_lignes "
                                                   "WHERE ordonnance_id = ? ORDER BY id"),
                                    {ordonnance_id}))
        o.lines.append({r.value(0), r.value(1).toString(), r.value(2).toInt(), r.value(3).toInt()});
    return o;
}

// The date is bound first because the placeholder inside sellable_sql() comes before the one for
// the id in the query text. MAX(0, ...) shows a negative stock as 0.
std::optional<Product> read_product(Database& db, qint64 medicament_id)
{
    // The stock offered is what may be sold: expired lots do not count.
    const auto r = db.fetchone(QStringLiteral("SELECT m.id, m.nom, MAX(0, ") + stock::sellable_sql() +
                                   QStringLiteral("), m.prix_vente, m.prix_achat FROM medicaments m WHERE m.id = ?"),
                               {dates::local_today_iso(), medicament_id});
    if (!r)
        return std::nullopt;
    Product p;
    // This is the price before promotion; make_line() applies the promotion and takes the purchase
    // price as a separate argument.
    p.entry = {r->value(0).toLongLong(), r->value(1).toString(), r->value(2).toInt(), r->value(3).toDouble()};
    p.prix_achat = r->value(4).toDouble();
    return p;
}

} // namespace sales
