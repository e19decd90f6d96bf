/*
 * Produces the A4 PDF of a supplier invoice or a prescription, along with its verification QR
 * code, file name and label. The two write functions read the record and its lines, fill a Builder
 * from top to bottom, and hand the finished QTextDocument to write_pdf(), which paints it page by
 * page. The QR payload is a URL built from the same record and carrying a short digest; without a
 * configured base URL the page is laid out without the code. A missing record raises PdfError
 * before the output file is opened.
 */
#include "services/pdf_export.h"

#include "core/money.h"
#include "core/settings.h"
#include "database/database.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QMutex>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextTable>
#include <QUrl>
#include <charconv>
#include <cmath>
#include <memory>
#include <qrencode.h>

namespace pdf_export {
namespace {

// Document coordinates: 96 units per inch, whatever the screen; print() scales them to the page.
constexpr qreal UNITS_PER_INCH = 96.0;
// There are 72 points to the inch, so 18 pt becomes 24 units.
qreal pt(qreal points)
{
    return points * UNITS_PER_INCH / 72.0;
}
// An inch is 2.54 cm, so the 17 cm text width becomes about 642.5 units.
qreal cm(qreal centimetres)
{
    return centimetres * UNITS_PER_INCH / 2.54;
}

const QColor HEADER_GREEN(0x26, 0xAD, 0x61);
const QColor ROW_GREEN(0xF2, 0xFA, 0xF5);
const QColor GRID_GREY(0x80, 0x80, 0x80);
const QColor CAPTION_GREY(0x66, 0x66, 0x66);
const QColor LEGAL_GREY(0x80, 0x80, 0x80);

// A line cannot break at a no-break space, so an indent stays with the word after it and the dot
// between two legal numbers stays with its neighbours.
const QString NBSP = QString(QChar(0x00A0));
const QString INDENT = NBSP + NBSP;

// Settings as the documents read them: the manager when there is one, else the defaults.
class Settings {
public:
    // The manager is borrowed and must outlive this object; a null pointer selects the defaults.
    explicit Settings(const SettingsManager* s) : m_s(s) {}
    QString get(const QString& key) const { return m_s ? m_s->get(key) : SettingsManager::DEFAULTS().value(key); }
    QString get(const char* key) const { return get(QString::fromLatin1(key)); }
    // An empty or non-numeric text gives `def`; surrounding spaces are ignored.
    int get_int(const char* key, int def) const
    {
        bool ok = false;
        const int v = get(key).trimmed().toInt(&ok);
        return ok ? v : def;
    }
    QString pharmacy_name() const
    {
        const QString n = get("pharmacy_name");
        return n.isEmpty() ? QStringLiteral("Apothix") : n;
    }

private:
    const SettingsManager* m_s;
};

// Turns NULL into an empty string, so callers need a single isEmpty() test for both a NULL and an
// empty column.
QString text_of(const QVariant& v)
{
    return v.isNull() ? QString() : v.toString();
}

// A stretch of text in one style. A paragraph is a list of these, which is how a bold label and
// its plain value share a line.
struct Run {
    QString text;
    bool bold = false;
    bool italic = false;
};
using Runs = QList<Run>;

Run b(const QString& t)
{
    return {t, true, false};
}
Run i(const QString& t)
{
    return {t, false, true};
}
Run r(const QString& t)
{
    return {t, false, false};
}

// Sizes and spacing are in points; the Builder converts the margins to document units when it
// inserts the paragraph.
struct Para {
    qreal size_pt = 10;
    qreal before_pt = 0;
    qreal after_pt = 0;
    Qt::Alignment align = Qt::AlignLeft;
    QColor color = Qt::black;
};

// Builds a document with the cursor API only: values are inserted as text, so nothing they
// contain ("<", "&", tags) is ever read as markup.
class Builder {
public:
    explicit Builder(const QString& family) : m_family(family), m_metrics(1, 1, QImage::Format_RGB32)
    {
        // The one-pixel image is never painted on; it only lends its resolution to the layout. 96
        // / 0.0254 rounds to 3780 dots per metre, which is 96 dots per inch.
        m_metrics.setDotsPerMeterX(qRound(UNITS_PER_INCH / 0.0254));
        m_metrics.setDotsPerMeterY(qRound(UNITS_PER_INCH / 0.0254));
        m_doc.setDocumentMargin(0);
        QFont f(m_family);
        f.setPointSizeF(10);
        m_doc.setDefaultFont(f);
        // A4 less 2 cm on each side, that is 17 by 25.7 cm. The document's own margin is zero
        // because write_pdf() sets the same 20 mm margins on the page; the two must change
        // together.
        m_doc.setPageSize(QSizeF(cm(21.0 - 4.0), cm(29.7 - 4.0)));
        m_cursor = QTextCursor(&m_doc);
    }

    // The layout is created only now: made earlier, it would be redone after every cell format.
    QTextDocument& finished()
    {
        // Text is measured at the resolution of m_metrics instead of the screen's. The document
        // stays owned by the Builder, so the Builder must live until painting is over.
        m_doc.documentLayout()->setPaintDevice(&m_metrics);
        return m_doc;
    }

