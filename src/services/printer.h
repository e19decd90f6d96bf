#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantMap>

class Database;
class SettingsManager;

/// Customer receipts: the fixed-width text, its file copy, and printing it.
namespace printer {

inline constexpr int WIDTH_80MM = 48;
inline constexpr int WIDTH_58MM = 32;

struct ReceiptItem {
    QString nom;
    int quantite = 0;
    double prix_unitaire = 0.0;
    double sous_total = 0.0;
};

/// Everything a receipt shows.
struct ReceiptData {
    qint64 vente_id = 0;
    QString date;  // YYYY-MM-DD
    QString heure; // HH:MM
    QString pharmacy_name;
    QString pharmacy_address;
    QString pharmacy_phone;
    QString vendeur;
    QString mode_paiement;
    QList<ReceiptItem> items;
    double total = 0.0;
    double montant_paye = 0.0;
    double monnaie = 0.0;
    double montant_chifa = 0.0;
    QString rc;
    QString nif;
    QString nis;
    QString ai;
    QString raison_sociale;
};

/// A success flag and a short French message for the point of sale.
struct PrintResult {
    bool ok = false;
    QString message;
};

/// A saved copy: on success `path` is the file's full path; otherwise `message` says why.
struct SaveResult {
    bool ok = false;
    QString path;
    QString message;
};

/// The receipt laid out at `width` characters, lines joined by "\n", ending with "\n". Fields are
/// laid out as they will print (escpos::printable, control characters as blanks): every line,
/// once encoded, is at most `width` bytes.
QString build_receipt_text(const ReceiptData& data, int width = WIDTH_80MM);

/// Writes the receipt (UTF-8, 48 columns) atomically to "ticket_<id>_<yyyymmdd>.txt" in `directory`
/// (empty: "receipts" in the data directory, created when missing), replacing a file of that name.
/// Never throws: a folder that cannot be made or written gives ok = false and a French message.
SaveResult save_receipt_file(const ReceiptData& data, const QString& directory = QString());

/// Prints through an ESC/POS channel. `printer_config` entries, all optional: "type" ("usb",
/// "network", "serial", "windows"; default "usb"), "vendor" (0x0456), "product" (0x0808) — numbers
/// or hexadecimal text with or without "0x" —, "host", "port" (9100, number or decimal text),
/// "devfile" ("COM3"), "printer_name" ("POS-58"). Values that are not valid numbers give a failure
/// naming the setting. Never throws.
PrintResult print_receipt_escpos(const ReceiptData& data, const QVariantMap& printer_config = QVariantMap());

/// Prints through the system spooler in raw mode on `printer_name` (empty: the default printer).
/// Never throws.
PrintResult print_receipt_win32(const ReceiptData& data, const QString& printer_name = QString());

/// The receipt of a sale as the point of sale prints it: `now` gives the date and time, the
/// pharmacy and fiscal fields come from the settings, each cart line's `nom`, `quantite`,
/// `prix_vente` and `sous_total` become an item, in order.
ReceiptData receipt_for_sale(const SettingsManager& settings,
                             qint64 vente_id,
                             const QList<QVariantMap>& cart,
                             double total,
                             double paid,
                             double change,
                             double chifa,
                             const QString& mode,
                             const QString& vendeur,
                             const QDateTime& now);

/// The point of sale's one entry: saves the text copy first, then prints by `printer_type`
/// ("auto" by default, "escpos", "win32", anything else: file only). `db` is not used.
/// Never throws; a printer that is absent or fails gives a message, never undoes anything.
PrintResult print_sale_receipt(Database* db,
                               const SettingsManager& settings,
                               qint64 vente_id,
                               const QList<QVariantMap>& cart,
                               double total,
                               double paid,
                               double change,
                               double chifa,
                               const QString& mode,
                               const QString& vendeur);

/// A receipt ready to print: its data and the printer settings, read on the interface thread so that
/// run_print_job() can run on any thread.
struct PrintJob {
    ReceiptData data;
    QString printer_type; // "auto", "escpos", "win32" or anything else (file only)
    QVariantMap escpos_config;
    QString win32_printer;
};

/// The job print_sale_receipt() runs, stamped with `now`.
PrintJob prepare_sale_receipt(const SettingsManager& settings,
                              qint64 vente_id,
                              const QList<QVariantMap>& cart,
                              double total,
                              double paid,
                              double change,
                              double chifa,
                              const QString& mode,
                              const QString& vendeur,
                              const QDateTime& now);

/// Saves the text copy first, then prints by the job's printer type. Touches neither the database
/// nor the settings, so it may run off the interface thread. Never throws.
PrintResult run_print_job(const PrintJob& job);

/// The ESC/POS configuration the "escpos" printer type reads from the settings
/// (`escpos_type`, `escpos_vendor`, `escpos_product`, `escpos_host`, `escpos_port`,
/// `escpos_serial`, `escpos_winname`), as text; print_receipt_escpos parses it.
QVariantMap escpos_config_from_settings(const SettingsManager& settings);

} // namespace printer
