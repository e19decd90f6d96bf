#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>

/// Text recognition of photographed supplier invoices through libtesseract (images read by
/// Leptonica), and the picking of invoice lines out of the recognised text.
namespace ocr {

/// One recognised invoice line.
struct InvoiceLine {
    QString name;
    int qty = 0;
    double price = 0;
};

/// Images above this many pixels are refused before they are decoded (an A4 page at 600 dpi
/// holds about 35 million).
inline constexpr qint64 MAX_PIXELS = 40'000'000;

/// True when the engine can be used: built with the library, and it answers its version and
/// loads a language. Never throws.
bool is_available();

/// The French help text shown when the engine is not available.
QString install_help();

/// What a recognition gave: the text, or a French reason why there is none.
struct Recognition {
    QString text;
    QString error;          ///< the reason, `error_template` with its arguments filled in
    QString error_template; ///< the reason with %1, %2... (translation key)
    QStringList error_args;
    bool cancelled = false;
    bool ok() const { return error.isEmpty() && !cancelled; }
};

/// Recognition with its reasons: checks the file (present, not empty, an image, not too large),
/// recognises with `lang`, and once more with the engine's default language when that fails.
/// `progress` receives 0..100 from the engine's thread; `cancel` is looked at while it works.
/// Never throws.
Recognition recognize(const QString& image_path,
                      const QString& lang = QStringLiteral("fra+eng"),
                      const std::function<void(int)>& progress = {},
                      const std::atomic_bool* cancel = nullptr);

/// The recognised text of an image file, or empty text when anything fails.
QString extract_invoice_text(const QString& image_path, const QString& lang = QStringLiteral("fra+eng"));

/// The lines of a text that read as "name quantity unit-price [line-total]", in order.
QList<InvoiceLine> parse_invoice_lines(const QString& text);

/// The invoice lines recognised in an image; an empty list when it cannot be read.
QList<InvoiceLine> extract_invoice_lines(const QString& image_path, const QString& lang = QStringLiteral("fra+eng"));

} // namespace ocr
