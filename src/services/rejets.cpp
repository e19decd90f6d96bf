/*
 * Lists, records and updates rejected claims attached to sales, and searches for the sales a new
 * rejection may concern. One SQL builder serves both listing functions, so the map rows and the
 * compact rows come from the same filter in the same order. The sale search chooses its query by
 * the shape of the text and falls back to a walk over the sales, checked row by row. Writes run in
 * a transaction that also holds the user check and the journal entry, and refusals are thrown
 * before the commit.
 */
#include "services/rejets.h"

#include "core/dates.h"
#include "core/money.h"
#include "database/database.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sqlite3.h>

namespace rejets {

namespace {

// The column order matters: the walk at the end of eligible_sales reads these six columns by
// position, while the other readers use their names.
const QString SALE_COLUMNS = QStringLiteral(
    "SELECT v.id, v.date_vente, v.total, v.montant_carte_sante, v.type_vente, c.nom AS patient "
    "FROM ventes v LEFT JOIN clients c ON c.id = v.client_id ");

// The same five types as eligible_types(), written as an SQL list. The two must change together,
// or the search would offer sales that save_rejet refuses, or hide some that it accepts.
QString types_in()
{
    return QStringLiteral("('Chiffa', 'CASNOS', 'Mutuelle', 'Militaire', 'Mixte')");
}

} // namespace

// save_rejet also checks the incoming status against this list, so a status added here becomes
// storable there.
const QStringList& statuts()
{
    static const QStringList list = {EN_ATTENTE, RE_DEPOSE, RECOUVRE, PERDU};
    return list;
}

QString statut_color(const QString& statut)
{
    if (statut == EN_ATTENTE)
        return QStringLiteral("warning");
    if (statut == RE_DEPOSE)
        return QStringLiteral("accent");
    if (statut == RECOUVRE)
        return QStringLiteral("primary");
    if (statut == PERDU)
        return QStringLiteral("danger");
    return QString();
}

const QStringList& motifs()
{
    static const QStringList list = {
        QStringLiteral("Code patient invalide"),        QStringLiteral("Médicament hors nomenclature"),
        QStringLiteral("Dépassement de plafond"),       QStringLiteral("Signature manquante"),
        QStringLiteral("Doublon"),                      QStringLiteral("Période non couverte"),
        QStringLiteral("Pièce justificative manquante"), QStringLiteral("Autre")};
    return list;
}

const QStringList& eligible_types()
{
    static const QStringList list = {QStringLiteral("Chiffa"), QStringLiteral("CASNOS"), QStringLiteral("Mutuelle"),
                                     QStringLiteral("Militaire"), QStringLiteral("Mixte")};
    return list;
}

namespace {

// The list statement and its parameters for a search text and a status filter.
QString list_sql(const QString& search, const QString& filter, QStringList& params)
{
    // The sale is read for its client only. Rejected sales are spread over years of sales, one
    // per page of the table: the narrow (id, client_id) index holds them in a few pages that stay
    // cached, where the planner would pick the table's own key.
    QString sql = QStringLiteral(
        "SELECT r.id, r.date_rejet, r.vente_id, c.nom AS patient, r.montant_rejete, r.motif, r.statut, "
        "r.date_traitement FROM rejets_chifa r LEFT JOIN ventes v INDEXED BY idx_ventes_id_client "
        "ON v.id = r.vente_id LEFT JOIN clients c ON c.id = v.client_id WHERE 1 = 1");
    const QString s = search.trimmed();
    if (!s.isEmpty()) {
        // The sale id is cast to text so that part of a number matches: "12" finds sales 12, 312
        // and 1250.
        sql += QStringLiteral(" AND (CAST(r.vente_id AS TEXT) LIKE ? ESCAPE '\\' OR r.motif LIKE ? ESCAPE '\\' "
                              "OR c.nom LIKE ? ESCAPE '\\')");
        const QString like = followup::contains_pattern(s);
        // One value for each of the three placeholders above. The parameters must be appended in
        // the order of the `?` in the statement, so the status filter comes after them.
        params << like << like << like;
    }
    if (!filter.isEmpty() && filter != QStringLiteral("Tous")) {
        sql += QStringLiteral(" AND r.statut = ?");
        params << filter;
    }
    sql += QStringLiteral(" ORDER BY r.date_rejet DESC, r.id DESC");
    return sql;
}

// NULL becomes a null QString. The text is fetched before its byte count, because fetching it may
// convert the value and so change the count.
QString column_text(sqlite3_stmt* st, int i)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return text ? QString::fromUtf8(text, sqlite3_column_bytes(st, i)) : QString();
}

} // namespace

