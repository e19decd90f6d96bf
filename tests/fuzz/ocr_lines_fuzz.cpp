/*
 * Reads the input as recognised text and checks that the invoice lines found in it are plausible:
 * no more of them than the text has lines, and a one-line name, a quantity and a price within
 * fixed ranges for each. An empty list passes.
 */
#include "fuzz/targets.h"

#include "services/ocr.h"

#include <cmath>
#include <exception>

namespace fuzz {

QString check_ocr_lines(const QByteArray& input)
{
    const QString text = QString::fromUtf8(input);
    try {
        const QList<ocr::InvoiceLine> lines = ocr::parse_invoice_lines(text);
        // An upper bound, not an exact count: "a\r\nb" has one of each line break and so allows
        // three.
        if (lines.size() > text.count(QLatin1Char('\n')) + text.count(QLatin1Char('\r')) + 1)
            return QStringLiteral("%1 lines from %2 characters").arg(lines.size()).arg(text.size());
        for (const auto& l : lines) {
            if (l.name.trimmed().isEmpty() || l.name.contains(QLatin1Char('\n')) || l.name.contains(QLatin1Char('\r')))
                return QStringLiteral("a line without a name of its own: ") + QString::fromLatin1(l.name.toUtf8().toHex());
            if (l.qty < 1 || l.qty > 9999)
                return QStringLiteral("quantity %1").arg(l.qty);
            // The isfinite test is needed for NaN, which would pass both comparisons.
            if (!std::isfinite(l.price) || l.price <= 0 || l.price >= 10000)
                return QStringLiteral("price %1").arg(l.price);
        }
    } catch (const std::exception& e) {
        return QStringLiteral("unexpected exception: ") + QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace fuzz

APOTHIX_FUZZ_ENTRY(fuzz::check_ocr_lines)