    // Appends at the end of the document. Being the step that follows a table, it may also have to
    // change that table's bottom margin.
    void paragraph(const Runs& runs, const Para& p = {})
    {
        // The layout ignores the top margin of the block right after a table: give it to the table.
        if (m_fresh_block && m_last_table) {
            QTextTableFormat tf = m_last_table->format();
            tf.setBottomMargin(pt(p.before_pt));
            m_last_table->setFormat(tf);
        }
        // Forgotten after one paragraph, so that later ones leave the table's margin alone.
        m_last_table = nullptr;
        paragraph_at(m_cursor, m_fresh_block, runs, p);
    }

    // Inserts a paragraph at `c`; the first paragraph of a cell or after a table reuses the empty block there.
    void paragraph_at(QTextCursor& c, bool& fresh, const Runs& runs, const Para& p)
    {
        QTextBlockFormat bf;
        bf.setTopMargin(pt(p.before_pt));
        bf.setBottomMargin(pt(p.after_pt));
        bf.setAlignment(p.align);
        // A French document: a line that starts with an Arabic name still reads from the left.
        bf.setLayoutDirection(Qt::LeftToRight);
        QTextCharFormat base = char_format(p.size_pt, false, false, p.color);
        if (fresh) {
            // An empty block is already waiting here, so it is formatted in place; inserting
            // another would leave a blank line above the text. Clearing the flag makes the next
            // paragraph open its own block.
            c.setBlockFormat(bf);
            c.setBlockCharFormat(base);
            fresh = false;
        } else {
            c.insertBlock(bf, base);
        }
        for (const Run& run : runs) {
            QString t = run.text;
            // A newline passed to insertText() would start a new block and repeat the paragraph
            // margins. As a line separator it breaks the line inside the same paragraph, so
            // "a\r\nb" gives two lines of one block.
            t.remove(QLatin1Char('\r'));
            t.replace(QLatin1Char('\n'), QChar::LineSeparator);
            // Shaping is decided run by run: a plain French label keeps the unshaped format even
            // when the value beside it is Arabic.
            c.insertText(t, char_format(p.size_pt, run.bold, run.italic, p.color, needs_shaping(t)));
        }
    }

    // Latin text is laid out without shaping; Arabic (and any other script) needs its joining forms.
    static bool needs_shaping(const QString& text)
    {
        // Works on whole code points, so a character stored as a surrogate pair is classified
        // once. Digits, spaces and common punctuation belong to the Common script and do not ask
        // for shaping.
        for (const char32_t cp : text.toUcs4()) {
            const QChar::Script script = QChar::script(cp);
            if (script != QChar::Script_Latin && script != QChar::Script_Common && script != QChar::Script_Inherited)
                return true;
        }
        return false;
    }

    QTextCharFormat char_format(qreal size_pt, bool bold, bool italic, const QColor& color, bool shaping = false) const
    {
        QTextCharFormat cf;
        cf.setFontFamilies({m_family});
        cf.setFontPointSize(size_pt);
        cf.setFontWeight(bold ? QFont::Bold : QFont::Normal);
        cf.setFontItalic(italic);
        cf.setForeground(color);
        // No Latin ligatures, so that the text reads back letter by letter ("fi", not U+FB01).
        if (!shaping)
            cf.setFontStyleStrategy(QFont::PreferNoShaping);
        return cf;
    }

    // A table at the end of the document; the cursor continues after it. Columns keep the
    // proportions of `widths_cm`; a table wider than the text width is narrowed to fit it.
    QTextTable* table(int rows, const QList<qreal>& widths_cm, qreal before_pt, bool grid)
    {
        // The widths must add up to more than zero, since each one is divided by their sum. Widths
        // of 6, 2.5, 3, 3 and 3 cm total 17.5, so the table is held to 17 cm and the first column
        // gets about 34.3 % of it. Widths of 12 and 4 cm stay below the limit and the table takes
        // about 94.1 % of the text width.
        QTextTableFormat tf;
        qreal total = 0;
        for (qreal w : widths_cm)
            total += w;
        const qreal text_width = 21.0 - 4.0;
        const qreal width = qMin(total, text_width);
        QList<QTextLength> widths;
        for (qreal w : widths_cm)
            widths << QTextLength(QTextLength::PercentageLength, 100.0 * w / total);
        tf.setWidth(QTextLength(QTextLength::PercentageLength, 100.0 * width / text_width));
        tf.setColumnWidthConstraints(widths);
        tf.setTopMargin(pt(before_pt));
        tf.setCellSpacing(0);
        tf.setAlignment(Qt::AlignLeft);
        if (grid) {
            tf.setBorder(pt(0.5));
            tf.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
            tf.setBorderBrush(GRID_GREY);
            tf.setBorderCollapse(true);
            tf.setCellPadding(pt(3));
            // The first row is repeated at the top of each page the table runs on to.
            tf.setHeaderRowCount(1);
        } else {
            tf.setBorder(0);
            tf.setBorderStyle(QTextFrameFormat::BorderStyle_None);
            tf.setCellPadding(0);
        }
        // Text already stands in the current block, so the table needs a new one; at the start of
        // the document or after another table the empty block is used.
        if (!m_fresh_block)
            m_cursor.insertBlock();
        QTextTable* t = m_cursor.insertTable(rows, int(widths_cm.size()), tf);
        // Leaves the table for the empty block behind it. The flag and the pointer set next tell
        // paragraph() to fill that block and to move its top margin to this table.
        m_cursor.movePosition(QTextCursor::End);
        m_fresh_block = true;
        m_last_table = t;
        return t;
    }

