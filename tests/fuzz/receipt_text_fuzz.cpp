#include "fuzz/targets.h"

#include "services/escpos.h"

namespace fuzz {

QString check_receipt_text(const QByteArray& input)
{
    const QString text = QString::fromUtf8(input);
    const QByteArray encoded = escpos::encode_cp850(text);
    // No printer command can ride in on a text: line feeds are the only control bytes.
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        const auto b = quint8(encoded.at(i));
        if (b < 0x20 && b != '\n')
            return QStringLiteral("control byte 0x%1 at %2").arg(b, 2, 16, QLatin1Char('0')).arg(i);
    }
    // The layout is made from printable(): one character per byte sent, the same characters.
    const QString shown = escpos::printable(text);
    if (shown.size() != encoded.size())
        return QStringLiteral("%1 printable characters for %2 bytes").arg(shown.size()).arg(encoded.size());
    if (escpos::decode_cp850(encoded) != shown)
        return QStringLiteral("the printer would show another text than the layout");
    const QByteArray job = escpos::receipt_job(text);
    if (!job.startsWith(escpos::init_sequence()) || !job.endsWith(escpos::cut_sequence()))
        return QStringLiteral("a job without its framing");
    return {};
}

} // namespace fuzz

APOTHIX_FUZZ_ENTRY(fuzz::check_receipt_text)
