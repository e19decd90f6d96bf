#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

/// Fuzz targets over the parsers of outside input. Each check takes one input and returns an empty
/// text when the code behaved (accepted it consistently or refused it with its own error), else
/// what went wrong. The same functions serve libFuzzer (one executable per target, built with
/// APOTHIX_LIBFUZZER) and the corpus test.
namespace fuzz {

QString check_parse_blob(const QByteArray& input);
/// First 8 bytes: the clock of the age check (big-endian seconds); the rest: a Fernet token.
QString check_fernet_token(const QByteArray& input);
/// An update manifest body.
QString check_update_manifest(const QByteArray& input);
/// First 8 bytes: the sequence number, next 2: the year; the rest: an invoice-number pattern.
QString check_invoice_pattern(const QByteArray& input);
/// Receipt text (UTF-8) on its way to the printer's code page.
QString check_receipt_text(const QByteArray& input);
/// A search text (UTF-8) through the point-of-sale and catalogue filters, against the literal query.
QString check_search_text(const QByteArray& input);
/// A headquarters answer body: a pull page and its changes, or a push answer.
QString check_sync_page(const QByteArray& input);
/// Recognised invoice text (UTF-8) read into invoice lines.
QString check_ocr_lines(const QByteArray& input);
/// Raw bytes sent to the mobile dashboard's HTTP server as a request.
QString check_mobile_request(const QByteArray& input);

struct Target {
    const char* name; ///< also the corpus folder under tests/data/fuzz/
    QString (*check)(const QByteArray&);
};
inline const QList<Target>& targets()
{
    static const QList<Target> all = {
        {"parse_blob", check_parse_blob},           {"fernet_token", check_fernet_token},
        {"update_manifest", check_update_manifest}, {"invoice_pattern", check_invoice_pattern},
        {"receipt_text", check_receipt_text},       {"search_text", check_search_text},
        {"sync_page", check_sync_page},           {"ocr_lines", check_ocr_lines},
        {"mobile_request", check_mobile_request},
    };
    return all;
}

} // namespace fuzz

#ifdef APOTHIX_LIBFUZZER
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define APOTHIX_FUZZ_ENTRY(check)                                                                                      \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)                                            \
    {                                                                                                                  \
        const QString fault = check(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));    \
        if (!fault.isEmpty()) {                                                                                        \
            std::fprintf(stderr, #check ": %s\n", fault.toUtf8().constData());                                         \
            std::abort();                                                                                              \
        }                                                                                                              \
        return 0;                                                                                                      \
    }
#else
#define APOTHIX_FUZZ_ENTRY(check)
#endif