    void cell(QTextTable* t, int row, int col, const Runs& runs, const Para& p, const QColor& background = QColor())
    {
        QTextTableCell c = t->cellAt(row, col);
        QTextCursor cc = c.firstCursorPosition();
        bool fresh = true;
        paragraph_at(cc, fresh, runs, p);
        // After the text: the cell's format lives in its first block's character format, which
        // filling the cell replaces.
        if (background.isValid()) {
            // The cell is looked up again so that the background is added to the format as it
            // stands after the text went in.
            QTextTableCellFormat f = t->cellAt(row, col).format().toTableCellFormat();
            f.setBackground(background);
            t->cellAt(row, col).setFormat(f);
        }
    }

    // The first paragraph fills the empty block the cell starts with; the following ones each add
    // a block below it.
    void cell_paragraphs(QTextTable* t, int row, int col, const QList<QPair<Runs, Para>>& paras)
    {
        QTextCursor cc = t->cellAt(row, col).firstCursorPosition();
        bool fresh = true;
        for (const auto& [runs, p] : paras)
            paragraph_at(cc, fresh, runs, p);
    }

    void cell_image(QTextTable* t, int row, int col, const QImage& image, qreal side_cm, const Runs& caption)
    {
        // The counter gives each image its own name. The document finds the picture through that
        // name, so two images sharing one would show the same picture.
        const QUrl url(QStringLiteral("apothix-qr:") + QString::number(++m_images));
        m_doc.addResource(QTextDocument::ImageResource, url, image);
        QTextCursor cc = t->cellAt(row, col).firstCursorPosition();
        QTextBlockFormat bf;
        bf.setAlignment(Qt::AlignRight);
        cc.setBlockFormat(bf);
        QTextImageFormat img;
        img.setName(url.toString());
        // The printed side is fixed in centimetres, whatever the pixel size, which varies with the
        // length of the QR payload.
        img.setWidth(cm(side_cm));
        img.setHeight(cm(side_cm));
        cc.insertImage(img);
        // The block at the cursor already holds the image, so the caption must open a new one
        // below it.
        bool fresh = false;
        Para p;
        p.size_pt = 7;
        p.align = Qt::AlignRight;
        p.color = CAPTION_GREY;
        paragraph_at(cc, fresh, caption, p);
    }

private:
    QString m_family;
    // Declared before m_doc: members are destroyed in reverse order, so the document and its
    // layout go before the device they point to.
    QImage m_metrics;
    QTextDocument m_doc;
    QTextCursor m_cursor;
    // True while the cursor stands in an empty block that the next paragraph should fill: at the
    // start of the document and right after a table.
    bool m_fresh_block = true;
    // The table directly above the cursor, or null once a paragraph has followed it. The document
    // owns it.
    QTextTable* m_last_table = nullptr;
    int m_images = 0;
};

// The lines table shared by both documents: green header, grid, alternating rows.
void lines_table(Builder& bld,
                 const QStringList& headers,
                 const QList<qreal>& widths,
                 const QList<QStringList>& rows,
                 const QList<bool>& centred,
                 const std::optional<QStringList>& total_row,
                 qreal before_pt)
{
    // One row for the header, one per line and one for the total if given: two lines with a total
    // make four rows.
    const int nrows = int(rows.size()) + 1 + (total_row ? 1 : 0);
    QTextTable* t = bld.table(nrows, widths, before_pt, true);
    auto para = [&](int col) {
        Para p;
        // A column beyond the end of `centred` reads as false and is aligned left.
        p.align = centred.value(col) ? Qt::AlignHCenter : Qt::AlignLeft;
        return p;
    };
    for (int c = 0; c < headers.size(); ++c) {
        Para p = para(c);
        p.color = Qt::white;
        // Header cells: white bold Helvetica where the system has it, the document font otherwise.
        QTextTableCell cell = t->cellAt(0, c);
        // The background may come before the text here, unlike in Builder::cell(): the steps below
        // set no block character format, so nothing replaces it.
        QTextTableCellFormat f = cell.format().toTableCellFormat();
        f.setBackground(HEADER_GREEN);
        cell.setFormat(f);
        QTextCursor cc = cell.firstCursorPosition();
        QTextBlockFormat bf;
        bf.setAlignment(p.align);
        cc.setBlockFormat(bf);
        QTextCharFormat cf = bld.char_format(10, true, false, Qt::white);
        cf.setFontFamilies({QStringLiteral("Helvetica"), QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                            document_font_family()});
        cc.insertText(headers.at(c), cf);
    }
    for (int rr = 0; rr < rows.size(); ++rr) {
        // The first data row is white and the second green. The colour follows the index in
        // `rows`, not the table row, which is one higher because of the header.
        const QColor bg = rr % 2 == 0 ? QColor(Qt::white) : ROW_GREEN;
        for (int c = 0; c < headers.size(); ++c)
            bld.cell(t, rr + 1, c, {r(rows.at(rr).value(c))}, para(c), bg);
    }
    if (total_row) {
        const int last = nrows - 1;
        for (int c = 0; c < headers.size(); ++c) {
            // The last two columns are bold: with five columns these are indexes 3 and 4, the
            // label and the amount.
            const bool bold = c >= headers.size() - 2;
            bld.cell(t, last, c, {{total_row->value(c), bold, false}}, para(c), Qt::white);
        }
    }
    // The 0.5 pt grid, once every cell is filled: with collapsed borders each cell carries its own.
    for (int rr = 0; rr < nrows; ++rr) {
        for (int c = 0; c < headers.size(); ++c) {
            QTextTableCell cell = t->cellAt(rr, c);
            // Starts from the cell's present format, so the background given earlier is kept.
            QTextTableCellFormat f = cell.format().toTableCellFormat();
            f.setBorder(pt(0.5));
            f.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
            f.setBorderBrush(GRID_GREY);
            cell.setFormat(f);
        }
    }
}

// A null image stands for both "no payload" and "could not be encoded"; info_block() then lays out
// the page without a code.
QImage qr_image(const std::optional<QString>& payload)
{
    if (!payload)
        return {};
    const QByteArray png = qr_png(*payload);
    return png.isEmpty() ? QImage() : QImage::fromData(png, "PNG");
}

// The information block: paragraphs on the left, the QR code and its caption on the right.
void info_block(
    Builder& bld, const QList<QPair<Runs, Para>>& left, const QImage& qr, qreal side_cm, const QString& caption)
{
    // Without a code the paragraphs go straight into the document. The first gets 12 pt more above
    // it, the same gap the table leaves in the other case; the loop changes copies, so the
    // caller's list stays as it was.
    if (qr.isNull()) {
        bool first = true;
        for (auto [runs, p] : left) {
            if (first)
                p.before_pt += 12;
            first = false;
            bld.paragraph(runs, p);
        }
        return;
    }
    // A borderless table puts the two parts side by side: 12 cm of text and 4 cm for the code.
    QTextTable* t = bld.table(1, {12.0, 4.0}, 12, false);
    bld.cell_paragraphs(t, 0, 0, left);
    bld.cell_image(t, 0, 1, qr, side_cm, {r(caption)});
}

void write_pdf(QTextDocument& doc, const QString& path, const QString& title)
{
    // QSaveFile writes to a temporary file and replaces the target at commit(), so a failed export
    // leaves an earlier PDF at this path untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw PdfError(QStringLiteral("Impossible d'écrire le fichier « ") + path + QStringLiteral(" » : ") +
                       file.errorString());
    {
        // The inner block ends the writer before the file is checked and committed below, so what
        // it still has to write is in by then.
        QPdfWriter writer(&file);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(20, 20, 20, 20),
                                         QPageLayout::Millimeter));
        writer.setResolution(300);
        writer.setTitle(title);
        writer.setCreator(QStringLiteral("Apothix"));
        // QTextDocument::print() paints each page as this does, but with a painter of its own that
        // lets the writer store images as JPEG; the QR code must stay sharp to scan from paper.
        QPainter painter(&writer);
        painter.setRenderHint(QPainter::LosslessImageRendering);
        // At 300 dots per inch the factor is 300 / 96 = 3.125. Everything below is then expressed
        // in document units.
        const qreal scale = qreal(writer.logicalDpiX()) / UNITS_PER_INCH;
        painter.scale(scale, scale);
        const QSizeF page = doc.pageSize();
        for (int i = 0; i < doc.pageCount(); ++i) {
            // The writer starts on its first page, so a new one is needed only from the second
            // page on.
            if (i > 0)
                writer.newPage();
            painter.save();
            // The layout stacks its pages in one tall column. Page `i` begins at i times the page
            // height, so the drawing is shifted up by that much and clipped to that band;
            // otherwise text of the neighbouring pages would show in the margins.
            painter.translate(0, -i * page.height());
            const QRectF view(0, i * page.height(), page.width(), page.height());
            painter.setClipRect(view);
            QAbstractTextDocumentLayout::PaintContext ctx;
            ctx.clip = view;
            // Text without a colour of its own takes this one, so a dark desktop theme cannot turn
            // it light on the page.
            ctx.palette.setColor(QPalette::Text, Qt::black);
            doc.documentLayout()->draw(&painter, ctx);
            painter.restore();
        }
        painter.end();
    }
    // commit() runs only when the earlier tests pass. If it is not reached, the temporary file is
    // dropped with `file` and the target is unchanged.
    if (file.error() != QFileDevice::NoError || file.size() == 0 || !file.commit())
        throw PdfError(QStringLiteral("Impossible d'écrire le fichier « ") + path + QStringLiteral(" » : ") +
                       file.errorString());
}

