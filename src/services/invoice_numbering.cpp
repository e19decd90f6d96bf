/*
 * Builds invoice numbers by expanding a stored pattern with a prefix, a year and a counter, and
 * keeps that counter in the app_settings table. Both peek_next and next_number go through
 * read_stored and compute, so a preview and the number handed out follow the same rules;
 * next_number alone writes. A pattern that cannot be used travels as an empty optional from
 * parse_spec through format_value to expand_pattern, and compute then takes fallback_number, so a
 * bad pattern does not block numbering.
 */
#include "services/invoice_numbering.h"

#include "core/dates.h"

#include "database/database.h"

#include <QDate>
#include <QMutex>
#include <QMutexLocker>
#include <limits>
#include <variant>

namespace invoice_numbering {
namespace {

// These strings are the row keys in app_settings. Renaming one orphans the stored row: read_stored
// would fall back to the default, so for KEY_NEXT numbering would start again at 1.
const QString KEY_PREFIX = QStringLiteral("invoice_number_prefix");
const QString KEY_FORMAT = QStringLiteral("invoice_number_format");
const QString KEY_NEXT = QStringLiteral("invoice_number_next");
const QString KEY_LAST_YEAR = QStringLiteral("invoice_number_last_year");

// Widths beyond this are refused: a typo such as {seq:99999999d} must not allocate gigabytes.
constexpr int MAX_WIDTH = 64;

struct FieldFormat {
    QChar fill = QLatin1Char(' ');
    bool has_fill = false;
    QChar align; // null when not given
    QChar sign;  // null when not given
    bool zero = false;
    int width = 0;
    QChar type; // null when not given
};

// Reads the format from left to right, each part optional, in the fixed order fill/align, sign,
// zero flag, width, type. "04d" gives zero set, width 4 and type d; "*^10" gives fill *, centre
// alignment and width 10. The type letter is taken as it comes; format_value decides whether it
// suits the value.
std::optional<FieldFormat> parse_spec(const QString& s)
{
    FieldFormat ff;
    int pos = 0;
    const int n = int(s.size());
    auto is_align = [](QChar c) { return c == u'<' || c == u'>' || c == u'^' || c == u'='; };
    // The two-character form is tried first, so that in "<<5" the first sign is the fill and the
    // second the alignment.
    if (n >= 2 && is_align(s.at(1))) {
        ff.fill = s.at(0);
        ff.has_fill = true;
        ff.align = s.at(1);
        pos = 2;
    } else if (n >= 1 && is_align(s.at(0))) {
        ff.align = s.at(0);
        pos = 1;
    }
    if (pos < n && (s.at(pos) == u'+' || s.at(pos) == u'-' || s.at(pos) == u' '))
        ff.sign = s.at(pos++);
    if (pos < n && s.at(pos) == u'0') {
        ff.zero = true;
        ++pos;
    }
    const int width_start = pos;
    while (pos < n && s.at(pos).isDigit() && s.at(pos).unicode() < 128)
        ++pos;
    if (pos > width_start) {
        bool ok = false;
        ff.width = s.mid(width_start, pos - width_start).toInt(&ok);
        if (!ok || ff.width > MAX_WIDTH)
            return std::nullopt;
    }
    if (pos < n)
        ff.type = s.at(pos++);
    // Leftover characters make the whole format invalid, as in "4dd".
    if (pos != n)
        return std::nullopt;
    return ff;
}

// Pads sign and body to the width; a value already that long comes back whole, so 12345 under
// width 4 stays 12345.
QString pad(const QString& sign, const QString& body, const FieldFormat& ff, QChar default_align)
{
    QChar fill = ff.fill;
    QChar align = ff.align.isNull() ? default_align : ff.align;
    // A fill given explicitly wins over the zero flag.
    if (ff.zero && !ff.has_fill)
        fill = QLatin1Char('0');
    const int len = int(sign.size() + body.size());
    const int missing = ff.width > len ? ff.width - len : 0;
    if (missing == 0)
        return sign + body;
    const QString f(missing, fill);
    if (align == u'<')
        return sign + body + f;
    if (align == u'^') {
        // An odd remainder goes to the right: 3 missing characters split into 1 and 2.
        const int left = missing / 2;
        return QString(left, fill) + sign + body + QString(missing - left, fill);
    }
    // The fill goes between sign and digits, so -7 at width 4 with zeros becomes -007.
    if (align == u'=')
        return sign + f + body;
    return f + sign + body;
}

std::optional<QString> format_value(const std::variant<QString, qint64>& value, const QString& spec_text)
{
    const auto ff = parse_spec(spec_text);
    if (!ff)
        return std::nullopt;
    if (const auto* text = std::get_if<QString>(&value)) {
        // A text has no sign to show or to pad after, so a sign, "=" and any type but s are
        // refused.
        if (!ff->sign.isNull() || ff->align == u'=' || (!ff->type.isNull() && ff->type != u's'))
            return std::nullopt;
        return pad(QString(), *text, *ff, QLatin1Char('<'));
    }
    const qint64 number = std::get<qint64>(value);
    if (!ff->type.isNull() && ff->type != u'd')
        return std::nullopt;
    QString sign;
    if (number < 0)
        sign = QStringLiteral("-");
    else if (ff->sign == u'+')
        sign = QStringLiteral("+");
    else if (ff->sign == u' ')
        sign = QStringLiteral(" ");
    // The magnitude is printed from the unsigned value so that the smallest qint64 keeps its digits.
    const quint64 magnitude = number < 0 ? quint64(0) - quint64(number) : quint64(number);
    const QChar default_align = ff->zero && ff->align.isNull() ? QLatin1Char('=') : QLatin1Char('>');
    return pad(sign, QString::number(magnitude), *ff, default_align);
}

struct Stored {
    QString prefix = DEFAULT_PREFIX;
    QString format = DEFAULT_FORMAT;
    qint64 next = 1;
    QString last_year;
};

// Reads the settings afresh at each call, so a change made by another process is seen. A missing
// row, a NULL or an empty value leaves the default of Stored in place, and so does a counter that
// is not a whole number.
Stored read_stored(Database& db)
{
    Stored s;
    const Rows rows = db.fetchall(QStringLiteral("SELECT key, value FROM app_settings WHERE key IN (?, ?, ?, ?)"),
                                  {KEY_PREFIX, KEY_FORMAT, KEY_NEXT, KEY_LAST_YEAR});
    for (const Row& r : rows) {
        const QString key = r.value(0).toString();
        const QString value = r.value(1).isNull() ? QString() : r.value(1).toString();
        if (value.isEmpty())
            continue;
        if (key == KEY_PREFIX) {
            s.prefix = value;
        } else if (key == KEY_FORMAT) {
            s.format = value;
        } else if (key == KEY_NEXT) {
            bool ok = false;
            const qint64 v = value.trimmed().toLongLong(&ok, 10);
            if (ok)
                s.next = v;
        } else if (key == KEY_LAST_YEAR) {
            s.last_year = value;
        }
    }
    return s;
}

QString year_text(int year)
{
    return QStringLiteral("%1").arg(year, 4, 10, QLatin1Char('0'));
}

struct Computed {
    QString number;
    qint64 seq;
};

// Chooses the sequence and builds the number without writing anything. The sequence comes back
// with the text because next_number must store the one used plus 1, which after a yearly restart
// is not the stored counter plus 1.
Computed compute(const Stored& s, int year)
{
    qint64 seq = s.next;
    // The counter restarts at 1 when the pattern contains {year} and the last number was issued
    // for another year. Without the year in the text a restart would repeat earlier numbers. With
    // no year stored yet, the configured starting value is kept.
    if (s.format.contains(QStringLiteral("{year}")) && !s.last_year.isEmpty() && year_text(year) != s.last_year)
        seq = 1;
    const auto expanded = expand_pattern(s.format, s.prefix, year, seq);
    return {expanded ? *expanded : fallback_number(s.prefix, year, seq), seq};
}

QMutex& numbering_mutex()
{
    static QMutex mutex;
    return mutex;
}

} // namespace

// Walks the pattern once, copying plain characters and replacing each field. With prefix FAC and
// sequence 7, "{prefix}-{seq:04d}" gives "FAC-0007".
std::optional<QString> expand_pattern(const QString& pattern, const QString& prefix, qint64 year, qint64 seq)
{
    QString out;
    const int n = int(pattern.size());
    int i = 0;
    while (i < n) {
        const QChar c = pattern.at(i);
        if (c == u'{') {
            if (i + 1 < n && pattern.at(i + 1) == u'{') {
                out += QLatin1Char('{');
                i += 2;
                continue;
            }
            const int close = int(pattern.indexOf(QLatin1Char('}'), i + 1));
            if (close < 0)
                return std::nullopt;
            const QString field = pattern.mid(i + 1, close - i - 1);
            if (field.contains(QLatin1Char('{')))
                return std::nullopt;
            const int colon = int(field.indexOf(QLatin1Char(':')));
            const QString name = colon < 0 ? field : field.left(colon);
            const QString ff = colon < 0 ? QString() : field.mid(colon + 1);
            std::variant<QString, qint64> value;
            if (name == u"prefix")
                value = prefix;
            else if (name == u"year")
                value = year;
            else if (name == u"seq")
                value = seq;
            else
                return std::nullopt;
            const auto formatted = format_value(value, ff);
            if (!formatted)
                return std::nullopt;
            out += *formatted;
            i = close + 1;
        } else if (c == u'}') {
            if (i + 1 < n && pattern.at(i + 1) == u'}') {
                out += QLatin1Char('}');
                i += 2;
                continue;
            }
            return std::nullopt;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// The optional is dereferenced unchecked because the format "04d" is fixed and valid for a number.
QString fallback_number(const QString& prefix, qint64 year, qint64 seq)
{
    return prefix + QLatin1Char('/') + QString::number(year) + QLatin1Char('/') +
           *format_value(seq, QStringLiteral("04d"));
}

QString peek_next(Database& db)
{
    return peek_next(db, dates::local_today().year());
}

QString peek_next(Database& db, int year)
{
    return compute(read_stored(db), year).number;
}

QString next_number(Database& db)
{
    return next_number(db, dates::local_today().year());
}

QString next_number(Database& db, int year)
{
    // Declared before the transaction, so it is released after the transaction has ended, on the
    // throwing path too.
    QMutexLocker lock(&numbering_mutex());
    // One write transaction: the read happens under the write lock, so another process cannot
    // read the same value in between, and the counter and its year are committed together.
    Transaction tx(db);
    const Computed c = compute(read_stored(db), year);
    // The last representable number is never handed out: the counter after it would wrap.
    if (c.seq == std::numeric_limits<qint64>::max())
        throw AppError(QStringLiteral("Numérotation des factures épuisée : le compteur a atteint sa valeur maximale. "
                                      "Réglez le prochain numéro dans les paramètres."));
    db.execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)"),
               {KEY_NEXT, QString::number(c.seq + 1)});
    // Stored in the four-digit form of year_text, the form compute compares against.
    db.execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)"),
               {KEY_LAST_YEAR, year_text(year)});
    tx.commit();
    return c.number;
}

} // namespace invoice_numbering
