#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <nlohmann/json.hpp>
#include <optional>

class Database;
class SettingsManager;

/// Electronic invoices: the structured JSON document of the tax authority, one file per invoice
/// in the "e_facture" folder of the data directory.
namespace e_facture {

/// A document that cannot be built or written; the message is shown to the user as is.
class EFactureError : public AppError {
public:
    using AppError::AppError;
};

/// Rounds to two decimals on the exact binary value, an exact half going to the even digit
/// (0.125 gives 0.12, 2.675 — held as 2.67499… — gives 2.67). Non-finite values give 0.
double round2(double value);

/// The document for one invoice. Each element of `lines` is a map with `designation`, `code_cnas`,
/// `numero_enr`, `quantite`, `prix_unitaire`, `tva_taux` and `remise_pct`; missing or unreadable
/// numbers count as 0 and an empty CNAS code or registration number becomes null. `customer` is
/// copied as given (its keys keep their order). `issued_at` is the local time of the call.
nlohmann::ordered_json build_payload(Database& db,
                                     const SettingsManager& settings,
                                     const QString& invoice_number,
                                     const QString& invoice_date,
                                     const QString& invoice_type,
                                     const nlohmann::ordered_json& customer,
                                     const QVariantList& lines,
                                     const std::optional<QString>& echeance = std::nullopt,
                                     double timbre = 0.0);

/// The file's bytes: UTF-8, non-ASCII written as is, two spaces per level, a final line feed.
QByteArray to_bytes(const nlohmann::ordered_json& payload);

/// The invoice number made safe for a file name: every character other than ASCII letters,
/// digits, ".", "_" and "-" becomes "_".
QString file_stem(const QString& invoice_number);

/// Writes the document atomically into export_dir() and returns the file's full path. The file is
/// named after the sanitised number; a file of that name holding the same number is replaced, one
/// holding another number (A/1 and A:1 both give A_1) is kept and this document gets a name with
/// `invoice_id` (or a counter) appended. Throws EFactureError.
QString export_payload(const nlohmann::ordered_json& payload, std::optional<qint64> invoice_id = std::nullopt);

/// The "e_facture" folder of the data directory, created when missing. Throws EFactureError.
QString export_dir();

/// Builds and writes the document of a stored supplier invoice; returns the path.
/// Throws EFactureError ("facture_fournisseur <id> not found") or DbError.
QString export_for_facture_fournisseur(Database& db, const SettingsManager& settings, qint64 facture_id);

} // namespace e_facture
