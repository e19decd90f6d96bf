/*
 * Builds the whole export as text in memory, then writes it to disk in one step. Both exports take
 * the same path: the two dates become a Period, by_chunks cuts it into pieces, query_params and
 * sales_filter supply the bound values and the WHERE clause of each piece, and each row read
 * becomes one record. Sums build up in the result as rows pass, are rounded once at the end and go
 * out as a last record after an empty line. The target is touched only after the last piece, so a
 * failed query or a cancelled export leaves an existing file as it was.
 */
#include "services/chifa_export.h"

#include "config.h"
#include "core/file_modes.h"
#include "core/dates.h"
#include "core/errors.h"
#include "core/money.h"
#include "database/database.h"
#include "services/period.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <algorithm>

namespace chifa_export {
namespace {

// amount_field writes a decimal comma, so with a comma as separator each amount would need quotes.
const QString SEP = QStringLiteral(";");
const QString EOL = QStringLiteral("\r\n");

// Example: a;b "c" comes out as "a;b ""c""". Text without a separator, quote or line break is
// returned as it is.
QString quoted_if_needed(const QString& s)
{
    if (!s.contains(u';') && !s.contains(u'"') && !s.contains(u'\r') && !s.contains(u'\n'))
        return s;
    QString q = s;
    // Inner quotes are doubled before the enclosing pair is added; the other way round the
    // enclosing pair would be doubled too.
    q.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + q + u'"';
}

// Quoting happens here and nowhere else, so callers pass raw fields. Free text must already have
// gone through text_field, because no apostrophe is added at this stage.
QString record(const QStringList& fields)
{
    QStringList out;
    out.reserve(fields.size());
    for (const QString& f : fields)
        out.append(quoted_if_needed(f));
    return out.join(SEP) + EOL;
}

// The third-party codes as bound values, in a fixed order, and their placeholders.
QVariantList third_party_params()
{
    QStringList codes(config::third_party_codes().cbegin(), config::third_party_codes().cend());
    std::sort(codes.begin(), codes.end());
    QVariantList out;
    for (const QString& c : codes)
        out.append(c);
    return out;
}

// placeholders(3) gives "?, ?, ?". For 0 the result is empty and the filter reads IN (), which
// SQLite accepts and which matches no row.
QString placeholders(qsizetype n)
{
    QStringList q;
    for (qsizetype i = 0; i < n; ++i)
        q.append(QStringLiteral("?"));
    return q.join(QStringLiteral(", "));
}

// Sales taken: validated, third-party type, stored time within the period's local days. The unary
// plus keeps the planner on the date index: status and type match most rows.
QString sales_filter(qsizetype n_codes)
{
    // The upper bound is exclusive, so where two pieces meet, a sale stamped at that very instant
    // is taken by the later one and not counted twice.
    return QStringLiteral(" WHERE v.date_vente >= ? AND v.date_vente < ? AND +v.statut = 'Validée'"
                          " AND +v.type_vente IN (") +
           placeholders(n_codes) + QStringLiteral(")");
}

// NULL gives an empty cell rather than 0: a sale without a prescription shows no prescription
// number.
QString whole(const QVariant& v)
{
    return v.isNull() ? QString() : QString::number(v.toLongLong());
}

void write_atomically(const QString& path, const QString& text)
{
    QSaveFile file(path);
    // The text goes to a temporary file beside the target, renamed over it only once complete.
    QByteArray bytes("\xEF\xBB\xBF");
    // The three bytes already in the buffer are the UTF-8 byte order mark. Without it a
    // spreadsheet may read the file in the local code page and garble the accented headings.
    bytes += text.toUtf8();
    const auto fail = [&](const QString& reason) {
        file.cancelWriting();
        throw AppError(QStringLiteral("Impossible d'enregistrer le fichier d'export « %1 » : %2. Vérifiez que le "
                                      "dossier est accessible en écriture et que le fichier n'est pas ouvert dans "
                                      "un autre programme.")
                           .arg(QDir::toNativeSeparators(path), reason));
    };
    if (QFileInfo(path).isDir())
        fail(QStringLiteral("un dossier porte ce nom"));
    if (!file.open(QIODevice::WriteOnly))
        fail(file.errorString());
    // A short write counts as a failure too, so a full disk cannot produce a truncated list.
    if (file.write(bytes) != bytes.size())
        fail(file.errorString());
    if (!file.commit())
        fail(file.errorString());
}

// The order follows the question marks in the SQL text: the local-time modifier in the SELECT, the
// two period bounds, then the type codes. The exports rely on this when they take params.size() -
// 3 as the number of codes: 7 values mean 4 codes.
QVariantList query_params(const period::Period& p)
{
    QVariantList params{dates::sql_local_modifier()};
    params += p.bounds();
    params += third_party_params();
    return params;
}

// Limits how many rows one fetchall returns. The text made from them still grows over the whole
// period.
constexpr int CHUNK_DAYS = 31;

// Runs `read` over consecutive pieces of the period, oldest first (so rows stay in time order),
// reporting progress after each; a progress answer of false stops with "Export annulé.".
void by_chunks(const period::Period& p, const Progress& progress, const std::function<void(const period::Period&)>& read)
{
    // Both end days are included, hence the + 1: a period of a single day has a total of 1.
    const int total = int(p.from.daysTo(p.to)) + 1;
    // A 69-day period is read as 31, 31 and 7 days, with progress reported as 31, 62 and 69 of 69.
    for (QDate start = p.from; start <= p.to; start = start.addDays(CHUNK_DAYS)) {
        // The end day belongs to the piece and the next one starts the day after. Without the - 1,
        // the shared day would be exported twice.
        const QDate end = std::min(p.to, start.addDays(CHUNK_DAYS - 1));
        read(period::Period{start, end});
        // An empty progress function is skipped. The answer after the last piece counts as well,
        // since the file is not written yet at that point.
        if (progress && !progress(int(p.from.daysTo(end)) + 1, total))
            throw AppError(QStringLiteral("Export annulé."));
    }
}

} // namespace

// Only the first character matters: a phone number starting with + gets the apostrophe, a minus
// further inside does not. The double quotes are added later by record().
QString text_field(const QString& text)
{
    static const QString risky = QStringLiteral("=+-@\t\r");
    if (!text.isEmpty() && risky.contains(text.front()))
        return u'\'' + text;
    return text;
}

// Amounts bypass text_field, so a leading minus gets no apostrophe and the cell stays a number.
QString amount_field(double amount)
{
    return format_amount(amount).replace(u'.', u',');
}

QString default_out_path(const QString& kind, const QString& date_from, const QString& date_to)
{
    // The kind becomes part of the file name, so it is checked before a path is built from it.
    if (kind != QLatin1String("summary") && kind != QLatin1String("detail"))
        throw AppError(QStringLiteral("Type d'export inconnu : « %1 ».").arg(kind));
    // Parsed before the folder is made, so a bad date creates nothing on disk.
    const period::Period p = period::make(date_from, date_to);
    const QString dir = QDir(config::data_dir()).filePath(QStringLiteral("exports"));
    if (!file_modes::make_private_dir(dir))
        throw AppError(QStringLiteral("Impossible de créer le dossier d'export « %1 ».").arg(QDir::toNativeSeparators(dir)));
    return QDir(dir).filePath(QStringLiteral("bordereau_chifa_") + kind + u'_' + p.from_iso() + QStringLiteral("_au_") +
                              p.to_iso() + QStringLiteral(".csv"));
}

SummaryResult export_summary_csv(
    Database& db, const QString& date_from, const QString& date_to, const QString& out_path, const Progress& progress)
{
    const period::Period p = period::make(date_from, date_to);
    QString out = record({QStringLiteral("N° Vente"), QStringLiteral("Date"), QStringLiteral("Heure"),
                          QStringLiteral("Patient"), QStringLiteral("Téléphone"), QStringLiteral("N° Ordonnance"),
                          QStringLiteral("Médecin"), QStringLiteral("Type"), QStringLiteral("Mode Paiement"),
                          QStringLiteral("Total (DA)"), QStringLiteral("Espèces (DA)"),
                          QStringLiteral("Carte Chifa (DA)")});
    SummaryResult r;
    by_chunks(p, progress, [&](const period::Period& chunk) {
        const QVariantList params = query_params(chunk);
        // The LEFT JOINs keep sales that have no client or no prescription, with those cells
        // empty. Ordering inside each piece is enough for the whole file because the pieces come
        // oldest first.
        const Rows rows = db.fetchall(
            QStringLiteral("SELECT v.id, datetime(v.date_vente, ?) AS local_time, c.nom, c.telephone, v.ordonnance_id, "
                           "o.medecin, v.type_vente, v.mode_paiement, v.total, v.montant_paye, "
                           "COALESCE(v.montant_carte_sante, 0) "
                           "FROM ventes v LEFT JOIN clients c ON c.id = v.client_id "
                           "LEFT JOIN ordonnances o ON o.id = v.ordonnance_id") +
                sales_filter(params.size() - 3) + QStringLiteral(" ORDER BY v.date_vente, v.id"),
            params);
        for (const Row& row : rows) {
            // SQLite's datetime() gives YYYY-MM-DD HH:MM:SS: the first 10 characters are the date,
            // the 5 from position 11 the hour and minute.
            const QString when = row.value(1).toString();
            const double total = row.value(8).toDouble();
            const double tiers = row.value(10).toDouble();
            out += record({whole(row.value(0)), when.left(10), when.mid(11, 5), text_field(row.value(2).toString()),
                           text_field(row.value(3).toString()), whole(row.value(4)),
                           text_field(row.value(5).toString()), text_field(row.value(6).toString()),
                           text_field(row.value(7).toString()), amount_field(total),
                           amount_field(row.value(9).toDouble()), amount_field(tiers)});
            r.total += total;
            r.chifa += tiers;
            ++r.rows;
        }
    });
    // Rounded once, after the sum, so that the record written below and the result returned to the
    // caller carry the same figure.
    r.total = money::round_centime(r.total);
    r.chifa = money::round_centime(r.chifa);
    out += EOL;
    QStringList totals{QStringLiteral("TOTAL")};
    // The label is in column 1 and the eight blanks fill columns 2 to 9, which puts the total in
    // column 10, under its heading. Column 11 stays blank and the third-party sum lands in column
    // 12. A new column means changing this count.
    for (int i = 0; i < 8; ++i)
        totals.append(QString());
    totals << amount_field(r.total) << QString() << amount_field(r.chifa);
    out += record(totals);
    write_atomically(out_path, out);
    return r;
}

DetailResult export_detail_csv(
    Database& db, const QString& date_from, const QString& date_to, const QString& out_path, const Progress& progress)
{
    const period::Period p = period::make(date_from, date_to);
    QString out = record({QStringLiteral("N° Vente"), QStringLiteral("Date"), QStringLiteral("Patient"),
                          QStringLiteral("Produit"), QStringLiteral("Qté"), QStringLiteral("P.U. (DA)"),
                          QStringLiteral("Sous-total (DA)"), QStringLiteral("Total Vente (DA)"),
                          QStringLiteral("Part Chifa (DA)")});
    DetailResult r;
    by_chunks(p, progress, [&](const period::Period& chunk) {
        const QVariantList params = query_params(chunk);
        // The plain JOIN on details_vente gives one row per sold line, so a sale without lines
        // does not appear. The LEFT JOIN on medicaments keeps a line whose product is no longer
        // found.
        const Rows rows = db.fetchall(
            QStringLiteral("SELECT v.id, datetime(v.date_vente, ?) AS local_time, c.nom, m.nom, d.quantite, "
                           "d.prix_unitaire, d.sous_total, v.total, COALESCE(v.montant_carte_sante, 0) "
                           "FROM ventes v JOIN details_vente d ON d.vente_id = v.id "
                           "LEFT JOIN medicaments m ON m.id = d.medicament_id "
                           "LEFT JOIN clients c ON c.id = v.client_id") +
                sales_filter(params.size() - 3) + QStringLiteral(" ORDER BY v.date_vente, v.id, d.id"),
            params);
        for (const Row& row : rows) {
            const double line = row.value(6).toDouble();
            out += record({whole(row.value(0)), row.value(1).toString().left(10),
                           text_field(row.value(2).toString()), text_field(row.value(3).toString()),
                           whole(row.value(4)), amount_field(row.value(5).toDouble()), amount_field(line),
                           amount_field(row.value(7).toDouble()), amount_field(row.value(8).toDouble())});
            // Only line amounts are summed. The sale total and the third-party part repeat on each
            // line of a sale, so adding them would count a 900 sale of three lines as 2700.
            r.total_lines += line;
            ++r.rows;
        }
    });
    r.total_lines = money::round_centime(r.total_lines);
    out += EOL;
    // Five blanks after the label place the sum in column 7, under the line amounts.
    out += record({QStringLiteral("TOTAL LIGNES"), QString(), QString(), QString(), QString(), QString(),
                   amount_field(r.total_lines), QString(), QString()});
    write_atomically(out_path, out);
    return r;
}

} // namespace chifa_export
