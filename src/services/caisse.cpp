/*
 * Opens, totals and closes cashiers' shifts at the drawer. summarise() works out a shift's figures
 * from its validated sales; shift_summary() returns them as they stand, while close_shift() also
 * stores the expected cash and its difference from the counted cash. Opening and closing each do
 * their checks, write and journal entry inside one transaction, so the state they check is the
 * state they change. Amounts are rounded with round_centime() before being stored or compared.
 */
#include "services/caisse.h"

#include "core/money.h"
#include "database/database.h"

#include <algorithm>

namespace caisse {

using money::round_centime;

namespace {

// Takes no transaction of its own; close_shift() calls it inside its transaction, once for the
// checks and once after the update.
std::optional<QVariantMap> read_shift(Database& db, qint64 shift_id)
{
    const auto row = db.fetchone(QStringLiteral("SELECT * FROM caisse_shifts WHERE id = ?"), {shift_id});
    if (!row)
        return std::nullopt;
    return row->toMap();
}

ShiftSummary summarise(Database& db, const QVariantMap& shift)
{
    ShiftSummary s;
    s.shift = shift;
    // One pass over the shift's validated rows, grouped by type; the change of a sale is what was
    // tendered beyond its total, so the drawer keeps only the rest.
    const Rows rows = db.fetchall(
        QStringLiteral("SELECT type_vente, COUNT(*), TOTAL(total), "
                       "TOTAL(montant_paye), "
                       "TOTAL(MAX(0, montant_paye + COALESCE(montant_carte_sante, 0) - total)), "
                       "TOTAL(COALESCE(montant_carte_sante, 0)), TOTAL(COALESCE(remise_totale, 0)) "
                       "FROM ventes WHERE shift_id = ? AND statut = 'Validée' GROUP BY type_vente"),
        {shift.value(QStringLiteral("id"))});
    // Sums stay unrounded until every type has been added, so rounding errors don't build up from
    // group to group. TOTAL yields 0.0 where SUM would yield null, so a group of null amounts adds
    // nothing.
    double brut = 0, paye = 0, rendu = 0, chifa = 0, remises = 0, retours = 0;
    for (const Row& r : rows) {
        const QString type = r.value(0).toString();
        s.by_type.append({type, r.value(1).toInt(), round_centime(r.value(2).toDouble())});
        // Refunds appear in by_type but stay out of the sale count, turnover, change and
        // discounts; only their paid amount is kept, for the expected cash.
        if (type == RETOUR) {
            retours += r.value(3).toDouble();
            continue;
        }
        s.nb_ventes += r.value(1).toInt();
        brut += r.value(2).toDouble();
        paye += r.value(3).toDouble();
        rendu += r.value(4).toDouble();
        chifa += r.value(5).toDouble();
        remises += r.value(6).toDouble();
    }
    // Types with equal totals keep the order in which the query returned them.
    std::stable_sort(s.by_type.begin(), s.by_type.end(),
                     [](const TypeFigure& a, const TypeFigure& b) { return a.total > b.total; });
    s.ca_brut = round_centime(brut);
    s.rendu = round_centime(rendu);
    // For a total of 1000 with 800 on the card and 500 tendered, the change is 500 + 800 - 1000 =
    // 300, so the drawer keeps 200.
    s.ca_cash = round_centime(paye - rendu);
    s.ca_chifa = round_centime(chifa);
    s.remises = round_centime(remises);
    s.retours = round_centime(retours);
    // Refund amounts are zero or negative, hence added: a float of 5000, cash of 200 and refunds
    // of -50 give 5150.
    s.expected_cash =
        round_centime(shift.value(QStringLiteral("opening_cash")).toDouble() + s.ca_cash + s.retours);
    return s;
}

} // namespace

QVariantMap ShiftSummary::to_map() const
{
    QVariantList types;
    for (const TypeFigure& t : by_type)
        types.append(QVariantMap{{QStringLiteral("type"), t.type}, {QStringLiteral("n"), t.n},
                                 {QStringLiteral("total"), t.total}});
    return {{QStringLiteral("shift"), shift},
            {QStringLiteral("nb_ventes"), nb_ventes},
            {QStringLiteral("ca_brut"), ca_brut},
            {QStringLiteral("ca_cash"), ca_cash},
            {QStringLiteral("rendu"), rendu},
            {QStringLiteral("ca_chifa"), ca_chifa},
            {QStringLiteral("remises"), remises},
            {QStringLiteral("retours"), retours},
            {QStringLiteral("expected_cash"), expected_cash},
            {QStringLiteral("by_type"), types}};
}

std::optional<QVariantMap> current_shift(Database& db, const QVariant& user_id)
{
    // Without a user there is no shift to look for, so the query is skipped.
    if (user_id.isNull() || !user_id.isValid())
        return std::nullopt;
    const auto row = db.fetchone(QStringLiteral("SELECT * FROM caisse_shifts WHERE user_id = ? AND statut = 'Ouvert' "
                                                "ORDER BY id DESC LIMIT 1"),
                                 {user_id});
    if (!row)
        return std::nullopt;
    return row->toMap();
}

qint64 open_shift(Database& db, const QVariant& user_id, double opening_cash, const QString& remarques)
{
    followup::require_amount(opening_cash, QStringLiteral("Shift"), QStringLiteral("Fond de caisse"));
    // Rounded once here, so the stored float and the journalled one are the same.
    const double fond = round_centime(opening_cash);
    // BEGIN IMMEDIATE: a second workstation opening for the same user waits here, then sees this shift.
    Transaction tx(db);
    const QVariantMap user = followup::require_user(db, user_id);
    // Must run inside the transaction: checked earlier, two workstations could both find no open
    // shift and both insert one. It searches with the id from the user row, the same one the
    // insert uses.
    if (const auto open = current_shift(db, user.value(QStringLiteral("id"))))
        throw followup::RefusedError(QStringLiteral("Shift"), QStringLiteral("Shift #%1 déjà ouvert pour cet utilisateur."),
                                     {open->value(QStringLiteral("id")).toString()});
    // Neither `statut` nor an opening time is given here, so the table's defaults supply them;
    // current_shift() finds the new row only if its status is 'Ouvert'.
    const qint64 id =
        db.execute(QStringLiteral("INSERT INTO caisse_shifts (user_id, opening_cash, remarques) VALUES (?, ?, ?)"),
                   {user.value(QStringLiteral("id")), fond, followup::null_if_blank(remarques)})
            .lastrowid;
    // Journalled before the commit so that the shift and its entry are saved together.
    db.log(user_id, QStringLiteral("SHIFT_OPEN"),
           QStringLiteral("#") + QString::number(id) + QStringLiteral(" | fond ") + format_amount(fond) +
               QStringLiteral(" DA"));
    tx.commit();
    return id;
}

// The status isn't checked, and the figures are recomputed from the sales even for a closed shift;
// the stored expected cash is only part of the returned row.
ShiftSummary shift_summary(Database& db, qint64 shift_id)
{
    const auto shift = read_shift(db, shift_id);
    if (!shift)
        throw followup::RefusedError(QStringLiteral("Shift"), QStringLiteral("Shift #%1 introuvable."),
                                     {QString::number(shift_id)});
    return summarise(db, *shift);
}

ShiftSummary
close_shift(Database& db, const QVariant& user_id, qint64 shift_id, double counted_cash, const QString& remarques)
{
    followup::require_amount(counted_cash, QStringLiteral("Shift"), QStringLiteral("Espèces comptées"));
    const double counted = round_centime(counted_cash);
    Transaction tx(db);
    const QVariantMap user = followup::require_user(db, user_id);
    const auto shift = read_shift(db, shift_id);
    if (!shift)
        throw followup::RefusedError(QStringLiteral("Shift"), QStringLiteral("Shift #%1 introuvable."),
                                     {QString::number(shift_id)});
    // Tested before the cashier's rights, so a closed shift is reported as closed to whoever asks.
    if (shift->value(QStringLiteral("statut")).toString() != OUVERT)
        throw followup::RefusedError(QStringLiteral("Shift"), QStringLiteral("Shift #%1 déjà fermé."),
                                     {QString::number(shift_id)});
    // The shift's own cashier passes on the id match alone; for other users is_admin() decides.
    if (shift->value(QStringLiteral("user_id")) != user.value(QStringLiteral("id")) && !followup::is_admin(user))
        throw followup::RefusedError(QStringLiteral("Shift"),
                                     QStringLiteral("Seul le caissier du shift ou un administrateur peut le clôturer."));

    // Computed inside the transaction, so the expected cash stored below rests on the sales seen
    // at closing.
    const ShiftSummary before = summarise(db, *shift);
    // Negative when cash is missing: 5100 counted against 5150 expected gives -50. A surplus is
    // positive.
    const double ecart = round_centime(counted - before.expected_cash);
    const QVariant remark = followup::null_if_blank(remarques);
    // A null remark makes COALESCE keep the one already in the row. The status is repeated in the
    // WHERE so that a closed shift can't be overwritten.
    const ExecResult done = db.execute(
        QStringLiteral("UPDATE caisse_shifts SET closed_at = CURRENT_TIMESTAMP, counted_cash = ?, expected_cash = ?, "
                       "ecart = ?, statut = 'Fermé', remarques = COALESCE(?, remarques) "
                       "WHERE id = ? AND statut = 'Ouvert'"),
        {counted, before.expected_cash, ecart, remark, shift_id});
    // No row changed means the shift was no longer open, so this throws before anything is
    // journalled.
    if (done.rowcount != 1)
        throw followup::RefusedError(QStringLiteral("Shift"), QStringLiteral("Shift #%1 déjà fermé."),
                                     {QString::number(shift_id)});
    db.log(user_id, QStringLiteral("SHIFT_CLOSE"),
           QStringLiteral("#") + QString::number(shift_id) + QStringLiteral(" | compté ") + format_amount(counted) +
               QStringLiteral(" | attendu ") + format_amount(before.expected_cash) + QStringLiteral(" | écart ") +
               followup::signed_amount(ecart));
    // Closing changes only the shift row, so the sales figures are reused and just that row is
    // read again, to return its closing time, counted cash and status. Should the read find
    // nothing, the earlier row is kept.
    ShiftSummary after = before;
    after.shift = read_shift(db, shift_id).value_or(before.shift);
    // Comes after the last read, so the returned row is the one this transaction wrote.
    tx.commit();
    return after;
}

} // namespace caisse