std::optional<Row> facture_row(Database& db, qint64 id)
{
    // Left joins keep the invoice even when its supplier or user no longer exists; the joined
    // columns are then NULL and print as empty or as a dash.
    return db.fetchone(QStringLiteral("SELECT f.id, f.numero_facture, f.date_facture, f.montant_total, f.statut, "
                                      "f.remarques, f.user_id, fo.nom AS f_nom, fo.telephone AS f_tel, "
                                      "fo.adresse AS f_adresse, fo.email AS f_email, u.full_name AS createur "
                                      "FROM factures_fournisseur f "
                                      "LEFT JOIN fournisseurs fo ON fo.id = f.fournisseur_id "
                                      "LEFT JOIN users u ON u.id = f.user_id WHERE f.id = ?"),
                       {id});
}

std::optional<Row> ordonnance_row(Database& db, qint64 id)
{
    // As for invoices, a prescription without a matching client or user is still returned, with
    // those columns NULL.
    return db.fetchone(QStringLiteral("SELECT o.id, o.medecin, o.date_prescription, o.remarques, o.statut, "
                                      "o.created_by, c.nom AS patient, c.telephone AS p_tel, c.age AS p_age, "
                                      "c.sexe AS p_sexe, u.full_name AS createur "
                                      "FROM ordonnances o LEFT JOIN clients c ON c.id = o.client_id "
                                      "LEFT JOIN users u ON u.id = o.created_by WHERE o.id = ?"),
                       {id});
}

