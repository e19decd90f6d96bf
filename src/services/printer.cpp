/*
 * Lays a sale out as a fixed-width text receipt, saves a copy and sends the text to a printer.
 * prepare_sale_receipt() gathers what is needed from the settings and the cart into a job, and
 * run_print_job() works from that job alone. It saves the copy first, then picks a printer channel
 * by type. File and printer both get their text from build_receipt_text(). Widths are counted in
 * code points after character substitution, so the columns line up in what is printed. Failures
 * met while saving or printing come back as messages in the result.
 */
#include "services/printer.h"

#include "config.h"
#include "core/file_modes.h"
#include "core/settings.h"
#include "platform/printer_ports.h"
#include "services/escpos.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <exception>

namespace printer {
namespace {

// Layout works on code points: QString counts UTF-16 units.
using Text = QList<char32_t>;

// A character outside the BMP takes two QChars but one element here, so cutting a Text cannot
// split a surrogate pair.
Text cps(const QString& s)
{
    const QList<uint> units = s.toUcs4();
    return Text(units.cbegin(), units.cend());
}

QString str(const Text& t)
{
    return QString::fromUcs4(t.constData(), t.size());
}

// Use this rather than size() for column sums: size() counts a character outside the BMP as two.
int cp_len(const QString& s)
{
    return int(s.toUcs4().size());
}

QString repeat(char c, int n)
{
    // A negative count gives an empty string, so callers need not check their subtraction.
    return QString(qMax(n, 0), QLatin1Char(c));
}

QString centred(const QString& text, int width)
{
    const int len = cp_len(text);
    if (len >= width)
        return text;
    const int spare = width - len;
    // Smaller half on the left, except that an odd width with an odd spare puts the larger half there.
    const int left = spare / 2 + (spare & width & 1);
    // Width 5 with 2 characters leaves 3 spare: 2 go left and 1 right. Width 6 with 3 characters
    // also leaves 3, but 1 goes left and 2 right.
    return repeat(' ', left) + text + repeat(' ', spare - left);
}

QString left_right(const QString& left, const QString& right, int width)
{
    const int spaces = width - cp_len(left) - cp_len(right);
    // Without room for one separating blank, the right part is dropped and the left cut to the
    // width. Width 10 with parts of 6 and 4 prints the left part alone.
    if (spaces < 1)
        return str(cps(left).mid(0, width));
    return left + repeat(' ', spaces) + right;
}

QString money(double v)
{
    return QString::number(v, 'f', 2);
}

QString pad_left(const QString& s, int width)
{
    const int len = cp_len(s);
    // A longer text is returned whole, so a large figure widens its column instead of losing
    // digits.
    return len >= width ? s : repeat(' ', width - len) + s;
}

bool is_space(char32_t c)
{
    // Only ASCII blanks count, so a no-break space stays inside its word and is no place to wrap.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_letter(char32_t c)
{
    return QChar::isLetter(c);
}

// Splits text into whitespace runs and words, a word also ending after a hyphen that joins two
// letters on each side ("Bab-Ezzouar" → "Bab-", "Ezzouar").
QList<Text> chunks(const Text& t)
{
    QList<Text> out;
    int i = 0;
    const int n = int(t.size());
    while (i < n) {
        Text chunk;
        if (is_space(t[i])) {
            // Tabs and line breaks become plain blanks, one for one, so the run keeps its length.
            while (i < n && is_space(t[i]))
                chunk.append(' '), ++i;
            out.append(chunk);
            continue;
        }
        while (i < n && !is_space(t[i])) {
            chunk.append(t[i]);
            // The last alternative covers a single letter between hyphens: "ab-c-d" gives "ab-"
            // and "c-d". The second hyphen does not break because only one letter stands before
            // it. Digits never qualify, so "12-34" stays in one piece.
            const bool hyphen_break =
                t[i] == '-' && i >= 2 && is_letter(t[i - 1]) && is_letter(t[i - 2]) && i + 1 < n &&
                is_letter(t[i + 1]) &&
                ((i + 2 < n && is_letter(t[i + 2])) || (i + 3 < n && t[i + 2] == '-' && is_letter(t[i + 3])));
            // The hyphen is already in the chunk, so it ends the first piece and the next one
            // starts after it.
            ++i;
            if (hyphen_break)
                break;
        }
        out.append(chunk);
    }
    return out;
}

// Also true for an empty text.
bool blank(const Text& t)
{
    for (char32_t c : t)
        if (!is_space(c))
            return false;
    return true;
}

Text trimmed(const Text& t)
{
    int b = 0, e = int(t.size());
    while (b < e && is_space(t[b]))
        ++b;
    while (e > b && is_space(t[e - 1]))
        --e;
    return t.mid(b, e - b);
}

// Greedy word wrap to `width`: breaks at spaces and after hyphens, splits words longer than a
// line (at a hyphen inside the room when there is one), drops the blanks at both ends of a piece.
QStringList wrap(const QString& text, int width)
{
    // Chunks are consumed from the front through k; a word too long for a line is shortened in
    // place and met again on the next pass.
    QList<Text> rest = chunks(cps(text));
    QStringList lines;
    int k = 0;
    while (k < rest.size()) {
        // The blank where the previous line broke must not use up room on the new one. There can
        // be only one such chunk, since chunks() joins neighbouring blanks.
        if (!lines.isEmpty() && blank(rest[k]))
            ++k;
        Text line;
        while (k < rest.size() && line.size() + rest[k].size() <= width)
            line += rest[k++];
        // Only a chunk wider than a full line is split; one that merely misses the remaining room
        // waits whole for the next line.
        if (k < rest.size() && rest[k].size() > width) {
            Text& word = rest[k];
            const int room = qMax(width - int(line.size()), 1);
            int end = room;
            int hyphen = -1;
            // Looks for the last hyphen that still fits. With width 6, "12-3456789" gives "12-",
            // then "345678", then "9".
            for (int j = room - 1; j > 0; --j)
                if (word[j] == '-') {
                    hyphen = j;
                    break;
                }
            if (hyphen > 0) {
                // A hyphen with nothing but hyphens before it is no useful break, so a row of
                // dashes is cut at the full room instead.
                bool other = false;
                for (int j = 0; j < hyphen; ++j)
                    other = other || word[j] != '-';
                if (other)
                    end = hyphen + 1;
            }
            line += word.mid(0, end);
            // k stays on this chunk, so the remainder opens the next line and may be split again.
            word = word.mid(end);
        }
        // Trimming can leave nothing, for instance from a text of blanks, and then no line is
        // added.
        const Text piece = trimmed(line);
        if (!piece.isEmpty())
            lines.append(str(piece));
    }
    return lines;
}

QString item_line(const ReceiptItem& item, int width)
{
    // The figures take 23 columns while they fit their fields: 3 for the quantity, 2 for " x", 8
    // for the price, a blank and 9 for the total. Two at 150.00 give "  2 x  150.00    300.00".
    const QString right = pad_left(QString::number(item.quantite), 3) + QStringLiteral(" x") +
                          pad_left(money(item.prix_unitaire), 8) + QLatin1Char(' ') +
                          pad_left(money(item.sous_total), 9);
    // The extra column is the blank left_right() insists on; without it a name filling the room
    // would make the figures disappear.
    const int room = width - cp_len(right) - 1;
    QString name = item.nom;
    if (cp_len(name) > room)
        name = str(cps(name).mid(0, qMax(room - 1, 0))) + QLatin1Char('.');
    return left_right(name, right, width);
}

QString amount(double v)
{
    return money(v) + QStringLiteral(" DA");
}

// An AppError carries its message as a QString; for other exceptions the what() bytes are read as
// UTF-8.
QString describe(const std::exception& e)
{
    if (const auto* app = dynamic_cast<const AppError*>(&e))
        return app->message();
    return QString::fromUtf8(e.what());
}

// A field as one printable line: line breaks and other control characters become blanks (a
// name must never add lines of its own to a receipt), then the printer's substitutions apply.
QString field(const QString& text)
{
    // Blanks replace control characters one for one here; it is escpos::printable() that may
    // change the length, so measure only its result.
    QString t = text;
    for (QChar& c : t)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    return escpos::printable(t);
}

// Works on a copy and leaves the caller's data alone. The pharmacy name is not in the list because
// build_receipt_text() must upper-case it before the substitutions. A new text field on the
// receipt has to be added here to get the same treatment.
ReceiptData printable_fields(const ReceiptData& in)
{
    ReceiptData d = in;
    for (QString* s : {&d.date, &d.heure, &d.vendeur, &d.mode_paiement, &d.pharmacy_address, &d.pharmacy_phone,
                       &d.raison_sociale, &d.rc, &d.nif, &d.nis, &d.ai})
        *s = field(*s);
    for (ReceiptItem& item : d.items)
        item.nom = field(item.nom);
    return d;
}

} // namespace

QString build_receipt_text(const ReceiptData& data, int width)
{
    // Laid out from what will be printed, so every line keeps to the paper's width.
    const ReceiptData d = printable_fields(data);
    // Upper-casing comes first because it can change characters and length ("ß" becomes "SS"), and
    // the substitutions must see the final letters.
    const QString name = field(data.pharmacy_name.toUpper());
    // The raw values are compared, so a legal name equal to the shop name is not printed twice.
    const QString raison = data.raison_sociale != data.pharmacy_name ? d.raison_sociale : QString();
    const int w = width;
    QStringList lines;
    lines << repeat('=', w);
    lines << centred(name, w);
    if (!d.pharmacy_address.isEmpty())
        for (const QString& piece : wrap(d.pharmacy_address, w))
            lines << centred(piece, w);
    if (!d.pharmacy_phone.isEmpty())
        lines << centred(QStringLiteral("Tel: ") + d.pharmacy_phone, w);
    lines << repeat('=', w);
    lines << left_right(QStringLiteral("Ticket N: ") + QString::number(d.vente_id), d.date, w);
    lines << left_right(QStringLiteral("Vendeur: ") + d.vendeur, d.heure, w);
    lines << repeat('-', w);
    // The heading is one fixed text pushed to the right edge, where item_line() also puts its
    // figures.
    lines << left_right(QStringLiteral("Article"), QStringLiteral("Qte  P.U.    Total"), w);
    lines << repeat('-', w);
    for (const ReceiptItem& item : d.items)
        lines << item_line(item, w);
    lines << repeat('-', w);
    lines << left_right(QStringLiteral("TOTAL"), amount(d.total), w);
    lines << left_right(QStringLiteral("Payé"), amount(d.montant_paye), w);
    // A zero share or zero change prints no line.
    if (d.montant_chifa > 0)
        lines << left_right(QStringLiteral("Carte Chifa"), amount(d.montant_chifa), w);
    if (d.monnaie > 0)
        lines << left_right(QStringLiteral("Monnaie"), amount(d.monnaie), w);
    lines << left_right(QStringLiteral("Mode"), d.mode_paiement, w);
    lines << repeat('=', w);
    lines << centred(QStringLiteral("Merci pour votre confiance !"), w);
    lines << centred(QStringLiteral("Bonne guérison"), w);

    // Collected first, so the separating rule appears only when there is something to put under
    // it.
    QStringList fiscal;
    if (!raison.isEmpty())
        fiscal << raison;
    if (!d.rc.isEmpty())
        fiscal << QStringLiteral("RC: ") + d.rc;
    if (!d.nif.isEmpty())
        fiscal << QStringLiteral("NIF: ") + d.nif;
    if (!d.nis.isEmpty())
        fiscal << QStringLiteral("NIS: ") + d.nis;
    if (!d.ai.isEmpty())
        fiscal << QStringLiteral("AI: ") + d.ai;
    if (!fiscal.isEmpty()) {
        lines << repeat('-', w);
        for (const QString& f : fiscal)
            lines << centred(f, w);
    }
    lines << centred(QStringLiteral("Apothix v1.0"), w);
    // The empty last element makes the joined text end with a line break.
    lines << QString();
    return lines.join(QLatin1Char('\n'));
}

// Reports failures through the result rather than by throwing: ok stays false and the message says
// why. On success the path is filled in.
SaveResult save_receipt_file(const ReceiptData& data, const QString& directory)
{
    SaveResult r;
    try {
        // An empty directory selects the application's own folder, and the same test later decides
        // whether the file is made private.
        const QString dir_path = directory.isEmpty() ? config::data_dir() + QStringLiteral("/receipts") : directory;
        // The data folder's own copies are owner-only; a folder the user chose keeps its rights.
        if (directory.isEmpty() ? !file_modes::make_private_dir(dir_path) : !QDir().mkpath(dir_path)) {
            r.message = QStringLiteral("Copie du ticket non enregistrée : le dossier « ") +
                        QDir::toNativeSeparators(dir_path) + QStringLiteral(" » ne peut pas être créé.");
            return r;
        }
        QString date = data.date;
        // Sale 12 of 2024-03-05 becomes ticket_12_20240305.txt. Saving that sale again under the
        // same date replaces the earlier copy.
        date.remove(QLatin1Char('-'));
        const QString name = QStringLiteral("ticket_") + QString::number(data.vente_id) + QLatin1Char('_') + date +
                             QStringLiteral(".txt");
        const QString path = QDir(dir_path).absoluteFilePath(name);
        // QSaveFile writes to a temporary file and moves it into place on commit, so an early
        // return leaves an existing copy untouched.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            r.message = QStringLiteral("Copie du ticket non enregistrée : ") + QDir::toNativeSeparators(path) +
                        QStringLiteral(" (") + file.errorString() + QStringLiteral(").");
            return r;
        }
        file.write(build_receipt_text(data, WIDTH_80MM).toUtf8());
        // The result of write() need not be tested above, because commit() fails if a write
        // failed.
        if (!file.commit()) {
            r.message = QStringLiteral("Copie du ticket non enregistrée : ") + QDir::toNativeSeparators(path) +
                        QStringLiteral(" (") + file.errorString() + QStringLiteral(").");
            return r;
        }
        // Has to follow the commit, as the file does not exist under its final name before that.
        if (directory.isEmpty())
            file_modes::make_private(path);
        r.ok = true;
        r.path = path;
    } catch (const std::exception& e) {
        r.ok = false;
        r.message = QStringLiteral("Copie du ticket non enregistrée : ") + describe(e);
    }
    return r;
}

namespace {

// Hexadecimal USB identifier: a number, or text with an optional "0x" prefix.
bool parse_usb_id(const QVariant& v, quint16 def, quint16& out)
{
    // A missing value takes the default, whereas a malformed one is refused, so a typing error
    // cannot silently select another printer.
    if (!v.isValid() || v.isNull()) {
        out = def;
        return true;
    }
    // A number is the identifier itself, while text is read as hexadecimal: the integer 456 means
    // 0x01C8, but the text "456" means 0x0456.
    if (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::UInt || v.typeId() == QMetaType::LongLong ||
        v.typeId() == QMetaType::ULongLong) {
        const qlonglong n = v.toLongLong();
        if (n < 0 || n > 0xFFFF)
            return false;
        out = quint16(n);
        return true;
    }
    QString s = v.toString().trimmed();
    if (s.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        s = s.mid(2);
    // Four hexadecimal digits at most keep the value within 16 bits, so the cast further down
    // loses nothing.
    if (s.isEmpty() || s.size() > 4)
        return false;
    bool ok = false;
    const uint n = s.toUInt(&ok, 16);
    // The number parser accepts a sign, which has no place in an identifier; "0x+12" is refused
    // here.
    if (!ok || s.startsWith(QLatin1Char('+')) || s.startsWith(QLatin1Char('-')))
        return false;
    out = quint16(n);
    return true;
}

// Numbers and texts alike go through their decimal text. Port 0, 65536, "+9100" and an empty text
// are refused, and `out` is then left unchanged.
bool parse_port(const QVariant& v, quint16 def, quint16& out)
{
    if (!v.isValid() || v.isNull()) {
        out = def;
        return true;
    }
    bool ok = false;
    const QString s = v.toString().trimmed();
    const qlonglong n = s.toLongLong(&ok, 10);
    if (!ok || n < 1 || n > 65535 || s.startsWith(QLatin1Char('+')))
        return false;
    out = quint16(n);
    return true;
}

QString setting_text(const QVariantMap& cfg, const char* key, const QString& def)
{
    const QVariant v = cfg.value(QString::fromLatin1(key));
    // An empty text that is present is returned as it is; the default replaces only a missing or
    // null value.
    return v.isValid() && !v.isNull() ? v.toString() : def;
}

PrintResult failure(const QString& detail)
{
    return {false, QStringLiteral("Erreur impression: ") + detail};
}

// Sends one receipt through an opened channel: text, three line feeds, cut, close.
void send_receipt(platform::RawPort& port, const QString& text)
{
    // The initialisation precedes the text in the same write, so the receipt does not start with
    // settings left over from an earlier job.
    port.write(escpos::init_sequence() + escpos::encode_cp850(text));
    port.write(escpos::feed_sequence());
    // The cut must follow the feed, which moves the last lines past the blade.
    port.write(escpos::cut_sequence());
    // Closing here, inside the callers' try blocks, means an exception from it is reported as a
    // failed print, not lost after a success message.
    port.close();
}

} // namespace

// An empty configuration means USB with the default identifiers. Configuration mistakes are
// returned as failures before a channel is requested, and exceptions from the channel become
// failures too.
PrintResult print_receipt_escpos(const ReceiptData& data, const QVariantMap& cfg)
{
    try {
        const auto& b = platform::backends();
        const QString type = setting_text(cfg, "type", QStringLiteral("usb")).trimmed();
        std::unique_ptr<platform::RawPort> port;
        if (type == QLatin1String("usb")) {
            quint16 vendor = 0, product = 0;
            if (!parse_usb_id(cfg.value(QStringLiteral("vendor")), 0x0456, vendor))
                return failure(QStringLiteral("identifiant fabricant USB « ") +
                               cfg.value(QStringLiteral("vendor")).toString() +
                               QStringLiteral(" » invalide (nombre hexadécimal attendu, par exemple 0x0456)."));
            if (!parse_usb_id(cfg.value(QStringLiteral("product")), 0x0808, product))
                return failure(QStringLiteral("identifiant produit USB « ") +
                               cfg.value(QStringLiteral("product")).toString() +
                               QStringLiteral(" » invalide (nombre hexadécimal attendu, par exemple 0x0808)."));
            // Checked after the identifiers, so a wrong setting is named even on a computer
            // without the USB driver.
            if (!b.usb_available)
                return failure(QStringLiteral("pilote d'impression USB (libusb) non installé sur ce poste."));
            port = b.usb(vendor, product);
        } else if (type == QLatin1String("network")) {
            const QString host = setting_text(cfg, "host", QString()).trimmed();
            quint16 tcp_port = 0;
            if (!parse_port(cfg.value(QStringLiteral("port")), 9100, tcp_port))
                return failure(QStringLiteral("port réseau « ") + cfg.value(QStringLiteral("port")).toString() +
                               QStringLiteral(" » invalide (nombre entier de 1 à 65535 attendu, par exemple 9100)."));
            // The port has a usual value to fall back on, but no address can be assumed.
            if (host.isEmpty())
                return failure(QStringLiteral("adresse de l'imprimante réseau non renseignée."));
            port = b.network(host, tcp_port, platform::NETWORK_CONNECT_TIMEOUT_MS);
        } else if (type == QLatin1String("serial")) {
            port = b.serial(setting_text(cfg, "devfile", QStringLiteral("COM3")));
        } else if (type == QLatin1String("windows")) {
            if (!b.spooler_available)
                return failure(QStringLiteral("interface d'impression du système non installée sur ce poste."));
            port = b.spooler(setting_text(cfg, "printer_name", QStringLiteral("POS-58")),
                             QStringLiteral("Apothix Receipt"));
        } else {
            // An unknown type is reported rather than treated as USB; only a missing type falls
            // back to that.
            return {false, QStringLiteral("Type d'imprimante inconnu: ") + type};
        }
        // The text is built before send_receipt() starts, so a failure in the layout leaves no
        // half-printed receipt.
        send_receipt(*port, build_receipt_text(data, WIDTH_80MM));
        return {true, QStringLiteral("Ticket imprimé avec succès.")};
    } catch (const std::exception& e) {
        return failure(describe(e));
    }
}

PrintResult print_receipt_win32(const ReceiptData& data, const QString& printer_name)
{
    try {
        const auto& b = platform::backends();
        if (!b.spooler_available)
            return {false, QStringLiteral("Erreur impression Windows: interface d'impression du système non "
                                          "installée sur ce poste.")};
        // The resolved name is kept because the success message must tell the user which printer
        // was used.
        const QString name = printer_name.isEmpty() ? b.default_printer() : printer_name;
        auto port = b.spooler(name, QStringLiteral("Apothix Receipt"));
        send_receipt(*port, build_receipt_text(data, WIDTH_80MM));
        return {true, QStringLiteral("Ticket imprimé sur ") + name + QStringLiteral(".")};
    } catch (const std::exception& e) {
        return {false, QStringLiteral("Erreur impression Windows: ") + describe(e)};
    }
}

// The keys must match those print_receipt_escpos() reads. Its fallback values are repeated here,
// so a changed default has to be changed in both places. Identifiers and port are passed on
// unchecked and are validated only when printing.
QVariantMap escpos_config_from_settings(const SettingsManager& s)
{
    QVariantMap cfg;
    cfg.insert(QStringLiteral("type"), s.get(QStringLiteral("escpos_type"), QStringLiteral("usb")));
    cfg.insert(QStringLiteral("vendor"), s.get(QStringLiteral("escpos_vendor"), QStringLiteral("0x0456")));
    cfg.insert(QStringLiteral("product"), s.get(QStringLiteral("escpos_product"), QStringLiteral("0x0808")));
    cfg.insert(QStringLiteral("host"), s.get(QStringLiteral("escpos_host"), QString()));
    cfg.insert(QStringLiteral("port"), s.get(QStringLiteral("escpos_port"), QStringLiteral("9100")));
    cfg.insert(QStringLiteral("devfile"), s.get(QStringLiteral("escpos_serial"), QStringLiteral("COM3")));
    cfg.insert(QStringLiteral("printer_name"), s.get(QStringLiteral("escpos_winname"), QStringLiteral("POS-58")));
    return cfg;
}

ReceiptData receipt_for_sale(const SettingsManager& s,
                             qint64 vente_id,
                             const QList<QVariantMap>& cart,
                             double total,
                             double paid,
                             double change,
                             double chifa,
                             const QString& mode,
                             const QString& vendeur,
                             const QDateTime& now)
{
    // Amounts are taken as the caller gives them; neither the total nor the line totals are
    // recomputed from quantity and price.
    ReceiptData d;
    d.vente_id = vente_id;
    // save_receipt_file() removes the hyphens of this form to build the file name, so a change of
    // format would change the names too.
    d.date = now.toString(QStringLiteral("yyyy-MM-dd"));
    d.heure = now.toString(QStringLiteral("HH:mm"));
    d.pharmacy_name = s.get(QStringLiteral("pharmacy_name"), QStringLiteral("Apothix"));
    d.pharmacy_address = s.get(QStringLiteral("pharmacy_address"));
    d.pharmacy_phone = s.get(QStringLiteral("pharmacy_phone"));
    d.raison_sociale = s.get(QStringLiteral("pharmacy_raison_sociale"));
    d.rc = s.get(QStringLiteral("pharmacy_rc"));
    d.nif = s.get(QStringLiteral("pharmacy_nif"));
    d.nis = s.get(QStringLiteral("pharmacy_nis"));
    d.ai = s.get(QStringLiteral("pharmacy_ai"));
    d.vendeur = vendeur;
    d.mode_paiement = mode;
    d.total = total;
    d.montant_paye = paid;
    d.monnaie = change;
    d.montant_chifa = chifa;
    for (const QVariantMap& line : cart) {
        // A key missing from a cart line gives an empty name or a zero, not an error.
        ReceiptItem item;
        item.nom = line.value(QStringLiteral("nom")).toString();
        item.quantite = line.value(QStringLiteral("quantite")).toInt();
        item.prix_unitaire = line.value(QStringLiteral("prix_vente")).toDouble();
        item.sous_total = line.value(QStringLiteral("sous_total")).toDouble();
        d.items.append(item);
    }
    return d;
}

// Reads all the settings the job needs, so run_print_job() touches neither the settings nor the
// cart and can run later on the copied values.
PrintJob prepare_sale_receipt(const SettingsManager& settings,
                              qint64 vente_id,
                              const QList<QVariantMap>& cart,
                              double total,
                              double paid,
                              double change,
                              double chifa,
                              const QString& mode,
                              const QString& vendeur,
                              const QDateTime& now)
{
    PrintJob job;
    job.data = receipt_for_sale(settings, vente_id, cart, total, paid, change, chifa, mode, vendeur, now);
    job.printer_type = settings.get(QStringLiteral("printer_type"), QStringLiteral("auto"));
    // Printer details are read only for the type that uses them; the "auto" branch of
    // run_print_job() calls both printers without them.
    if (job.printer_type == QLatin1String("escpos"))
        job.escpos_config = escpos_config_from_settings(settings);
    if (job.printer_type == QLatin1String("win32"))
        job.win32_printer = settings.get(QStringLiteral("win32_printer"));
    return job;
}

// The copy is attempted whatever the printer type, and a failure to save does not stop the
// printing.
PrintResult run_print_job(const PrintJob& job)
{
    try {
        const ReceiptData& data = job.data;
        // Saved before printing, so a printer that fails or blocks does not cost the shop its
        // copy.
        const SaveResult saved = save_receipt_file(data);
        // A copy that could not be written is said, never reported as saved.
        const auto with_copy = [&](PrintResult r) {
            // The printing result keeps its own ok value; a lost copy only adds a second line to
            // the message.
            if (!saved.ok)
                r.message += QLatin1Char('\n') + saved.message;
            return r;
        };

        const QString& type = job.printer_type;
        if (type == QLatin1String("escpos"))
            return with_copy(print_receipt_escpos(data, job.escpos_config));
        if (type == QLatin1String("win32"))
            return with_copy(print_receipt_win32(data, job.win32_printer));
        if (type == QLatin1String("auto")) {
            // The system printer is tried first and ESC/POS only if that fails. When both fail,
            // their separate messages are dropped for the common one below.
            PrintResult r = print_receipt_win32(data);
            if (!r.ok)
                r = print_receipt_escpos(data);
            if (r.ok)
                return with_copy(r);
            if (!saved.ok)
                return {false, QStringLiteral("Imprimante non détectée.\n") + saved.message};
            // Still a success although nothing was printed, because the receipt exists as a file.
            // With the copy lost as well, the branch above reports failure.
            return {true, QStringLiteral("Imprimante non détectée. Ticket sauvegardé en fichier.")};
        }
        // Any other type means a file only, so the outcome of the save is the outcome of the job.
        if (!saved.ok)
            return {false, saved.message};
        return {true, QStringLiteral("Ticket sauvegardé en fichier.")};
    } catch (const std::exception& e) {
        return {false, QStringLiteral("Erreur impression: ") + describe(e)};
    }
}

PrintResult print_sale_receipt(Database* /*db*/,
                               const SettingsManager& settings,
                               qint64 vente_id,
                               const QList<QVariantMap>& cart,
                               double total,
                               double paid,
                               double change,
                               double chifa,
                               const QString& mode,
                               const QString& vendeur)
{
    // run_print_job() catches its own exceptions, but the preparation runs before it is entered,
    // so reading the settings needs this guard. The sale time printed is the moment of this call.
    try {
        return run_print_job(prepare_sale_receipt(settings, vente_id, cart, total, paid, change, chifa, mode,
                                                  vendeur, QDateTime::currentDateTime()));
    } catch (const std::exception& e) {
        return {false, QStringLiteral("Erreur impression: ") + describe(e)};
    }
}

} // namespace printer
