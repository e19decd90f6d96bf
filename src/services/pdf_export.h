#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
#include <optional>

class Database;
class SettingsManager;

/// The printable A4 documents: supplier invoices and prescriptions, each with a verification QR code.
/// Every function taking a `const SettingsManager*` reads the defaults alone when it is null.
namespace pdf_export {

/// A document that could not be built or written; the message is shown under "Erreur PDF".
class PdfError : public AppError {
public:
    using AppError::AppError;
};

/// Form encoding of a query: "k=v" pairs in the given order joined by "&", spaces as "+", every
/// character other than ASCII letters, digits, "_", ".", "-" and "~" as %XX of its UTF-8 bytes.
QString form_encode(const QList<QPair<QString, QString>>& pairs);

/// First 16 characters of the lower-case hexadecimal SHA-256 of the text's UTF-8 bytes.
QString short_digest(const QString& text);

/// An amount with two decimals and a point, from the exact binary value (1250.5 → "1250.50").
QString two_decimals(double amount);

/// Verification address of an invoice: base + "/f?" + n, d, t, nif, rc and the digest h over
/// n|d|t|NIF|RC|NIS (the NIS is digested, not sent).
QString facture_verification_url(const QString& base_url,
                                 const QString& number,
                                 const QString& date,
                                 double total,
                                 const QString& nif,
                                 const QString& rc,
                                 const QString& nis);

/// Verification address of a prescription: base + "/o?" + id, d and the digest h over
/// "ORD-"id|date|patient|NIF (the patient's name is digested, not sent).
QString ordonnance_verification_url(
    const QString& base_url, qint64 id, const QString& date, const QString& patient, const QString& nif);

/// The QR payload of a stored invoice or prescription; nothing when `verify_base_url` is empty or
/// the record does not exist. Throws DbError.
std::optional<QString> facture_qr_payload(Database& db, const SettingsManager* settings, qint64 facture_id);
std::optional<QString> ordonnance_qr_payload(Database& db, const SettingsManager* settings, qint64 ord_id);

/// QR symbol of the payload (level M, smallest version, 2-module quiet zone, 10 pixels a module,
/// black on white) as PNG bytes; empty when the payload cannot be encoded.
QByteArray qr_png(const QString& payload);

/// Keeps letters, digits, ".", "_" and "-"; every other character becomes "_".
QString safe_file_name(const QString& name);

/// What the save entry points need before writing: the proposed file name, the journal text and
/// the user the journal entry is attributed to (null when the record has no creator).
struct DocumentInfo {
    QString proposed_file_name;
    QString log_details;
    QVariant creator;
};
/// Nothing when the invoice / prescription does not exist. Throws DbError.
std::optional<DocumentInfo> facture_info(Database& db, qint64 facture_id);
std::optional<DocumentInfo> ordonnance_info(Database& db, qint64 ord_id);

/// Writes the invoice / prescription as an A4 PDF at `path`, atomically (a failure leaves any
/// earlier file in place). Values from the database and the settings are laid out as plain text,
/// never parsed as markup. Throws PdfError or DbError.
void write_facture_pdf(Database& db, const SettingsManager* settings, qint64 facture_id, const QString& path);
void write_ordonnance_pdf(Database& db, const SettingsManager* settings, qint64 ord_id, const QString& path);

/// Loads the embedded fonts (the bundled DejaVu Sans when the resources are linked, else the
/// system's copy) and returns the family used for the documents' text.
QString document_font_family();

} // namespace pdf_export