QList<QVariantMap> list_rejets(Database& db, const QString& search, const QString& filter)
{
    QStringList params;
    const QString sql = list_sql(search, filter, params);
    QList<QVariantMap> out;
    for (const Row& r : db.fetchall(sql, QVariantList(params.cbegin(), params.cend())))
        out.append(r.toMap());
    return out;
}

// Steps the SQLite statement directly and reads by position, so the indexes below must follow the
// column order in list_sql.
QList<RejetRow> list_rejet_rows(Database& db, const QString& search, const QString& filter)
{
    QStringList params;
    const QByteArray sql = list_sql(search, filter, params).toUtf8();
    sqlite3* c = db.conn();
    const database::RawStatement guard = database::prepare_raw(c, sql);
    sqlite3_stmt* st = guard.get();
    int rc = SQLITE_OK;
    for (int i = 0; i < params.size(); ++i) {
        const QByteArray v = params.at(i).toUtf8();
        // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because `v` is
        // destroyed at the end of each round, before the statement runs. SQLite numbers parameters
        // from 1, hence `i + 1`.
        rc = sqlite3_bind_text(st, i + 1, v.constData(), int(v.size()), SQLITE_TRANSIENT);
        if (rc != SQLITE_OK)
            database::throw_error(c, rc, QStringLiteral("bind"));
    }
    QList<RejetRow> out;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        RejetRow r;
        r.id = sqlite3_column_int64(st, 0);
        r.date_rejet = column_text(st, 1);
        r.vente_id = sqlite3_column_int64(st, 2);
        r.patient = column_text(st, 3);
        r.montant_rejete = sqlite3_column_double(st, 4);
        r.motif = column_text(st, 5);
        r.statut = column_text(st, 6);
        r.date_traitement = column_text(st, 7);
        out.append(std::move(r));
    }
    // The loop ends on any code other than a row. Only SQLITE_DONE means that the list is
    // complete; with another code the rows read so far are dropped and the error is thrown.
    if (rc != SQLITE_DONE)
        database::throw_error(c, rc, QString::fromUtf8(sql));
    return out;
}

// Recovered rejections count in `n` but in neither amount. The sums are rounded once at the end,
// to remove the binary noise of adding: 0.1 + 0.2 becomes 0.3 again.
Totals totals(const QList<RejetRow>& rows)
{
    Totals t;
    for (const RejetRow& r : rows) {
        ++t.n;
        if (r.statut == EN_ATTENTE || r.statut == RE_DEPOSE)
            t.pending += r.montant_rejete;
        else if (r.statut == PERDU)
            t.lost += r.montant_rejete;
    }
    t.pending = money::round_centime(t.pending);
    t.lost = money::round_centime(t.lost);
    return t;
}

// Same rules as the overload above, for rows from list_rejets; the two must stay in step.
Totals totals(const QList<QVariantMap>& rows)
{
    Totals t;
    for (const QVariantMap& r : rows) {
        ++t.n;
        const QString st = r.value(QStringLiteral("statut")).toString();
        const double m = r.value(QStringLiteral("montant_rejete")).toDouble();
        if (st == EN_ATTENTE || st == RE_DEPOSE)
            t.pending += m;
        else if (st == PERDU)
            t.lost += m;
    }
    t.pending = money::round_centime(t.pending);
    t.lost = money::round_centime(t.lost);
    return t;
}

