/*
 * Sets up the access to UPROMEDIC and imports its invoices into the database. The settings dialog
 * loads the branches, can try a login and saves the configuration, which the import dialog reads
 * again for each listing and import run. Slow calls go through off_thread(), which keeps the
 * interface running while the caller waits, so slots can be entered again and disabled buttons act
 * as the busy flags. The import dialog lists documents, marks those already imported and fetches
 * the ticked ones one by one. The entry points at the end check the role and the configuration
 * before a dialog opens.
 */
#include "ui/pages/upromedic_dialog.h"

#include "config.h"
#include "core/dates.h"
#include "core/i18n.h"
#include "core/secrets.h"
#include "database/database.h"
#include "services/upromedic_import.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QEventLoop>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QProgressDialog>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent>
#include <exception>
#include <optional>

namespace {

const QString RED = QStringLiteral("#b91c1c");
const QString GREY = QStringLiteral("#475569");
const QString GREEN = QStringLiteral("#15803d");

// Runs `work` on a worker while the interface keeps running; gives its result or rethrows its
// exception here.
template <typename F>
auto off_thread(F work) -> decltype(work())
{
    using T = decltype(work());
    // Carries either the result or the original exception. QtConcurrent would turn a foreign
    // exception type into its own unhandled-exception type, and the callers' catch clauses for
    // UpromedicAuthError and the like would no longer match. The optional spares T a default
    // constructor, but `work` must return something other than void.
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    QFutureWatcher<Outcome> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcher<Outcome>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(QtConcurrent::run([work]() {
        Outcome o;
        try {
            o.value.emplace(work());
        } catch (...) {
            o.error = std::current_exception();
        }
        return o;
    }));
    // A quick task may be over already and needs no waiting. If it ends just after this test, the
    // watcher's notice is still queued for this thread, so exec() receives it and quits.
    if (!watcher.isFinished())
        loop.exec();
    Outcome o = watcher.result();
    if (o.error)
        std::rethrow_exception(o.error);
    // Without an error the value has been set, so the dereference holds.
    return std::move(*o.value);
}

StylishButton* button(const QString& text, const char* color_key, QWidget* parent)
{
    auto* b = new StylishButton(text, config::color(QString::fromLatin1(color_key)), QStringLiteral("white"), 130,
                                parent);
    // Push buttons in a dialog are auto-default, so Enter in a text field would otherwise click
    // one of them.
    b->setAutoDefault(false);
    return b;
}

QString setting(Database& db, const char* key)
{
    return db.scalar(QStringLiteral("SELECT value FROM app_settings WHERE key = ?"), {QString::fromLatin1(key)})
        .toString();
}

// Compares the role as exact text; a user map without a "role" entry compares as an empty string.
bool is_admin(const QVariantMap& user)
{
    return user.value(QStringLiteral("role")).toString() == config::ROLE_ADMIN;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Settings

UpromedicSettingsDialog::UpromedicSettingsDialog(Database& db, QWidget* parent) : QDialog(parent), m_db(db)
{
    setWindowTitle(_("Configuration UPROMEDIC"));
    setMinimumWidth(580);
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(_("Configurez l'accès à l'API UPROMEDIC pour importer automatiquement vos factures "
                               "électroniques (BL et Facture)."),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* form = new QFormLayout();
    m_branch = new ModernComboBox(this);
    m_username = new ModernLineEdit(_("Username officine (fourni par UPROMEDIC)"), this);
    m_password = new ModernLineEdit(_("Password"), this);
    m_password->setEchoMode(QLineEdit::Password);
    form->addRow(_("🏢 Filiale UPROMEDIC"), m_branch);
    form->addRow(_("👤 Utilisateur officine"), m_username);
    form->addRow(_("🔑 Mot de passe"), m_password);
    layout->addLayout(form);

    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    layout->addWidget(m_status);

    auto* buttons = new QHBoxLayout();
    m_test = button(_("🧪 Tester la connexion"), "accent", this);
    m_save = button(_("💾 Enregistrer"), "success", this);
    buttons->addWidget(m_test);
    buttons->addStretch();
    buttons->addWidget(m_save);
    layout->addLayout(buttons);
    connect(m_test, &QPushButton::clicked, this, &UpromedicSettingsDialog::test_connection);
    connect(m_save, &QPushButton::clicked, this, &UpromedicSettingsDialog::save);

    const upromedic_import::Config c = upromedic_import::read_config(m_db);
    m_username->setText(c.username);
    // The stored password never comes back into the field: an empty field keeps it.
    if (!c.password.isEmpty())
        m_password->setPlaceholderText(_("•••••• enregistré — laisser vide pour le conserver"));
    // Put off until the event loop runs, because load_branches() waits in a loop of its own and
    // would hold up the constructor before the caller could show the dialog.
    QTimer::singleShot(0, this, &UpromedicSettingsDialog::load_branches);
}

// Replaces both text and style, so nothing is left over from the previous message. For example
// GREEN with bold gives "color: #15803d; font-weight: bold;".
void UpromedicSettingsDialog::set_status(const QString& text, const QString& color, bool bold)
{
    m_status->setText(text);
    m_status->setStyleSheet(QStringLiteral("color: %1;%2").arg(color, bold ? QStringLiteral(" font-weight: bold;")
                                                                           : QString()));
}

// Gives the password a login would use now: the typed one, or the stored one when the field is
// empty. Typed text is not trimmed, so blanks count as a password.
QString UpromedicSettingsDialog::typed_or_stored_password() const
{
    return m_password->text().isEmpty() ? upromedic_import::read_config(m_db).password : m_password->text();
}

// Fetches the branches on a worker and fills the combo box, then selects the stored branch by
// name. The enabled state of m_test is the busy flag, shared with test_connection(), since this
// slot can be entered again while off_thread() waits.
void UpromedicSettingsDialog::load_branches()
{
    if (!m_test->isEnabled())
        return; // already loading
    m_test->setEnabled(false);
    set_status(_("Chargement des filiales UPROMEDIC..."), GREY);
    Database* db = &m_db;
    try {
        m_branches = off_thread([db] { return upromedic::list_filiales(*db); });
        const QString stored = upromedic_import::read_config(m_db).filiale_name;
        m_branch->clear();
        // Each entry keeps its API key as item data; test_connection() and save() read it back
        // with currentData(), so name and key stay paired.
        for (const upromedic::Filiale& f : m_branches)
            m_branch->addItem(f.name, f.api_key);
        const int i = m_branch->findText(stored);
        // A stored name that is no longer offered leaves the selection as filling the box set it.
        if (i >= 0)
            m_branch->setCurrentIndex(i);
        set_status(_("✓ %1 filiales disponibles.").arg(m_branches.size()), GREY);
    } catch (const upromedic::UpromedicNetworkError& e) {
        // Network trouble gets its own advice, so its handler stands before the general one.
        set_status(_("⚠️ Réseau injoignable. Vérifiez votre connexion. (") + e.message() + u')', RED);
    } catch (const AppError& e) {
        set_status(_("⚠️ Erreur UPROMEDIC: ") + e.message(), RED);
    }
    m_test->setEnabled(true);
}

// Tries the values now in the form, saved or not, and stores nothing. A login that returns without
// throwing counts as success; its result is not used.
void UpromedicSettingsDialog::test_connection()
{
    // The index is -1 while the list is empty, for instance after the branches could not be
    // loaded.
    if (m_branch->currentIndex() < 0) {
        set_status(_("⚠️ Sélectionnez une filiale d'abord."), RED);
        return;
    }
    const QString user = m_username->text().trimmed();
    const QString pass = typed_or_stored_password();
    if (user.isEmpty() || pass.isEmpty()) {
        set_status(_("⚠️ Username et password requis."), RED);
        return;
    }
    // Branch and key are copied before the wait, because the user can pick another branch while
    // the login runs; the message then still names the one that was tried.
    const QString branch = m_branch->currentText();
    const QString key = m_branch->currentData().toString();
    set_status(_("Test de connexion en cours..."), GREY);
    m_test->setEnabled(false);
    Database* db = &m_db;
    try {
        off_thread([db, user, pass, key] { return upromedic::UpromedicClient(*db).login(user, pass, key); });
        set_status(_("✓ Connexion réussie sur %1. Vous pouvez enregistrer.").arg(branch), GREEN, true);
    } catch (const upromedic::UpromedicAuthError&) {
        set_status(_("✗ Identifiants refusés (401). Vérifiez username/password."), RED, true);
    } catch (const AppError& e) {
        set_status(_("✗ Erreur: ") + e.message(), RED, true);
    }
    m_test->setEnabled(true);
}

// Checks the form, then stores the configuration and the branch's supplier record. No connection
// test is required first. An AppError is shown and leaves the dialog open.
void UpromedicSettingsDialog::save()
{
    if (m_branch->currentIndex() < 0) {
        prompter::warning(this, _("Erreur"), _("Sélectionnez une filiale."));
        return;
    }
    const QString user = m_username->text().trimmed();
    if (user.isEmpty() || typed_or_stored_password().isEmpty()) {
        prompter::warning(this, _("Erreur"), _("Username et password requis."));
        return;
    }
    const QString branch = m_branch->currentText();
    const QString key = m_branch->currentData().toString();
    try {
        // The schema comes first, ahead of the two calls that write.
        upromedic_import::ensure_schema(m_db);
        // The field goes over as typed, so it may be empty even though the check above passed on
        // the stored password; empty stands for keeping that one.
        upromedic_import::save_config(m_db, branch, key, user, m_password->text());
        upromedic_import::upsert_filiale_fournisseur(m_db, branch, key);
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), _(e.message()));
        return;
    }
    prompter::information(this, _("Enregistré"),
                          _("Configuration UPROMEDIC sauvegardée pour %1.").arg(branch) + u'\n' +
                              _("Vous pouvez maintenant importer les factures depuis la page Factures."));
    accept();
}

// ---------------------------------------------------------------------------------------------
// Import

UpromedicSyncDialog::UpromedicSyncDialog(Database& db, const QVariantMap& user, QWidget* parent)
    : QDialog(parent), m_db(db), m_user(user)
{
    setWindowTitle(_("Importer factures UPROMEDIC"));
    setMinimumSize(900, 560);
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout();
    m_since = new ModernDateEdit(this);
    const QDate last = QDate::fromString(setting(m_db, upromedic_import::LAST_SYNC).trimmed(), Qt::ISODate);
    // Starts from the date stored by the last complete import. A missing or unreadable date falls
    // back to 30 days before today.
    m_since->setDate(last.isValid() ? last : dates::local_today().addDays(-30));
    m_refresh = button(_("🔄 Actualiser"), "accent", this);
    auto* all = button(_("☑ Tout cocher"), "primary", this);
    auto* none = button(_("☐ Tout décocher"), "primary", this);
    m_import = button(_("📥 Importer la sélection"), "success", this);
    bar->addWidget(new QLabel(_("📅 Depuis le:"), this));
    bar->addWidget(m_since);
    bar->addWidget(m_refresh);
    bar->addWidget(all);
    bar->addWidget(none);
    bar->addStretch();
    bar->addWidget(m_import);
    layout->addLayout(bar);

    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    layout->addWidget(m_status);

    m_table = new QTableWidget(0, 6, this);
    m_table->setHorizontalHeaderLabels(
        {_("✓"), _("Référence"), _("Type"), _("Date"), _("Lignes"), _("TTC (DZD)")});
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->verticalHeader()->setVisible(false);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_table->setItemDelegate(new CellTextDelegate(m_table));
    layout->addWidget(m_table, 1);

    connect(m_refresh, &QPushButton::clicked, this, &UpromedicSyncDialog::reload);
    connect(all, &QPushButton::clicked, this, [this] { tick_all(true); });
    connect(none, &QPushButton::clicked, this, [this] { tick_all(false); });
    connect(m_import, &QPushButton::clicked, this, &UpromedicSyncDialog::import_selected);

    // The disabled refresh button does more than block clicks: reload() returns at once when it
    // finds it disabled.
    if (!upromedic_import::is_configured(m_db)) {
        m_status->setText(_("⚠️ UPROMEDIC n'est pas configuré. Ouvrez 'Configuration UPROMEDIC' d'abord."));
        m_import->setEnabled(false);
        m_refresh->setEnabled(false);
    } else {
        QTimer::singleShot(0, this, &UpromedicSyncDialog::reload);
    }
}

// Lists the documents since the chosen date, one table row per entry of m_headers in the same
// order; import_selected() relies on that match. The refresh button is the busy flag, because
// clicks still arrive while off_thread() waits.
void UpromedicSyncDialog::reload()
{
    if (!m_refresh->isEnabled())
        return; // a request is running
    // Rows and headers are emptied together before the wait, so no stale row can be ticked for a
    // list that is being replaced.
    m_table->setRowCount(0);
    m_headers.clear();
    // Kept in a variable so the closing status names the date that was asked for, even if the
    // field is changed during the wait.
    const QString since = m_since->date().toString(Qt::ISODate);
    m_status->setText(_("Récupération de la liste des factures..."));
    m_refresh->setEnabled(false);
    m_import->setEnabled(false);
    const upromedic_import::Config c = upromedic_import::read_config(m_db);
    Database* db = &m_db;
    QList<bool> imported;
    bool failed = false;
    try {
        // A configuration problem is thrown so that it takes the same path as a failed request:
        // message, buttons enabled again, empty list.
        if (!c.problem.isEmpty())
            throw AppError(c.problem);
        m_headers = off_thread([db, since, c] {
            return upromedic::UpromedicClient(*db).list_invoices_since(since, c.api_key, c.username, c.password);
        });
        upromedic_import::ensure_schema(m_db);
        // Collects one flag per header before the table is filled, so a database error here ends
        // in the handlers below rather than with a half-filled table.
        for (const upromedic::InvoiceHeader& h : m_headers)
            imported << upromedic_import::is_already_imported(m_db, h.reference);
    } catch (const upromedic::UpromedicAuthError&) {
        m_status->setText(_("✗ Authentification refusée. Reconfigurez UPROMEDIC."));
        failed = true;
    } catch (const AppError& e) {
        m_status->setText(QStringLiteral("✗ ") + e.message());
        failed = true;
    }
    m_refresh->setEnabled(true);
    m_import->setEnabled(true);
    // The headers may have arrived before the database step failed; clearing them keeps m_headers
    // in line with the empty table.
    if (failed) {
        m_headers.clear();
        return;
    }

    // A fixed locale groups thousands the same way whatever the system language: 1234567.5 is
    // shown as "1,234,567.50".
    const QLocale grouped(QLocale::English, QLocale::UnitedStates);
    const QColor grey(QStringLiteral("#94a3b8"));
    int fresh = 0;
    m_table->setRowCount(int(m_headers.size()));
    for (int r = 0; r < m_headers.size(); ++r) {
        const upromedic::InvoiceHeader& h = m_headers.at(r);
        const bool done = imported.value(r);
        if (!done)
            ++fresh;
        auto* tick = new QTableWidgetItem();
        // A document already imported gets no ItemIsEnabled flag. tick_all() and import_selected()
        // test that flag to pass over such rows, so it must stay in step with `done`. New
        // documents start ticked.
        tick->setFlags(done ? Qt::ItemFlags(Qt::ItemIsSelectable)
                            : Qt::ItemFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable));
        tick->setCheckState(done ? Qt::Unchecked : Qt::Checked);
        m_table->setItem(r, 0, tick);
        // Type "2" is shown as an invoice and other values as a delivery note. These five cells go
        // to columns 1 to 5, as column 0 holds the tick.
        const QStringList cells{h.reference, h.document_type == u"2" ? _("Facture") : _("BL"),
                                h.date.date().toString(Qt::ISODate), QString::number(h.nombre_lignes),
                                grouped.toString(h.ttc, 'f', 2)};
        for (int c = 0; c < cells.size(); ++c) {
            auto* item = new QTableWidgetItem(cells.at(c));
            item->setTextAlignment(c == 0 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
            if (done)
                item->setForeground(grey);
            m_table->setItem(r, c + 1, item);
        }
    }
    // The last figure is what remains: 12 documents with 5 new ones gives 7 already imported.
    m_status->setText(_("📊 %1 factures depuis %2 · %3 nouvelles · %4 déjà importées (grisées)")
                          .arg(m_headers.size())
                          .arg(QChar(0x2066) + since + QChar(0x2069)) // keeps the date's order right to left
                          .arg(fresh)
                          .arg(m_headers.size() - fresh));
}

// Changes only enabled rows, so documents already imported keep their empty box.
void UpromedicSyncDialog::tick_all(bool on)
{
    for (int r = 0; r < m_table->rowCount(); ++r)
        if (QTableWidgetItem* t = m_table->item(r, 0); t && (t->flags() & Qt::ItemIsEnabled))
            t->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

// Imports the ticked documents one after another and reports the counts. A document that fails is
// counted and the loop goes on with the next.
void UpromedicSyncDialog::import_selected()
{
    // The references are copied first, so the run no longer depends on the table. The check
    // against m_headers.size() keeps at() within range.
    QStringList refs;
    for (int r = 0; r < m_table->rowCount(); ++r)
        if (QTableWidgetItem* t = m_table->item(r, 0);
            t && (t->flags() & Qt::ItemIsEnabled) && t->checkState() == Qt::Checked && r < m_headers.size())
            refs << m_headers.at(r).reference;
    if (refs.isEmpty()) {
        prompter::information(this, _("Aucune sélection"), _("Cochez les factures à importer."));
        return;
    }
    const upromedic_import::Config c = upromedic_import::read_config(m_db);
    qint64 supplier = 0;
    try {
        if (!c.problem.isEmpty())
            throw AppError(c.problem);
        upromedic_import::ensure_schema(m_db);
        // Gives the supplier id under which the documents are imported. It is settled before the
        // loop, so a failure here ends the run before a document is fetched.
        supplier = upromedic_import::upsert_filiale_fournisseur(m_db, c.filiale_name, c.api_key);
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), _(e.message()));
        return;
    }

