/*
 * Runs the interactive export of one invoice or prescription to a PDF file. The two entry points
 * look the document up first and pass the result, with the matching writer function and captions,
 * to one shared routine. That routine asks for a path, writes the file, tells the user and then
 * journals the export. A caller gets the path back only once the file is written; a cancelled
 * dialog or an unknown document ends silently with empty text, a failed write with an error box.
 */
#include "ui/pdf_documents.h"

#include "database/database.h"
#include "services/pdf_export.h"
#include "ui/prompter.h"

#include <QtGlobal>

// The bundled fonts live in this library's resources; a static library needs them registered by hand.
static void init_document_resources()
{
    // A static initialiser runs once, on the first call, so later exports skip the registration.
    // Q_INIT_RESOURCE cannot be used inside a namespace, which is why this function stays outside
    // pdf_export.
    static const bool done = [] {
        Q_INIT_RESOURCE(assets);
        return true;
    }();
    Q_UNUSED(done);
}

namespace pdf_export {
namespace {

using Writer = void (*)(Database&, const SettingsManager*, qint64, const QString&);

QString generate(Database& db,
                 const SettingsManager* settings,
                 qint64 id,
                 QWidget* parent,
                 const std::optional<DocumentInfo>& info,
                 const QString& caption,
                 Writer write,
                 const QString& done_text,
                 const QString& path_label)
{
    // Checked before the dialog, so the user is not asked for a path that would go unused.
    if (!info)
        return {};
    const QString path =
        prompter::save_file_name(parent, caption, info->proposed_file_name, QStringLiteral("Fichiers PDF (*.pdf)"));
    if (path.isEmpty())
        return {};
    init_document_resources();
    try {
        write(db, settings, id, path);
    } catch (const std::exception& e) {
        // An AppError brings its own QString message; for other exceptions what() is read as
        // UTF-8.
        const auto* app = dynamic_cast<const AppError*>(&e);
        prompter::critical(parent, QStringLiteral("Erreur PDF"),
                           QStringLiteral("Impossible de générer le PDF:\n") +
                               (app ? app->message() : QString::fromUtf8(e.what())));
        return {};
    }
    prompter::information(parent, QStringLiteral("PDF Généré"), done_text + QStringLiteral("\n\n") + path_label + path);
    try {
        db.log(info->creator, QStringLiteral("EXPORT_PDF"), info->log_details);
    } catch (const DbError& e) {
        // The file is written; a journal that cannot be written must not turn that into a failure.
        qWarning("EXPORT_PDF not journalled: %s", e.what());
    }
    return path;
}

} // namespace

QString generate_facture_pdf(Database& db, const SettingsManager* settings, qint64 facture_id, QWidget* parent)
{
    try {
        // facture_info() runs while the arguments are evaluated, before generate() is entered, so
        // a DbError from it can only be caught here and not by the try blocks inside.
        return generate(db, settings, facture_id, parent, facture_info(db, facture_id),
                        QStringLiteral("Enregistrer la facture PDF"), &write_facture_pdf,
                        QStringLiteral("Facture exportée!"), QStringLiteral("📄 Fichier : "));
    } catch (const DbError& e) {
        prompter::critical(parent, QStringLiteral("Erreur PDF"),
                           QStringLiteral("Impossible de générer le PDF:\n") + e.message());
        return {};
    }
}

QString generate_ordonnance_pdf(Database& db, const SettingsManager* settings, qint64 ord_id, QWidget* parent)
{
    try {
        // The lookup is again an argument, hence the catch around the whole call.
        return generate(db, settings, ord_id, parent, ordonnance_info(db, ord_id),
                        QStringLiteral("Enregistrer l'ordonnance PDF"), &write_ordonnance_pdf,
                        QStringLiteral("Ordonnance exportée!"), QStringLiteral("📄 "));
    } catch (const DbError& e) {
        prompter::critical(parent, QStringLiteral("Erreur PDF"),
                           QStringLiteral("Impossible de générer le PDF:\n") + e.message());
        return {};
    }
}

} // namespace pdf_export
