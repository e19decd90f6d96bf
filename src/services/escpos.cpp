/*
 * Builds the bytes of a receipt print job from Unicode text. receipt_job() puts the printer setup
 * first, then the text encoded one code point at a time, then the feed and the cut. A single table
 * of the upper 128 characters serves both directions: decoding indexes it directly, and encoding
 * uses a hash built from it. printable() chains the two to show what the encoding leaves of a
 * text.
 */
#include "services/escpos.h"

#include <QHash>

namespace escpos {
namespace {

// Code page 850, bytes 0x80..0xFF.
// clang-format off
const char16_t CP850_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};
// clang-format on

const QHash<char32_t, char>& reverse_table()
{
    // Built on the first call and shared afterwards; C++ guarantees that the initialisation of a
    // local static runs once, even with several threads.
    static const QHash<char32_t, char> table = [] {
        QHash<char32_t, char> t;
        for (int i = 0; i < 128; ++i)
            t.insert(CP850_HIGH[i], char(0x80 + i));
        return t;
    }();
    return table;
}

// Close ASCII forms for characters French text meets that the page lacks.
const char* substitute(char32_t c)
{
    switch (c) {
    case 0x0152:
        return "OE";
    case 0x0153:
        return "oe";
    case 0x2018:
    case 0x2019:
    case 0x201A:
    case 0x2032:
        return "'";
    case 0x201C:
    case 0x201D:
    case 0x201E:
    case 0x2033:
        return "\"";
    case 0x2010:
    case 0x2011:
    case 0x2012:
    case 0x2013:
    case 0x2014:
    case 0x2212:
        return "-";
    case 0x2026:
        return "...";
    case 0x20AC:
        return "EUR";
    case 0x2009:
    case 0x200A:
    case 0x202F:
    case 0x2007:
    case 0x2002:
    case 0x2003:
        return " ";
    case 0x2022:
        return "*";
    default:
        return nullptr;
    }
}

// Appends exactly one byte and returns true, or returns false with the output untouched, which
// lets the caller try another form.
bool encode_one(char32_t c, QByteArray& out)
{
    if (c == '\n') {
        out.append('\n');
        return true;
    }
    if (c >= 0x20 && c < 0x7F) {
        out.append(char(c));
        return true;
    }
    const auto& rev = reverse_table();
    if (auto it = rev.constFind(c); it != rev.constEnd()) {
        out.append(it.value());
        return true;
    }
    return false;
}

} // namespace

QByteArray init_sequence()
{
    // The empty QByteArray must come first: ESC + '@' alone would add two integers. The code page
    // is sent as the raw byte 2, not the digit "2", and after ESC @ because that command resets
    // the printer's settings.
    return QByteArray() + ESC + '@' + ESC + 't' + char(CODE_PAGE_PC850);
}

QByteArray feed_sequence()
{
    return QByteArray("\n\n\n");
}

QByteArray cut_sequence()
{
    // The zero is appended as a single char, so it is kept as a byte; inside a C string it would
    // be taken as the end of the text.
    return QByteArray() + GS + 'V' + char(0);
}

QByteArray encode_cp850(const QString& text)
{
    QByteArray out;
    out.reserve(text.size());
    for (char32_t c : text.toUcs4()) {
        if (encode_one(c, out))
            continue;
        if (const char* sub = substitute(c)) {
            out.append(sub);
            continue;
        }
        // A letter with an accent the page lacks: keep its base letter when that one encodes.
        const QString decomposed = QString::fromUcs4(&c, 1).normalized(QString::NormalizationForm_D);
        const auto parts = decomposed.toUcs4();
        if (parts.size() > 1 && parts.at(0) >= 0x20 && encode_one(parts.at(0), out))
            continue;
        out.append('?');
    }
    return out;
}

QString printable(const QString& text)
{
    return decode_cp850(encode_cp850(text));
}

QString decode_cp850(const QByteArray& bytes)
{
    QString out;
    out.reserve(bytes.size());
    for (char b : bytes) {
        const auto u = static_cast<unsigned char>(b);
        out.append(u < 0x80 ? QChar(u) : QChar(CP850_HIGH[u - 0x80]));
    }
    return out;
}

QByteArray receipt_job(const QString& text)
{
    // The feed comes before the cut so that the last printed lines move past the blade.
    return init_sequence() + encode_cp850(text) + feed_sequence() + cut_sequence();
}

} // namespace escpos
