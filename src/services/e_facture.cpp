/*
 * Turns an invoice into a JSON document and stores it as one file in the export folder.
 * export_for_facture_fournisseur() reads a stored supplier invoice and its lines, passes them to
 * build_payload() for the amounts and the layout, then hands the result to export_payload(). That
 * last step takes the number back out of the document, derives a file name from it, picks a name
 * that does not overwrite another invoice, and writes the bytes from to_bytes(). No state is kept
 * between calls: the files already in the folder are what decides whether a name is free or
 * reused.
 */
#include "services/e_facture.h"

#include "config.h"
#include "core/file_modes.h"
#include "core/settings.h"
#include "database/database.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <charconv>
#include <cmath>

namespace e_facture {
namespace {

using ojson = nlohmann::ordered_json;

std::string utf8(const QString& s)
{
    return s.toStdString();
}

// Null, invalid and empty values all become JSON null, so a reader of the document has a single
// form of "absent" to handle. The text is not trimmed: a value made of spaces is kept as a string.
ojson text_or_null(const QVariant& v)
{
    if (!v.isValid() || v.isNull())
        return nullptr;
    const QString s = v.toString();
    if (s.isEmpty())
        return nullptr;
    return utf8(s);
}

// Text that does not parse, infinities and NaN all give 0. One NaN would otherwise spread through
// the running sums into every total, and the JSON library writes non-finite numbers as null.
double number(const QVariant& v)
{
    if (!v.isValid() || v.isNull())
        return 0.0;
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok && std::isfinite(d) ? d : 0.0;
}

// Reads invoice.numero without assuming the shape of the document, because it is also applied to
// files found on disk. A missing or non-object "invoice", or a number that is not a string, gives
// an empty result instead of an exception.
QString numero_of(const ojson& payload)
{
    const auto inv = payload.find("invoice");
    if (inv == payload.end() || !inv->is_object())
        return QString();
    const auto n = inv->find("numero");
    return n != inv->end() && n->is_string() ? QString::fromStdString(n->get<std::string>()) : QString();
}

// A file already there belongs to this document when it holds the same invoice number.
bool holds_number(const QString& path, const QString& numero)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // The last argument turns parse exceptions off: a damaged file yields a discarded value, which
    // counts as not matching, so the file is left alone and another name is tried.
    const ojson existing = ojson::parse(f.readAll().toStdString(), nullptr, false);
    return !existing.is_discarded() && existing.is_object() && numero_of(existing) == numero;
}

} // namespace

// Rounds by printing the value with two decimals and reading the text back, which avoids the error
// that multiplying by 100 would add. For example 2.675 prints as "2.67" and comes back as 2.67.
double round2(double value)
{
    if (!std::isfinite(value))
        return 0.0;
    // to_chars with a precision converts the exact binary value, ties to even, like printf.
    char buf[512];
    // The largest double has 309 digits before the point, so with sign, point and two decimals it
    // needs 313 characters and fits the buffer. The fallback below returns the value unrounded.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
    if (res.ec != std::errc())
        return value;
    double out = 0.0;
    std::from_chars(buf, res.ptr, out);
    return out;
}