    const int count = int(refs.size());
    QProgressDialog progress(_("Importation de %1 factures...").arg(count), _("Annuler"), 0, count, this);
    progress.setWindowTitle(_("Import UPROMEDIC"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    // With these two left on, the dialog would reset and hide itself as soon as the value reached
    // the maximum.
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    m_cancel = false;
    connect(&progress, &QProgressDialog::canceled, this, &UpromedicSyncDialog::request_cancel);
    progress.show();

    m_import->setEnabled(false);
    m_refresh->setEnabled(false);
    int imported = 0, skipped = 0, failed = 0, done = 0;
    QString first_failure;
    Database* db = &m_db;
    const QVariant user_id = m_user.value(QStringLiteral("id"));
    // The cancel button is looked at between documents; each document runs on a worker.
    for (const QString& ref : refs) {
        if (m_cancel)
            break;
        progress.setValue(done);
        // The reference is filled in last, so a "%" in it cannot be taken for one of the other
        // placeholders.
        progress.setLabelText(_("Import %1/%2: %3").arg(done + 1).arg(count).arg(ref));
        try {
            // Fetching and storing both happen on the worker, which works from copies and the
            // database pointer. The loop waits for each document, so they are never handled in
            // parallel.
            const QVariantMap r = off_thread([db, ref, c, supplier, user_id] {
                const upromedic::Invoice inv =
                    upromedic::UpromedicClient(*db).fetch_invoice(ref, c.api_key, c.username, c.password);
                return upromedic_import::import_invoice(*db, inv, supplier, user_id);
            });
            // Only the status "skipped" counts as a duplicate; other statuses, or none, count as
            // imported.
            if (r.value(QStringLiteral("status")).toString() == u"skipped")
                ++skipped;
            else
                ++imported;
        } catch (const AppError& e) {
            ++failed;
            if (first_failure.isEmpty())
                first_failure = ref + QStringLiteral(": ") + e.message();
        }
        // Counts failures and duplicates too, so done equals imported + skipped + failed.
        ++done;
        emit document_done(done, count);
    }
    progress.setValue(count);
    // Judged by the count and not by m_cancel. If the user stops during the 2nd of 5 documents,
    // that one is finished, done is 2 and 3 are reported as not handled; a stop during the 5th
    // leaves nothing undone and is not a cancelled run.
    const bool cancelled = done < count;
    // Documents left behind by a failure or a stop stay in the next run's list.
    if (failed == 0 && !cancelled) {
        try {
            m_db.execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)"),
                         {QString::fromLatin1(upromedic_import::LAST_SYNC), dates::local_today_iso()});
        } catch (const AppError&) {
            // The date only presets the next run's list.
        }
    }
    // Closing a QProgressDialog also emits canceled(), so request_cancel() runs here as well;
    // `cancelled` has to be worked out before this point, and m_cancel is cleared at the start of
    // the next run.
    progress.close();
    m_import->setEnabled(true);
    // Must come before the reload() below, which would return at once if the refresh button were
    // still disabled.
    m_refresh->setEnabled(true);