// The invoice number, or the row id when the number is missing. The file name, the QR code and the
// PDF title share it, so they name the same document.
QString facture_key(const Row& f)
{
    const QString n = text_of(f.value(QStringLiteral("numero_facture")));
    return n.isEmpty() ? text_of(f.value(QStringLiteral("id"))) : n;
}

} // namespace

QString form_encode(const QList<QPair<QString, QString>>& pairs)
{
    // Encodes the UTF-8 bytes one by one: "é" becomes %C3%A9, a space becomes "+" and a line feed
    // %0A. The unsigned conversion matters, since bytes above 127 may be negative as char.
    auto enc = [](const QString& s) {
        QString out;
        for (const char ch : s.toUtf8()) {
            const auto c = static_cast<unsigned char>(ch);
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '-' || c == '~')
                out += QLatin1Char(char(c));
            else if (c == ' ')
                out += QLatin1Char('+');
            else
                out += QStringLiteral("%%1").arg(uint(c), 2, 16, QLatin1Char('0')).toUpper();
        }
        return out;
    };
    QStringList parts;
    for (const auto& [k, v] : pairs)
        parts << enc(k) + QLatin1Char('=') + enc(v);
    return parts.join(QLatin1Char('&'));
}

QString short_digest(const QString& text)
{
    // Keeps the first 16 hexadecimal digits, that is 8 of the 32 bytes of the hash, which keeps
    // the QR code small.
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

QString two_decimals(double amount)
{
    // The printed total's own rounding, so the code and the page never disagree by a centime.
    return format_amount(amount);
}

QString facture_verification_url(const QString& base_url,
                                 const QString& number,
                                 const QString& date,
                                 double total,
                                 const QString& nif,
                                 const QString& rc,
                                 const QString& nis)
{
    const QString t = two_decimals(total);
    // The order of the fields, the separators and the rounded total are all part of the digest: a
    // change to one of them gives new documents a digest that differs from those already printed.
    // `nis` enters here but is not among the URL parameters, so recomputing the digest requires
    // knowing it from elsewhere.
    const QString h = short_digest(number + QLatin1Char('|') + date + QLatin1Char('|') + t + QLatin1Char('|') + nif +
                                   QLatin1Char('|') + rc + QLatin1Char('|') + nis);
    // The path is appended as it is, so the base address should come without a trailing slash.
    return base_url + QStringLiteral("/f?") +
           form_encode({{QStringLiteral("n"), number},
                        {QStringLiteral("d"), date},
                        {QStringLiteral("t"), t},
                        {QStringLiteral("nif"), nif},
                        {QStringLiteral("rc"), rc},
                        {QStringLiteral("h"), h}});
}

QString ordonnance_verification_url(
    const QString& base_url, qint64 id, const QString& date, const QString& patient, const QString& nif)
{
    // The patient's name and the NIF go into the digest alone; the URL itself shows the id, the
    // date and the digest.
    const QString h = short_digest(QStringLiteral("ORD-") + QString::number(id) + QLatin1Char('|') + date +
                                   QLatin1Char('|') + patient + QLatin1Char('|') + nif);
    return base_url + QStringLiteral("/o?") +
           form_encode(
               {{QStringLiteral("id"), QString::number(id)}, {QStringLiteral("d"), date}, {QStringLiteral("h"), h}});
}

std::optional<QString> facture_qr_payload(Database& db, const SettingsManager* settings, qint64 facture_id)
{
    const Settings s(settings);
    const QString base = s.get("verify_base_url");
    // An empty base address is how the verification code is switched off; an unknown invoice also
    // gives no payload.
    if (base.isEmpty())
        return std::nullopt;
    const auto f = facture_row(db, facture_id);
    if (!f)
        return std::nullopt;
    return facture_verification_url(base, facture_key(*f), text_of(f->value(QStringLiteral("date_facture"))),
                                    f->value(QStringLiteral("montant_total")).toDouble(), s.get("pharmacy_nif"),
                                    s.get("pharmacy_rc"), s.get("pharmacy_nis"));
}

std::optional<QString> ordonnance_qr_payload(Database& db, const SettingsManager* settings, qint64 ord_id)
{
    const Settings s(settings);
    const QString base = s.get("verify_base_url");
    // Same rule as for invoices: no base address or no such prescription means no code.
    if (base.isEmpty())
        return std::nullopt;
    const auto o = ordonnance_row(db, ord_id);
    if (!o)
        return std::nullopt;
    return ordonnance_verification_url(base, ord_id, text_of(o->value(QStringLiteral("date_prescription"))),
                                       text_of(o->value(QStringLiteral("patient"))), s.get("pharmacy_nif"));
}

QByteArray qr_png(const QString& payload)
{
    const QByteArray data = payload.toUtf8();
    // Version 0 lets the library choose the smallest symbol that holds the bytes. The result is a
    // C structure, so the pointer carries QRcode_free as its deleter and each return path releases
    // it.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(data.size()), reinterpret_cast<const unsigned char*>(data.constData()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    // Encoding fails, for instance, when the data is too long for a symbol; the empty result leads
    // to a page without a code.
    if (!code || code->width <= 0)
        return {};
    constexpr int quiet = 2;
    constexpr int scale = 10;
    // A light border of two modules surrounds the symbol. A width of 25 gives 29 modules, hence an
    // image of 290 by 290 pixels.
    const int modules = code->width + 2 * quiet;
    QImage img(modules * scale, modules * scale, QImage::Format_Grayscale8);
    img.fill(Qt::white);
    QPainter p(&img);
    // The data is stored row by row, one byte per module, and the lowest bit tells whether it is
    // dark. Each module is a block of whole pixels, so its edges stay sharp.
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                p.fillRect((x + quiet) * scale, (y + quiet) * scale, scale, scale, Qt::black);
    p.end();
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    if (!img.save(&buf, "PNG"))
        return {};
    return png;
}

QString safe_file_name(const QString& name)
{
    QString out;
    // Letters and digits of any script are kept, so accented and Arabic names survive, while
    // "Facture_12/2024.pdf" becomes "Facture_12_2024.pdf". Going by code point replaces a
    // character outside the basic plane with one underscore, not two.
    for (const char32_t cp : name.toUcs4()) {
        const bool keep = QChar::isLetterOrNumber(cp) || cp == U'.' || cp == U'_' || cp == U'-';
        out += keep ? QString::fromUcs4(&cp, 1) : QStringLiteral("_");
    }
    return out;
}

std::optional<DocumentInfo> facture_info(Database& db, qint64 facture_id)
{
    const auto f = facture_row(db, facture_id);
    if (!f)
        return std::nullopt;
    const QString key = facture_key(*f);
    // Only the file name is cleaned; the label keeps the number as stored. The last value is the
    // user recorded on the invoice, which may be NULL.
    return DocumentInfo{safe_file_name(QStringLiteral("Facture_") + key + QStringLiteral(".pdf")),
                        QStringLiteral("Export PDF facture #") + key, f->value(QStringLiteral("user_id"))};
}

std::optional<DocumentInfo> ordonnance_info(Database& db, qint64 ord_id)
{
    const auto o = ordonnance_row(db, ord_id);
    if (!o)
        return std::nullopt;
    QString patient = text_of(o->value(QStringLiteral("patient")));
    patient.replace(QLatin1Char(' '), QLatin1Char('_'));
    // At most 20 characters of the patient's name are used. For id 7 and the name "A B" the result
    // is "Ordonnance_7_A_B.pdf"; without a name it is "Ordonnance_7_.pdf".
    const QString name = QStringLiteral("Ordonnance_") + QString::number(ord_id) + QLatin1Char('_') + patient.left(20) +
                         QStringLiteral(".pdf");
    return DocumentInfo{safe_file_name(name), QStringLiteral("Export PDF ordonnance #") + QString::number(ord_id),
                        o->value(QStringLiteral("created_by"))};
}

QString document_font_family()
{
    // The answer is kept for the life of the process. The lock makes a second thread wait for the
    // first search instead of registering the fonts again.
    static QMutex mutex;
    static QString family;
    QMutexLocker lock(&mutex);
    if (!family.isEmpty())
        return family;
    const QStringList files{QStringLiteral("DejaVuSans.ttf"), QStringLiteral("DejaVuSans-Bold.ttf"),
                            QStringLiteral("DejaVuSans-Oblique.ttf")};
    const QStringList dirs{QStringLiteral(":/fonts/"), QStringLiteral("/usr/share/fonts/truetype/dejavu/")};
    // The embedded fonts are tried before the system ones, and the search stops at the first
    // directory that yields at least one font, so the styles do not come from two places.
    for (const QString& dir : dirs) {
        bool loaded = false;
        for (const QString& f : files) {
            if (!QFile::exists(dir + f))
                continue;
            const int id = QFontDatabase::addApplicationFont(dir + f);
            // The name comes from the first file that loads; the other files are registered so
            // that bold and italic text finds its own faces.
            if (id >= 0 && family.isEmpty())
                family = QFontDatabase::applicationFontFamilies(id).value(0);
            loaded = loaded || id >= 0;
        }
        if (loaded)
            break;
    }
    if (family.isEmpty())
        family = QStringLiteral("DejaVu Sans"); // whatever the system matches for it
    return family;
}

void write_facture_pdf(Database& db, const SettingsManager* settings, qint64 facture_id, const QString& path)
{
    // Read first, so an unknown id throws before anything is laid out or written.
    const auto f = facture_row(db, facture_id);
    if (!f)
        throw PdfError(QStringLiteral("Facture introuvable (#") + QString::number(facture_id) + QStringLiteral(")."));
    const Rows lines = db.fetchall(QStringLiteral("SELECT nom_medicament, quantite, prix_unitaire, date_expiration, "
                                                  "sous_total FROM details_facture WHERE facture_id = ? ORDER BY id"),
                                   {facture_id});
    const Settings s(settings);
    Builder bld(document_font_family());

    // Letterhead.
    const QString name = s.pharmacy_name();
    Para title;
    title.size_pt = 18;
    title.after_pt = 6;
    bld.paragraph({b(name)}, title);
    const QString raison = s.get("pharmacy_raison_sociale");
    // The registered name is printed only when it adds something to the name above it.
    if (!raison.isEmpty() && raison != name)
        bld.paragraph({i(raison)});
    const QString forme = s.get("pharmacy_forme_juridique");
    // The capital is shown only next to a legal form; without the form it is left out even when it
    // is set.
    if (!forme.isEmpty()) {
        const QString capital = s.get("pharmacy_capital_social");
        bld.paragraph(
            {r(capital.isEmpty() ? forme
                                 : forme + QStringLiteral(" — Capital social : ") + capital + QStringLiteral(" DZD"))});
    }
    if (const QString a = s.get("pharmacy_address"); !a.isEmpty())
        bld.paragraph({b(QStringLiteral("Adresse :")), r(QLatin1Char(' ') + a)});
    if (const QString t = s.get("pharmacy_phone"); !t.isEmpty())
        bld.paragraph({b(QStringLiteral("Tél :")), r(QLatin1Char(' ') + t)});
    Runs ids;
    const QList<QPair<QString, const char*>> legal{{QStringLiteral("RC :"), "pharmacy_rc"},
                                                   {QStringLiteral("NIF :"), "pharmacy_nif"},
                                                   {QStringLiteral("NIS :"), "pharmacy_nis"},
                                                   {QStringLiteral("AI :"), "pharmacy_ai"}};
    // Numbers that are not set are skipped, and the dot goes in only once something precedes it.
    // With just RC and NIS filled in, the line holds these two and a single dot between them.
    for (const auto& [label, key] : legal) {
        const QString v = s.get(key);
        if (v.isEmpty())
            continue;
        if (!ids.isEmpty())
            ids << r(NBSP + QStringLiteral("·") + NBSP);
        ids << b(label) << r(QLatin1Char(' ') + v);
    }
    if (!ids.isEmpty())
        bld.paragraph(ids);

    // Information block.
    const QString numero = text_of(f->value(QStringLiteral("numero_facture")));
    Para heading;
    heading.size_pt = 14;
    heading.after_pt = 4;
    // Each entry pairs the runs of a paragraph with its format, in the shape info_block() expects;
    // empty braces stand for the default 10 pt format.
    QList<QPair<Runs, Para>> left{
        {{b(QStringLiteral("FACTURE N°: ") + (numero.isEmpty() ? QStringLiteral("—") : numero))}, heading},
        {{r(QStringLiteral("Date: ") + text_of(f->value(QStringLiteral("date_facture"))))}, {}},
        {{r(QStringLiteral("Statut: ") + text_of(f->value(QStringLiteral("statut"))))}, {}}};
    if (const QString c = text_of(f->value(QStringLiteral("createur"))); !c.isEmpty())
        left.append({{r(QStringLiteral("Créée par: ") + c)}, {}});
    info_block(bld, left, qr_image(facture_qr_payload(db, settings, facture_id)), 3.0,
               QStringLiteral("QR — vérification DGI"));

    // Supplier.
    Para sp;
    // When a QR code was drawn, this paragraph directly follows a table, and Builder::paragraph()
    // turns the 8 pt into that table's bottom margin.
    sp.before_pt = 8;
    bld.paragraph({b(QStringLiteral("Fournisseur:"))}, sp);
    const QString fnom = text_of(f->value(QStringLiteral("f_nom")));
    bld.paragraph({r(INDENT + (fnom.isEmpty() ? QStringLiteral("—") : fnom))});
    if (const QString t = text_of(f->value(QStringLiteral("f_tel"))); !t.isEmpty())
        bld.paragraph({r(INDENT + QStringLiteral("Tél: ") + t)});
    if (const QString a = text_of(f->value(QStringLiteral("f_adresse"))); !a.isEmpty())
        bld.paragraph({r(INDENT + QStringLiteral("Adresse: ") + a)});

    // Lines.
    QList<QStringList> rows;
    for (const Row& l : lines) {
        // Columns are read by position, so these indexes must follow the order of the SELECT
        // above: 0 name, 1 quantity, 2 unit price, 3 expiry, 4 subtotal.
        const QString exp = text_of(l.value(3));
        rows << QStringList{text_of(l.value(0)), QString::number(l.value(1).toLongLong()),
                            format_amount(l.value(2).toDouble()), exp.isEmpty() ? QStringLiteral("—") : exp,
                            format_amount(l.value(4).toDouble())};
    }
    // The total row prints the amount stored on the invoice, not a sum of the lines. The QR code
    // uses that same stored amount. With no lines the table still has its header and total.
    lines_table(
        bld,
        {QStringLiteral("Médicament"), QStringLiteral("Quantité"), QStringLiteral("Prix Unit."),
         QStringLiteral("Expiration"), QStringLiteral("Sous-total")},
        {6, 2.5, 3, 3, 3}, rows, {false, true, true, true, true},
        QStringList{QString(), QString(), QString(), QStringLiteral("TOTAL:"),
                    format_amount(f->value(QStringLiteral("montant_total")).toDouble()) + QStringLiteral(" DA")},
        12);

    // Remarks and legal lines.
    if (const QString rem = text_of(f->value(QStringLiteral("remarques"))); !rem.isEmpty()) {
        Para p;
        p.before_pt = 20;
        bld.paragraph({b(QStringLiteral("Remarques:")), r(QLatin1Char(' ') + rem)}, p);
    }
    Para lp;
    lp.size_pt = 8;
    lp.color = LEGAL_GREY;
    // The first legal line gets 18 pt more than the following ones. The lambda resets the margin
    // after each line, so the larger gap goes to whichever line happens to be printed first.
    lp.before_pt = 18 + 4;
    auto legal_line = [&](const Runs& runs) {
        bld.paragraph(runs, lp);
        lp.before_pt = 4;
    };
    // A missing or non-numeric setting counts as 0, so the exemption line is printed in that case
    // too.
    if (s.get_int("pharmacy_tva_assujetti", 0) == 0)
        legal_line({r(QStringLiteral("TVA non applicable — Article 41 du CTCA (médicaments exemptés)"))});
    if (const QString iban = s.get("pharmacy_iban"); !iban.isEmpty())
        legal_line({b(QStringLiteral("RIB :")), r(QLatin1Char(' ') + iban)});
    legal_line({r(QStringLiteral("Facture émise conformément à la Loi de Finances 2024 — structure e-Facture "
                                 "(JSON DGI) générée et archivée."))});

    // finished() creates the layout and therefore comes after the last paragraph.
    write_pdf(bld.finished(), path, QStringLiteral("Facture ") + facture_key(*f));
}

void write_ordonnance_pdf(Database& db, const SettingsManager* settings, qint64 ord_id, const QString& path)
{
    const auto o = ordonnance_row(db, ord_id);
    if (!o)
        throw PdfError(QStringLiteral("Ordonnance introuvable (#") + QString::number(ord_id) + QStringLiteral(")."));
    // Ordered by id so that the lines print in a stable order; the loop below reads these columns
    // by position.
    const Rows lines = db.fetchall(QStringLiteral("SELECT nom_medicament, posologie, quantite_prescrite, "
                                                  "quantite_delivree FROM ordonnance_lignes WHERE ordonnance_id = ? "
                                                  "ORDER BY id"),
                                   {ord_id});
    const Settings s(settings);
    Builder bld(document_font_family());

    Para title;
    title.size_pt = 18;
    title.after_pt = 6;
    bld.paragraph({b(s.pharmacy_name())}, title);
    if (const QString a = s.get("pharmacy_address"); !a.isEmpty())
        bld.paragraph({r(QStringLiteral("Adresse: ") + a)});
    if (const QString t = s.get("pharmacy_phone"); !t.isEmpty())
        bld.paragraph({r(QStringLiteral("Tél: ") + t)});

    Para heading;
    heading.size_pt = 14;
    heading.after_pt = 4;
    QList<QPair<Runs, Para>> left{
        {{b(QStringLiteral("ORDONNANCE N° ") + QString::number(ord_id))}, heading},
        {{r(QStringLiteral("Date: ") + text_of(o->value(QStringLiteral("date_prescription"))))}, {}},
        {{r(QStringLiteral("Statut: ") + text_of(o->value(QStringLiteral("statut"))))}, {}}};
    if (const QString m = text_of(o->value(QStringLiteral("medecin"))); !m.isEmpty())
        left.append({{r(QStringLiteral("Médecin: ") + m)}, {}});
    info_block(bld, left, qr_image(ordonnance_qr_payload(db, settings, ord_id)), 2.6,
               QStringLiteral("QR — vérification ordonnance"));

    Para pp;
    pp.before_pt = 8;
    bld.paragraph({b(QStringLiteral("Patient :"))}, pp);
    bld.paragraph({r(INDENT + text_of(o->value(QStringLiteral("patient"))))});
    // Age and sex share one bracketed line, such as "(42 ans, F)". If one is missing the comma
    // goes with it, and if both are missing the line is left out.
    QStringList about;
    if (const QString age = text_of(o->value(QStringLiteral("p_age"))); !age.isEmpty())
        about << age + QStringLiteral(" ans");
    if (const QString sexe = text_of(o->value(QStringLiteral("p_sexe"))); !sexe.isEmpty())
        about << sexe;
    if (!about.isEmpty())
        bld.paragraph({r(INDENT + QLatin1Char('(') + about.join(QStringLiteral(", ")) + QLatin1Char(')'))});
    if (const QString t = text_of(o->value(QStringLiteral("p_tel"))); !t.isEmpty())
        bld.paragraph({r(INDENT + QStringLiteral("Tél: ") + t)});

    QList<QStringList> rows;
    for (const Row& l : lines) {
        const QString poso = text_of(l.value(1));
        // The quantities are printed as whole numbers, and a NULL reads as 0.
        rows << QStringList{text_of(l.value(0)), poso.isEmpty() ? QStringLiteral("—") : poso,
                            QString::number(l.value(2).toLongLong()), QString::number(l.value(3).toLongLong())};
    }
    // The widths add up to exactly 17 cm, so nothing is narrowed. There is no total, hence no
    // closing row with bold cells.
    lines_table(bld,
                {QStringLiteral("Médicament"), QStringLiteral("Posologie"), QStringLiteral("Prescrit"),
                 QStringLiteral("Délivré")},
                {6.5, 5.5, 2.5, 2.5}, rows, {false, false, true, true}, std::nullopt, 12);

    if (const QString rem = text_of(o->value(QStringLiteral("remarques"))); !rem.isEmpty()) {
        Para p;
        p.before_pt = 16;
        bld.paragraph({b(QStringLiteral("Remarques :")), r(QLatin1Char(' ') + rem)}, p);
    }
    Para sign;
    // Without remarks this line comes right after the table, and the 30 pt are then applied as the
    // table's bottom margin.
    sign.before_pt = 30;
    sign.align = Qt::AlignRight;
    bld.paragraph({i(QStringLiteral("Cachet et signature du pharmacien"))}, sign);

    write_pdf(bld.finished(), path, QStringLiteral("Ordonnance ") + QString::number(ord_id));
}

} // namespace pdf_export
