#pragma once

#include <QString>

class Database;
class QWidget;
class SettingsManager;

/// Save entry points of the PDF documents: ask for the file through the prompter's save dialog,
/// write it, tell the result and journal EXPORT_PDF. `settings` may be null (defaults only).
namespace pdf_export {

/// Exports a supplier invoice; does nothing when it does not exist or the dialog is cancelled.
/// Returns the written path, or empty text when nothing was written.
QString generate_facture_pdf(Database& db, const SettingsManager* settings, qint64 facture_id, QWidget* parent);

/// Exports a prescription, as above.
QString generate_ordonnance_pdf(Database& db, const SettingsManager* settings, qint64 ord_id, QWidget* parent);

} // namespace pdf_export
