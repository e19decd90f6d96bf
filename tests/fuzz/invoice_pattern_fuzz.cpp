/*
 * Expands arbitrary text as an invoice number pattern, with sequence and year also taken from the
 * input, and reports oversized results, empty fallbacks and exceptions.
 */
#include "fuzz/targets.h"

#include "services/invoice_numbering.h"

#include <exception>

namespace fuzz {

QString check_invoice_pattern(const QByteArray& input)
{
    if (input.size() < 10)
        return {};
    qint64 seq = 0;
    for (int i = 0; i < 8; ++i)
        seq = qint64((quint64(seq) << 8) | quint8(input.at(i)));
    // Two bytes keep the year within 0 to 65535: 7 and 234 give 2026.
    const qint64 year = qint64(quint8(input.at(8))) << 8 | quint8(input.at(9));
    const QString pattern = QString::fromUtf8(input.mid(10));
    const QString prefix = QStringLiteral("FAC");
    try {
        // A pattern that yields no value passes; otherwise 4 characters allow up to 450, and the
        // added one leaves an empty pattern 90.
        if (const auto n = invoice_numbering::expand_pattern(pattern, prefix, year, seq)) {
            // Widths are bounded: a number never grows past what its pattern can ask for.
            if (n->size() > (pattern.size() + 1) * 90)
                return QStringLiteral("%1 characters from a pattern of %2").arg(n->size()).arg(pattern.size());
        }
        if (invoice_numbering::fallback_number(prefix, year, seq).isEmpty())
            return QStringLiteral("empty fallback number");
    } catch (const std::exception& e) {
        return QStringLiteral("unexpected exception: ") + QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace fuzz

APOTHIX_FUZZ_ENTRY(fuzz::check_invoice_pattern)