// Amounts are computed and summed unrounded, and round2() is applied only when a value is stored
// in the document. Totals can therefore differ by a centime from the sum of the printed lines: two
// lines at 0.125 each show 0.12, while their total shows 0.25.
ojson build_payload(Database& /*db: identity comes from the settings*/,
                    const SettingsManager& settings,
                    const QString& invoice_number,
                    const QString& invoice_date,
                    const QString& invoice_type,
                    const ojson& customer,
                    const QVariantList& lines,
                    const std::optional<QString>& echeance,
                    double timbre)
{
    const auto all = settings.get_all();
    auto setting = [&](const char* key) { return utf8(settings.get(QString::fromLatin1(key))); };
    const QString raison_key = QStringLiteral("pharmacy_raison_sociale");

    // ordered_json writes keys in insertion order, so the order of these assignments, here and in
    // the objects below, is the order in the file.
    ojson issuer;
    // The fallback to pharmacy_name depends on the key being absent from the settings, not on its
    // value: a key that is present but empty gives an empty name.
    issuer["raison_sociale"] = all.contains(raison_key) ? utf8(settings.get(raison_key)) : setting("pharmacy_name");
    issuer["forme_juridique"] = setting("pharmacy_forme_juridique");
    issuer["rc"] = setting("pharmacy_rc");
    issuer["nif"] = setting("pharmacy_nif");
    issuer["nis"] = setting("pharmacy_nis");
    issuer["ai"] = setting("pharmacy_ai");
    issuer["adresse"] = setting("pharmacy_address");
    issuer["telephone"] = setting("pharmacy_phone");
    issuer["capital_social"] = setting("pharmacy_capital_social");
    issuer["iban"] = setting("pharmacy_iban");
    issuer["tva_assujetti"] = settings.get_int(QStringLiteral("pharmacy_tva_assujetti"), 0) == 1;

    ojson out_lines = ojson::array();
    double sum_gross = 0, sum_discount = 0, sum_ht = 0, sum_tva = 0;
    for (const QVariant& item : lines) {
        const QVariantMap l = item.toMap();
        const double qty = number(l.value(QStringLiteral("quantite")));
        const double pu = number(l.value(QStringLiteral("prix_unitaire")));
        const double rate = number(l.value(QStringLiteral("tva_taux")));
        const double disc_pct = number(l.value(QStringLiteral("remise_pct")));
        // With quantity 3, price 100, discount 10 % and tax 19 %: gross 300, discount 30, ht 270,
        // tva 51.30, ttc 321.30. The tax applies to the discounted amount.
        const double gross = qty * pu;
        const double discount = gross * disc_pct / 100.0;
        const double ht = gross - discount;
        const double tva = ht * rate / 100.0;
        const double ttc = ht + tva;
        sum_gross += gross;
        sum_discount += discount;
        sum_ht += ht;
        sum_tva += tva;

        ojson line;
        line["designation"] = utf8(l.value(QStringLiteral("designation")).toString());
        line["code_cnas"] = text_or_null(l.value(QStringLiteral("code_cnas")));
        line["numero_enregistrement"] = text_or_null(l.value(QStringLiteral("numero_enr")));
        line["quantite"] = qty;
        line["prix_unitaire_ht"] = round2(pu);
        line["tva_taux"] = rate;
        line["remise_pct"] = disc_pct;
        line["ht"] = round2(ht);
        line["tva"] = round2(tva);
        line["ttc"] = round2(ttc);
        out_lines.push_back(std::move(line));
    }
    if (!std::isfinite(timbre))
        timbre = 0.0;

    ojson totals;
    // In the totals "ht" is the sum before discount and "net_ht" the sum after it, whereas "ht" on
    // a line is already net of its discount.
    totals["ht"] = round2(sum_gross);
    totals["remise"] = round2(sum_discount);
    totals["net_ht"] = round2(sum_ht);
    totals["tva"] = round2(sum_tva);
    totals["timbre"] = round2(timbre);
    // Adds the unrounded sums and rounds once, so the figure is not built from the rounded totals
    // above. The timbre is added after tax and is not taxed itself.
    totals["ttc"] = round2(sum_ht + sum_tva + timbre);

    ojson invoice;
    invoice["numero"] = utf8(invoice_number);
    invoice["date"] = utf8(invoice_date);
    // An absent due date and an empty one both give null. The explicit ojson on each side gives
    // the two branches of the conditional one common type.
    invoice["echeance"] = echeance && !echeance->isEmpty() ? ojson(utf8(*echeance)) : ojson(nullptr);
    invoice["type"] = utf8(invoice_type);
    invoice["currency"] = "DZD";
    invoice["lines"] = std::move(out_lines);
    invoice["totals"] = std::move(totals);

    ojson doc;
    doc["schema_version"] = 1;
    doc["issued_at"] = utf8(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
    doc["issuer"] = std::move(issuer);
    // A null customer becomes an empty object, so "customer" is never null in the document.
    doc["customer"] = customer.is_null() ? ojson::object() : customer;
    doc["invoice"] = std::move(invoice);
    return doc;
}

QByteArray to_bytes(const ojson& payload)
{
    // The replace handler puts the Unicode replacement character where a string holds invalid
    // UTF-8; the default handler would throw and stop the export.
    const std::string text = payload.dump(2, ' ', false, ojson::error_handler_t::replace);
    return QByteArray::fromStdString(text) + '\n';
}

QString file_stem(const QString& invoice_number)
{
    QString stem;
    // Works on whole code points, so a character outside the basic plane gives one underscore and
    // not two. "A/1" becomes "A_1", and an empty number stays empty, a case export_payload()
    // handles.
    for (const char32_t cp : invoice_number.toUcs4()) {
        const bool keep = (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') ||
                          cp == U'.' || cp == U'_' || cp == U'-';
        stem += keep ? QChar(char16_t(cp)) : QLatin1Char('_');
    }
    return stem;
}

QString export_dir()
{
    const QString dir = config::data_dir() + QStringLiteral("/e_facture");
    if (!file_modes::make_private_dir(dir))
        throw EFactureError(QStringLiteral("Impossible de créer le dossier e-Facture : ") + dir);
    return dir;
}

QString export_payload(const ojson& payload, std::optional<qint64> invoice_id)
{
    const QString dir = export_dir();
    const QString numero = numero_of(payload);
    QString stem = file_stem(numero);
    if (stem.isEmpty())
        stem = QStringLiteral("_");

    // Names are tried from the plainest to the most specific. For number A/1 with id 7 they are
    // A_1, A_1_7, then A_1_7_2 up to A_1_7_999; without an id they are A_1, then A_1_2 up to
    // A_1_999.
    QStringList candidates{stem};
    const QString with_id = invoice_id ? stem + QLatin1Char('_') + QString::number(*invoice_id) : stem;
    if (invoice_id)
        candidates << with_id;
    for (int k = 2; k < 1000; ++k)
        candidates << with_id + QLatin1Char('_') + QString::number(k);

    QString path;
    for (const QString& c : candidates) {
        const QString p = dir + QLatin1Char('/') + c + QStringLiteral(".json");
        // The first name that is free or already holds this number wins. Exporting the same
        // invoice again thus replaces its own file instead of adding a copy, as long as the
        // earlier candidates have not changed.
        if (!QFileInfo::exists(p) || holds_number(p, numero)) {
            path = p;
            break;
        }
    }
    if (path.isEmpty())
        throw EFactureError(QStringLiteral("Aucun nom de fichier libre pour la facture ") + numero);

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw EFactureError(QStringLiteral("Impossible d'écrire le fichier ") + path + QStringLiteral(" : ") +
                            file.errorString());
    const QByteArray bytes = to_bytes(payload);
    // QSaveFile writes to a temporary file, and commit() puts it in place of the target. A short
    // write is tested first so that commit() is not reached, and the previous file stays intact.
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw EFactureError(QStringLiteral("Impossible d'écrire le fichier ") + path + QStringLiteral(" : ") +
                            file.errorString());
    // Applied to the final path, once commit() has put the new file there.
    file_modes::make_private(path);
    return QFileInfo(path).absoluteFilePath();
}

QString export_for_facture_fournisseur(Database& db, const SettingsManager& settings, qint64 facture_id)
{
    const auto inv = db.fetchone(QStringLiteral("SELECT f.id, f.numero_facture, f.date_facture, f.statut, "
                                                "fo.nom AS fournisseur_nom, fo.adresse AS fournisseur_adresse "
                                                "FROM factures_fournisseur f "
                                                "LEFT JOIN fournisseurs fo ON fo.id = f.fournisseur_id "
                                                "WHERE f.id = ?"),
                                 {facture_id});
    if (!inv)
        throw EFactureError(QStringLiteral("facture_fournisseur ") + QString::number(facture_id) +
                            QStringLiteral(" not found"));

    // The registration number comes from a column that only the distributor import adds.
    const bool has_numreg = db.table_columns(QStringLiteral("medicaments")).contains(u"numero_enregistrement");
    // The column name is spliced into the SQL because it cannot be a bound parameter; it is one of
    // two fixed literals. Selecting NULL under the same position keeps the row layout identical in
    // both cases.
    const QString numreg = has_numreg ? QStringLiteral("m.numero_enregistrement") : QStringLiteral("NULL");
    const Rows rows = db.fetchall(QStringLiteral("SELECT d.nom_medicament, d.quantite, d.prix_unitaire, ") + numreg +
                                      QStringLiteral(" AS numero_enr FROM details_facture d "
                                                     "LEFT JOIN medicaments m ON m.id = d.medicament_id "
                                                     "WHERE d.facture_id = ? ORDER BY d.id"),
                                  {facture_id});
    QVariantList lines;
    for (const Row& r : rows) {
        // Columns are read by position, so these indexes must follow the order of the SELECT
        // above. Tax and discount are fixed at 0 here, which makes net_ht and ttc equal to ht in
        // the totals, apart from rounding.
        lines << QVariantMap{{QStringLiteral("designation"), r.value(0)},
                             {QStringLiteral("code_cnas"), QVariant()},
                             {QStringLiteral("numero_enr"), r.value(3)},
                             {QStringLiteral("quantite"), r.value(1)},
                             {QStringLiteral("prix_unitaire"), r.value(2)},
                             {QStringLiteral("tva_taux"), 0.0},
                             {QStringLiteral("remise_pct"), 0.0}};
    }

    // An invoice stored without a number is identified by its id: id 12 gives "#12", and its file
    // is named "_12.json" when that name is available.
    QString numero = inv->value(QStringLiteral("numero_facture")).toString();
    if (numero.isEmpty())
        numero = QStringLiteral("#") + QString::number(facture_id);
    const QString type = inv->value(QStringLiteral("statut")).toString().toLower() == u"bl" ? QStringLiteral("BL")
                                                                                            : QStringLiteral("FACTURE");
    ojson customer;
    customer["nom"] = utf8(inv->value(QStringLiteral("fournisseur_nom")).toString());
    customer["adresse"] = utf8(inv->value(QStringLiteral("fournisseur_adresse")).toString());

    const ojson payload = build_payload(db, settings, numero, inv->value(QStringLiteral("date_facture")).toString(),
                                        type, customer, lines);
    // The id is passed along so that two invoices whose numbers reduce to the same file name can
    // be told apart.
    return export_payload(payload, facture_id);
}

} // namespace e_facture