    QString text = _("✓ Importées : %1").arg(imported) + u'\n' + _("⊘ Ignorées (doublons) : %1").arg(skipped) + u'\n' +
                   _("✗ Échouées : %1").arg(failed);
    if (cancelled)
        text += u'\n' + _("⏹ Non traitées (import arrêté) : %1").arg(count - done);
    if (!first_failure.isEmpty())
        text += QStringLiteral("\n\n") + _("Première erreur : ") + first_failure;
    prompter::information(this, _("Import terminé"), text);
    // Asks again for the list from the date in the field, so what has just been imported comes
    // back greyed and what failed comes back ticked.
    reload();
}

// ---------------------------------------------------------------------------------------------
// Entry points

namespace upromedic_ui {

// Opens the settings for administrators only. The dialog is created with the parent and handed to
// `show`, which decides how it is displayed.
void open_settings(Database& db, const QVariantMap& user, QWidget* parent, const ShowFn& show)
{
    if (!is_admin(user)) {
        prompter::warning(parent, _("Accès refusé"),
                          _("Seul un administrateur peut configurer l'accès UPROMEDIC."));
        return;
    }
    show(new UpromedicSettingsDialog(db, parent));
}

// Opens the import when the access is configured. Otherwise it announces that a configuration is
// needed and takes an administrator to the settings first; other users stop at the refusal.
void open_sync(Database& db, const QVariantMap& user, QWidget* parent, const ShowFn& show)
{
    if (upromedic_import::is_configured(db)) {
        show(new UpromedicSyncDialog(db, user, parent));
        return;
    }
    prompter::information(parent, _("Configuration requise"), _("Configurez d'abord vos identifiants UPROMEDIC."));
    if (!is_admin(user)) {
        prompter::warning(parent, _("Accès refusé"),
                          _("Seul un administrateur peut configurer l'accès UPROMEDIC."));
        return;
    }
    auto* settings = new UpromedicSettingsDialog(db, parent);
    QPointer<QWidget> guard(parent);
    // The import follows only if the settings are saved, since save() is what accepts the dialog.
    // User and `show` are captured as copies because this function has returned by then; the
    // database is held by reference and must outlive the dialog. The parent is the connection's
    // context, and the guard keeps a destroyed widget from being used as parent.
    QObject::connect(settings, &QDialog::accepted, parent, [&db, user, guard, show] {
        if (guard)
            show(new UpromedicSyncDialog(db, user, guard));
    });
    show(settings);
}

} // namespace upromedic_ui