namespace {

// The whole numbers from 1 to `max` whose decimal text contains the digits `digits`, ascending;
// nothing when there could be `cap` or more of them.
std::optional<QList<qint64>> ids_containing(const QString& digits, qint64 max, int cap)
{
    const int len = int(digits.size());
    const int max_len = int(QString::number(max).size());
    // When the digits are longer than `max` itself, neither loop below runs and the result is an
    // empty list, whatever this conversion gave.
    const qint64 core = digits.toLongLong();
    const auto pow10 = [](int e) {
        qint64 p = 1;
        while (e-- > 0)
            p *= 10;
        return p;
    };
    // Every number of n digits is a prefix of k digits, the given digits, then a suffix.
    qint64 count = 0;
    // Counts the candidates before building them. For "1234" and a `max` of 50000: one number of
    // four digits, then ten that start with the digits (12340 to 12349) and nine that end with
    // them (11234 to 91234), so 20. Those above `max` are counted here too, which makes this an
    // upper estimate.
    for (int n = len; n <= max_len && count < cap; ++n)
        for (int k = 0; k <= n - len; ++k)
            count += (k == 0 ? 1 : 9 * pow10(k - 1)) * pow10(n - len - k);
    if (count >= cap)
        return std::nullopt;
    QList<qint64> out;
    for (int n = len; n <= max_len; ++n)
        for (int k = 0; k <= n - len; ++k) {
            // With "0123", digits placed first would give 01235, which is really 1235 and does not
            // contain them. A prefix is needed, as in 10123.
            if (k == 0 && digits.front() == u'0')
                continue; // no leading zero
            const qint64 tail = pow10(n - len - k);
            // A prefix of k digits runs from 10^(k-1) to 10^k - 1, so it never starts with a zero.
            // For k = 0 there is a single round with prefix 0, which adds nothing to the number.
            for (qint64 prefix = k == 0 ? 0 : pow10(k - 1); prefix < (k == 0 ? 1 : pow10(k)); ++prefix)
                for (qint64 suffix = 0; suffix < tail; ++suffix) {
                    // With prefix 7, digits "1234", a tail of 10 and suffix 5: (7 * 10000 + 1234)
                    // * 10 + 5 = 712345.
                    const qint64 v = (prefix * pow10(len) + core) * tail + suffix;
                    if (v >= 1 && v <= max)
                        out.append(v);
                }
        }
    // A number that holds the digits twice is built twice: 121212 contains "1212" at its start and
    // again after the prefix 12. Sorting puts such duplicates side by side, as std::unique needs.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

} // namespace

// Tries the narrow searches first: a valid month or day, an empty text, a text with a letter, then
// a run of four digits or more. The first that applies returns its result; when too many clients
// or ids match, control goes on to the walk at the end. Whichever way is taken, the rows have the
// same keys and run from newest to oldest.
QList<QVariantMap> eligible_sales(Database& db, const QString& text, int limit)
{
    // "+" keeps the planner on the date index, walked newest first until `limit` rows matched.
    QString sql = SALE_COLUMNS + QStringLiteral("WHERE +v.statut = 'Validée' AND +v.type_vente IN ") + types_in();
    QVariantList params;
    const QString s = text.trimmed().toLower();
    QList<QVariantMap> out;
    // A month or a day (YYYY-MM, YYYY-MM-DD) can only be found in the sale date: a range on the
    // date index instead of a walk over every sale.
    static const QRegularExpression month_or_day(QStringLiteral("^(\\d{4})-(\\d{2})(?:-(\\d{2}))?$"));
    const QRegularExpressionMatch m = month_or_day.match(s);
    // Without a match the year and month are 0, which gives an invalid date. A text of the right
    // shape but no real date, such as "2024-13", is invalid too and goes on to the other searches.
    // A month alone starts on day 1.
    const QDate first(m.hasMatch() ? m.captured(1).toInt() : 0, m.hasMatch() ? m.captured(2).toInt() : 0,
                      m.hasMatch() && m.capturedLength(3) ? m.captured(3).toInt() : 1);
    if (m.hasMatch() && first.isValid()) {
        // The end is exclusive, so that times on the last day are kept: "2024-02" reads from
        // 2024-02-01 up to, not including, 2024-03-01.
        const QDate end = m.capturedLength(3) ? first.addDays(1) : first.addMonths(1);
        sql += QStringLiteral(" AND v.date_vente >= ? AND v.date_vente < ? ORDER BY v.date_vente DESC, v.id DESC "
                              "LIMIT ?");
        params << first.toString(Qt::ISODate) << end.toString(Qt::ISODate) << limit;
        for (const Row& r : db.fetchall(sql, params))
            out.append(r.toMap());
        return out;
    }
    if (s.isEmpty()) {
        sql += QStringLiteral(" ORDER BY v.date_vente DESC, v.id DESC LIMIT ?");
        params << limit;
        for (const Row& r : db.fetchall(sql, params))
            out.append(r.toMap());
        return out;
    }
    // LIKE ignores the case of ASCII letters only; the exact lower-case test below decides. One `_`
    // per character, also for one outside the BMP (two UTF-16 units).
    QString loose = QStringLiteral("%");
    // The search text "élan" becomes `%_lan%`. This finds "Élan", which LIKE would miss if given
    // the lower-case "é", but also "clan", which the exact test removes later. The wildcards and
    // the backslash are escaped so that they stand for themselves.
    for (const char32_t ch : s.toUcs4()) {
        if (ch == U'%' || ch == U'_' || ch == U'\\')
            loose += QString(u'\\') + QChar(char16_t(ch));
        else
            loose += ch < 128 ? QString(QChar(char16_t(ch))) : QStringLiteral("_");
    }
    loose += u'%';
    // The exact test for a row of the walk. `s` is already in lower case, so the client name is
    // lowered too, and the date is cut to its first ten characters so that the time of day cannot
    // match.
    const auto hit = [&s](const QVariantMap& r) {
        return r.value(QStringLiteral("id")).toString().contains(s) ||
               r.value(QStringLiteral("patient")).toString().toLower().contains(s) ||
               r.value(QStringLiteral("date_vente")).toString().left(10).contains(s);
    };

    // A text with a letter can only be found in a client name: when few clients match, their sales
    // are read through the client index instead of walking every sale.
    constexpr int FEW_CLIENTS = 400;
    if (std::any_of(s.cbegin(), s.cend(), [](QChar ch) { return ch.isLetter(); })) {
        QStringList clients;
        for (const Row& c : db.fetchall(QStringLiteral("SELECT id, nom FROM clients WHERE nom LIKE ? ESCAPE '\\' "
                                                       "LIMIT ?"),
                                        {loose, FEW_CLIENTS * 4}))
            if (c.value(1).toString().toLower().contains(s))
                clients << c.value(0).toString();
        if (clients.size() <= FEW_CLIENTS) {
            if (clients.isEmpty())
                return out;
            // "+v.date_vente": sort the clients' sales rather than walk the date index.
            sql += QStringLiteral(" AND v.client_id IN (SELECT value FROM json_each(?)) "
                                  "ORDER BY +v.date_vente DESC, v.id DESC LIMIT ?");
            // The ids travel as one JSON array in a single parameter, so the statement keeps the
            // same number of placeholders however many clients match.
            params << QString(QStringLiteral("[") + clients.join(QLatin1Char(',')) + QStringLiteral("]")) << limit;
            for (const Row& r : db.fetchall(sql, params))
                out.append(r.toMap());
            return out;
        }
    }

    // Four digits or more (a sale number, a year): the ids that contain them can be listed, and the
    // only run of four digits in a date is its year. The sales are those ids, those of the clients
    // whose name holds the digits and, for four digits, those of that year.
    constexpr int FEW_IDS = 20000;
    // Compares with '0' to '9' because QChar::isDigit would also accept the digits of other
    // scripts, which the arithmetic on ids does not expect.
    if (s.size() >= 4 && std::all_of(s.cbegin(), s.cend(), [](QChar ch) { return ch >= u'0' && ch <= u'9'; })) {
        // The highest id bounds the numbers to list. With no sales it is 0, and the list of ids
        // comes out empty.
        const qint64 max_id = db.scalar(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM ventes")).toLongLong();
        const std::optional<QList<qint64>> ids = ids_containing(s, max_id, FEW_IDS);
        QStringList clients;
        // Asks for one client more than the allowed number, so that a full 400 can be told from
        // more than 400; in the second case the walk is used instead.
        for (const Row& c : db.fetchall(QStringLiteral("SELECT id FROM clients WHERE nom LIKE ? ESCAPE '\\' LIMIT ?"),
                                        {followup::contains_pattern(s), FEW_CLIENTS + 1}))
            clients << c.value(0).toString();
        if (ids && clients.size() <= FEW_CLIENTS) {
            QStringList id_texts;
            id_texts.reserve(ids->size());
            for (qint64 id : *ids)
                id_texts << QString::number(id);
            // The condition is added to a temporary copy, because `sql` must stay as it is for the
            // year query below.
            for (const Row& r : db.fetchall(sql + QStringLiteral(" AND (v.id IN (SELECT value FROM json_each(?)) "
                                                                 "OR v.client_id IN (SELECT value FROM json_each(?))) "
                                                                 "ORDER BY +v.date_vente DESC, v.id DESC LIMIT ?"),
                                            {QString(u'[' + id_texts.join(u',') + u']'),
                                             QString(u'[' + clients.join(u',') + u']'), limit}))
                out.append(r.toMap());
            if (s.size() == 4) {
                // Stored times of the year s: from "s-" up to, not including, "s/" (not "s.", which the
                // column's numeric affinity would read as a number).
                QSet<qint64> seen;
                // A sale can match by its id or client and by its year as well. The ids already
                // found are remembered so that it is listed once.
                for (const QVariantMap& r : std::as_const(out))
                    seen.insert(r.value(QStringLiteral("id")).toLongLong());
                for (const Row& r : db.fetchall(sql + QStringLiteral(" AND v.date_vente >= ? AND v.date_vente < ? "
                                                                     "ORDER BY v.date_vente DESC, v.id DESC LIMIT ?"),
                                                {QString(s + u'-'), QString(s + u'/'), limit}))
                    if (!seen.contains(r.value(0).toLongLong()))
                        out.append(r.toMap());
                // Each query returned its own newest `limit` rows, so the newest `limit` of both
                // together are in the merged list. It has to be sorted before it is cut, or newer
                // sales of the year could be lost behind older ones found by id.
                std::sort(out.begin(), out.end(), [](const QVariantMap& a, const QVariantMap& b) {
                    const QString da = a.value(QStringLiteral("date_vente")).toString();
                    const QString db_ = b.value(QStringLiteral("date_vente")).toString();
                    return da != db_ ? da > db_
                                     : a.value(QStringLiteral("id")).toLongLong() > b.value(QStringLiteral("id")).toLongLong();
                });
                if (out.size() > limit)
                    out.resize(limit);
            }
            return out;
        }
    }

    // Otherwise walk the sales newest first and stop as soon as `limit` matched.
    sql += QStringLiteral(" AND (CAST(v.id AS TEXT) LIKE ?1 ESCAPE '\\' OR c.nom LIKE ?2 ESCAPE '\\' "
                          "OR substr(v.date_vente, 1, 10) LIKE ?1 ESCAPE '\\') ORDER BY v.date_vente DESC, v.id DESC");
    // The id and the date share ?1, the strict pattern, while the name uses ?2, the loose one.
    // Numbered placeholders let two values serve three tests.
    const QByteArray text_sql = sql.toUtf8();
    const QByteArray exact = followup::contains_pattern(s).toUtf8();
    const QByteArray loose_utf8 = loose.toUtf8();
    sqlite3* c = db.conn();
    const database::RawStatement guard = database::prepare_raw(c, text_sql, sql);
    sqlite3_stmt* st = guard.get();
    int rc = SQLITE_OK;
    sqlite3_bind_text(st, 1, exact.constData(), int(exact.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, loose_utf8.constData(), int(loose_utf8.size()), SQLITE_TRANSIENT);
    // The size is tested before the step, so no further sale is read once the last wanted row is
    // in. `rc` is then still SQLITE_ROW, which is why the check after the loop accepts it as well
    // as SQLITE_DONE.
    while (out.size() < limit && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        // Built with the same keys as the rows of the other searches. A missing client stays a
        // null value, distinct from an empty name.
        QVariantMap r{{QStringLiteral("id"), sqlite3_column_int64(st, 0)},
                      {QStringLiteral("date_vente"), column_text(st, 1)},
                      {QStringLiteral("total"), sqlite3_column_double(st, 2)},
                      {QStringLiteral("montant_carte_sante"), sqlite3_column_double(st, 3)},
                      {QStringLiteral("type_vente"), column_text(st, 4)},
                      {QStringLiteral("patient"), sqlite3_column_type(st, 5) == SQLITE_NULL
                                                      ? QVariant()
                                                      : QVariant(column_text(st, 5))}};
        // The loose name pattern lets too many rows through, so only rows that pass the exact test
        // count towards `limit`.
        if (hit(r))
            out.append(std::move(r));
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        database::throw_error(c, rc, sql);
    return out;
}

// Filters on neither status nor type, so a sale that eligible_sales no longer offers can still be
// read for a rejection already recorded.
QVariantMap read_sale(Database& db, qint64 vente_id)
{
    const auto r = db.fetchone(SALE_COLUMNS + QStringLiteral("WHERE v.id = ?"), {vente_id});
    return r ? r->toMap() : QVariantMap();
}

QVariantMap read_rejet(Database& db, qint64 rejet_id)
{
    const auto r = db.fetchone(QStringLiteral("SELECT * FROM rejets_chifa WHERE id = ?"), {rejet_id});
    return r ? r->toMap() : QVariantMap();
}

// Input that can be judged by itself is checked first, before a transaction is opened. The checks
// that read the database come after, inside the same transaction as the write that depends on
// them.
qint64 save_rejet(Database& db, const QVariant& user_id, const RejetInput& in)
{
    if (in.vente_id <= 0)
        throw followup::RefusedError(QStringLiteral("Vente requise"),
                                     QStringLiteral("Sélectionnez la vente Chifa concernée par le rejet."));
    // An amount under half a centime would round to 0 when stored: 0.004 is refused, 0.005 becomes
    // 0.01. NaN needs the isfinite test, since it compares false with everything.
    if (!std::isfinite(in.montant) || in.montant < 0.005)
        throw followup::RefusedError(QStringLiteral("Montant"), QStringLiteral("Saisissez un montant rejeté > 0."));
    followup::require_amount(in.montant, QStringLiteral("Montant"), QStringLiteral("Montant rejeté"));
    if (!statuts().contains(in.statut))
        throw followup::RefusedError(QStringLiteral("Statut"), QStringLiteral("Statut de rejet inconnu."));
    if (!in.date_rejet.isValid())
        throw followup::RefusedError(QStringLiteral("Date"), QStringLiteral("Date du rejet invalide."));

    const double montant = money::round_centime(in.montant);
    const QVariant motif = followup::null_if_blank(in.motif);
    const QVariant remarques = followup::null_if_blank(in.remarques);
    // Worked out anew at each save: editing a handled rejection moves its date to today, and
    // setting it back to waiting clears the date.
    const QVariant traitement = in.statut == EN_ATTENTE ? QVariant() : QVariant(dates::local_today_iso());
    const QString date = in.date_rejet.toString(Qt::ISODate);

    Transaction tx(db);
    followup::require_user(db, user_id);
    const auto sale = db.fetchone(QStringLiteral("SELECT statut, type_vente FROM ventes WHERE id = ?"), {in.vente_id});
    if (!sale)
        throw followup::RefusedError(QStringLiteral("Vente requise"), QStringLiteral("La vente #%1 n'existe plus."),
                                     {QString::number(in.vente_id)});
    qint64 id = in.id;
    // Status and type are checked for new rejections only. An update just needs the sale to exist,
    // so a rejection stays editable after its sale has changed status.
    if (id == 0) {
        if (sale->value(0).toString() != QStringLiteral("Validée") ||
            !eligible_types().contains(sale->value(1).toString()))
            throw followup::RefusedError(QStringLiteral("Vente requise"),
                                         QStringLiteral("La vente #%1 n'est pas une vente validée payée par un tiers."),
                                         {QString::number(in.vente_id)});
        id = db.execute(QStringLiteral("INSERT INTO rejets_chifa (vente_id, montant_rejete, motif, date_rejet, statut, "
                                       "date_traitement, user_id, remarques) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                        {in.vente_id, montant, motif, date, in.statut, traitement, user_id, remarques})
                 .lastrowid;
        db.log(user_id, QStringLiteral("REJET_NEW"),
               QStringLiteral("vente=#") + QString::number(in.vente_id) + QStringLiteral(" | ") +
                   format_amount(montant) + QStringLiteral(" DA | ") + motif.toString());
    } else {
        // The user is not among the updated columns: the row keeps the one who recorded it, and
        // the journal entry names the one who changed it.
        const ExecResult done = db.execute(
            QStringLiteral("UPDATE rejets_chifa SET vente_id = ?, montant_rejete = ?, motif = ?, date_rejet = ?, "
                           "statut = ?, date_traitement = ?, remarques = ? WHERE id = ?"),
            {in.vente_id, montant, motif, date, in.statut, traitement, remarques, id});
        // No row changed means that the id is not in the table. Throwing here skips both the
        // journal entry and the commit.
        if (done.rowcount != 1)
            throw followup::RefusedError(QStringLiteral("Rejet"), QStringLiteral("Rejet #%1 introuvable."),
                                         {QString::number(id)});
        db.log(user_id, QStringLiteral("REJET_UPD"),
               QStringLiteral("#") + QString::number(id) + QStringLiteral(" | ") + in.statut);
    }
    tx.commit();
    return id;
}

void set_statut(Database& db, const QVariant& user_id, qint64 rejet_id, const QString& statut)
{
    // "En attente" is not accepted here; going back to it takes save_rejet, which also clears the
    // handling date.
    if (statut != RECOUVRE && statut != RE_DEPOSE && statut != PERDU)
        throw followup::RefusedError(QStringLiteral("Statut"), QStringLiteral("Statut de rejet inconnu."));
    Transaction tx(db);
    followup::require_user(db, user_id);
    // SQLite counts the rows matched, even when the values stay the same, so setting a status
    // again succeeds and renews the date.
    const ExecResult done =
        db.execute(QStringLiteral("UPDATE rejets_chifa SET statut = ?, date_traitement = ? WHERE id = ?"),
                   {statut, dates::local_today_iso(), rejet_id});
    if (done.rowcount != 1)
        throw followup::RefusedError(QStringLiteral("Rejet"), QStringLiteral("Rejet #%1 introuvable."),
                                     {QString::number(rejet_id)});
    db.log(user_id, QStringLiteral("REJET_STATUT"),
           QStringLiteral("#") + QString::number(rejet_id) + QStringLiteral(" → ") + statut);
    tx.commit();
}

} // namespace rejets
