/*
 * Collects a support request in a form, sends it from a worker thread and reports the outcome.
 * ticket() turns the widgets into a plain Ticket, and both send() and show_preview() start from
 * it, so the preview follows the same fields as the request. send() hands a copy to the worker,
 * which packs the answer or an error text into an Outcome; m_watcher then calls on_sent() back on
 * the interface thread. Success closes the dialog as accepted, while a failure leaves it open with
 * the form still filled in for another try.
 */
#include "ui/pages/support_dialog.h"

#include "core/i18n.h"
#include "platform/machine_identity.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace {

// One severity choice: `text` is the label, translated when the button is made, and `value` is the
// untranslated word that ends up in the ticket. Keep `value` plain ASCII, since it is read back
// with fromLatin1.
struct Severity {
    const char* text;
    const char* value;
};
// The order matters: the constructor checks the first entry as the default, and
// severity_button(index) follows the same order.
const Severity SEVERITIES[] = {
    {"🔵  Normal — 24h ouvrées", "normal"},
    {"🟠  Urgent — 4h ouvrées", "urgent"},
    {"🔴  Bloquant — 1h ouvrées", "bloquant"},
};

// Reads a field of the server's answer that may come as text or as a number. Empty text, a missing
// key and other JSON types give the fallback.
QString text_or(const QJsonObject& o, const QString& key, const QString& fallback)
{
    const QJsonValue v = o.value(key);
    if (v.isString() && !v.toString().isEmpty())
        return v.toString();
    // Fifteen significant digits keep long whole numbers readable: 1234567 gives "1234567", where
    // the default precision of 6 would give "1.23457e+06".
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', 15);
    return fallback;
}

} // namespace

SupportDialog::SupportDialog(Database& db, QWidget* parent) : QDialog(parent), m_db(db)
{
    setWindowTitle(_("Demande d'assistance"));
    setMinimumWidth(580);
    auto* layout = new QVBoxLayout(this);

    auto* heading = new QLabel(_("💬 Demande d'assistance"), this);
    heading->setTextFormat(Qt::PlainText);
    heading->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: bold; color: #0f172a;"));
    layout->addWidget(heading);
    auto* intro = new QLabel(_("Notre équipe technique vous répond par email + WhatsApp selon la sévérité ci-dessous."),
                             this);
    intro->setWordWrap(true);
    intro->setStyleSheet(QStringLiteral("color: %1;").arg(config::color(QStringLiteral("text_light"))));
    layout->addWidget(intro);

    auto* frame = new QFrame(this);
    frame->setStyleSheet(QStringLiteral("QFrame { background: #f8fafc; border: 1px solid #e2e8f0; border-radius: 6px; }"));
    auto* sev_row = new QHBoxLayout(frame);
    auto* group = new QButtonGroup(this);
    for (const Severity& s : SEVERITIES) {
        auto* b = new QRadioButton(_(s.text), frame);
        // The button carries its own ticket value, so ticket() needs no lookup from label or
        // position back to SEVERITIES.
        b->setProperty("severity", QString::fromLatin1(s.value));
        group->addButton(b);
        sev_row->addWidget(b);
        m_severity.append(b);
    }
    // One button is checked from the start and the group is exclusive, so ticket() finds a
    // severity even if the user never touches the row.
    m_severity.first()->setChecked(true);
    layout->addWidget(frame);

    auto* form = new QFormLayout;
    m_phone = new QLineEdit(this);
    m_phone->setPlaceholderText(QStringLiteral("+213 6XX XX XX XX"));
    m_phone->setMaxLength(40);
    m_email = new QLineEdit(this);
    m_email->setPlaceholderText(_("pharmacie@exemple.dz (optionnel)"));
    m_email->setMaxLength(120);
    form->addRow(_("Téléphone (rappel WhatsApp):"), m_phone);
    form->addRow(_("📧 Email (réponse écrite):"), m_email);
    layout->addLayout(form);

    auto* desc_label = new QLabel(_("📝 Description du problème :"), this);
    desc_label->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(desc_label);
    m_description = new QPlainTextEdit(this);
    m_description->setMinimumHeight(120);
    m_description->setPlaceholderText(
        _("Ex: Quand je clique sur 'Encaisser' (F12), un message d'erreur apparaît : 'lot introuvable'. Cela arrive "
          "depuis ce matin sur tous les médicaments avec code-barres 690..."));
    layout->addWidget(m_description, 1);

    m_diagnostic = new QCheckBox(
        _("Inclure un diagnostic anonyme (version, OS, nombre de lignes — aucune donnée patient ni vente)"), this);
    m_diagnostic->setChecked(true);
    layout->addWidget(m_diagnostic);

    m_status = new QLabel(this);
    m_status->setWordWrap(true);
    // Error texts from outside the dialog are shown here; plain text keeps characters such as "<"
    // from being read as markup.
    m_status->setTextFormat(Qt::PlainText);
    layout->addWidget(m_status);

    // The two-argument arg() fills both places in one pass, so a "%" inside the e-mail address
    // cannot be taken for the next placeholder.
    const remote_support::Contacts contacts = remote_support::contacts();
    auto* contact_line = new QLabel(config::version_line() + QStringLiteral("  ·  ") +
                                            _("Assistance : %1  ·  WhatsApp %2").arg(contacts.email, contacts.phone), this);
    contact_line->setTextFormat(Qt::PlainText);
    contact_line->setStyleSheet(QStringLiteral("color: %1;").arg(config::color(QStringLiteral("text_light"))));
    layout->addWidget(contact_line);

    auto* buttons = new QHBoxLayout;
    m_remote = new QPushButton(_("🖥️  Contrôle à distance (RustDesk)"), this);
    m_remote->setToolTip(_("Ouvre la page de téléchargement de RustDesk — outil libre et gratuit.") + QLatin1Char('\n') +
                         _("Lancez-le, lisez l'ID + mot de passe à notre équipe au téléphone."));
    m_preview = new QPushButton(_("👁 Données envoyées"), this);
    m_preview->setToolTip(_("Montre exactement ce qui sera envoyé au service d'assistance."));
    m_cancel = new QPushButton(_("Annuler"), this);
    m_send = new StylishButton(_("📤 Envoyer la demande"));
    buttons->addWidget(m_remote);
    buttons->addWidget(m_preview);
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_send);
    layout->addLayout(buttons);

    // The watcher lives in the dialog's thread, so on_sent() runs there and may touch widgets. It
    // is connected once here and reused for each later request through setFuture().
    m_watcher = new QFutureWatcher<Outcome>(this);
    connect(m_watcher, &QFutureWatcher<Outcome>::finished, this, &SupportDialog::on_sent);
    connect(m_send, &QPushButton::clicked, this, &SupportDialog::send);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_preview, &QPushButton::clicked, this, &SupportDialog::show_preview);
    connect(m_remote, &QPushButton::clicked, this, &SupportDialog::open_remote_control);
}

SupportDialog::~SupportDialog()
{
    // A request still on its way finishes on its own thread; its answer is dropped.
    disconnect(m_watcher, nullptr, this, nullptr);
}

// Follows the watcher's future, so it is false before the first request and again once the worker
// has ended.
bool SupportDialog::sending() const
{
    return m_watcher->isRunning();
}

// Takes a snapshot of the form with the text fields trimmed. It reads widgets, so it must be
// called on the interface thread; send() therefore calls it before the worker starts.
remote_support::Ticket SupportDialog::ticket() const
{
    remote_support::Ticket t;
    t.description = m_description->toPlainText().trimmed();
    for (const QRadioButton* b : m_severity)
        if (b->isChecked())
            t.severity = b->property("severity").toString();
    t.customer_phone = m_phone->text().trimmed();
    t.customer_email = m_email->text().trimmed();
    t.machine_name = platform::machine_name();
    t.include_diagnostic = m_diagnostic->isChecked();
    return t;
}

// Checks the description, then starts the worker. The button stays disabled until on_sent(), which
// keeps a second click from replacing the future that the watcher is following.
void SupportDialog::send()
{
    const remote_support::Ticket t = ticket();
    // The length is that of the trimmed text, so blanks do not count. The message spells out the
    // number 10 itself and has to be changed together with the constant.
    if (t.description.size() < remote_support::MIN_DESCRIPTION_LENGTH) {
        prompter::warning(this, _("Description trop courte"),
                          _("Décrivez le problème en au moins 10 caractères pour qu'on puisse vous aider "
                            "efficacement."));
        return;
    }
    m_send->setEnabled(false);
    // Sets the colour again because an earlier failed attempt leaves the label red and bold.
    m_status->setStyleSheet(QStringLiteral("color: %1;").arg(config::color(QStringLiteral("text_light"))));
    m_status->setText(_("⏳ Envoi de la demande..."));
    // A null database tells the service to leave the diagnostic out; show_preview() makes the same
    // choice.
    Database* db = t.include_diagnostic ? &m_db : nullptr;
    // The lambda owns a copy of the ticket and touches no widget. Exceptions become text in the
    // Outcome, so on_sent() can call result() and look at plain fields: a SupportError gives its
    // message as it is, other standard exceptions get a prefix.
    m_watcher->setFuture(QtConcurrent::run([t, db]() -> Outcome {
        try {
            return {remote_support::submit_ticket(t, db), {}};
        } catch (const remote_support::SupportError& e) {
            return {{}, e.message()};
        } catch (const std::exception& e) {
            return {{}, QStringLiteral("Erreur inattendue: ") + QString::fromUtf8(e.what())};
        }
    }));
}

// Runs when the worker has ended. An empty answer without an error also counts as a failure and is
// reported as "inconnu".
void SupportDialog::on_sent()
{
    m_send->setEnabled(true);
    const Outcome out = m_watcher->result();
    const remote_support::Contacts contacts = remote_support::contacts();
    if (!out.error.isEmpty() || out.answer.isEmpty()) {
        const QString error = out.error.isEmpty() ? _("inconnu") : out.error;
        m_status->setStyleSheet(QStringLiteral("color: #b91c1c; font-weight: bold;"));
        m_status->setText(_("❌ Échec: ") + error);
        // Emitted before the message box in both branches, so a listener learns that the worker
        // has ended without depending on the box being closed.
        emit finished_sending();
        prompter::warning(this, _("Envoi impossible"),
                          _("Le serveur de support n'a pas pu être contacté:") + QLatin1Char('\n') + error +
                              QStringLiteral("\n\n") + _("Vous pouvez nous joindre directement:") +
                              QStringLiteral("\n    📧 ") + contacts.email + QStringLiteral("\n    WhatsApp ") +
                              contacts.phone);
        return;
    }
    const QString id = text_or(out.answer, QStringLiteral("ticket_id"), QStringLiteral("?"));
    const QString sla = text_or(out.answer, QStringLiteral("sla_response"), QStringLiteral("?"));
    const QString phone = text_or(out.answer, QStringLiteral("support_phone"), QString());
    // A missing or non-boolean "email_notified" reads as false and gives the warning sign.
    const QString mark = out.answer.value(QStringLiteral("email_notified")).toBool() ? QStringLiteral("✓")
                                                                                     : QStringLiteral("⚠️");
    m_status->setText(QString());
    emit finished_sending();
    prompter::information(this, _("Demande #") + id + _(" envoyée"),
                          _("Ticket #") + id + _(" enregistré.") + QStringLiteral("\n\n") + _("⏱ Réponse sous ") + sla +
                              _(" selon la sévérité choisie.") + QLatin1Char('\n') + QStringLiteral("📧 ") + mark +
                              _(" Notre équipe a été notifiée à ") + contacts.email + QStringLiteral(".\n\n") +
                              _("En cas de besoin urgent, appelez/WhatsApp directement:") + QLatin1Char('\n') + phone +
                              QStringLiteral("\n\n") + _("Conservez le numéro de ticket pour le suivi."));
    accept();
}

// Builds the body through build_ticket() from the form as it stands now, without sending it and
// without the minimum length check that send() makes.
void SupportDialog::show_preview()
{
    const remote_support::Ticket t = ticket();
    const QJsonObject body = remote_support::build_ticket(t, t.include_diagnostic ? &m_db : nullptr);
    QDialog dlg(this);
    dlg.setWindowTitle(_("Données envoyées au service d'assistance"));
    dlg.resize(560, 480);
    auto* l = new QVBoxLayout(&dlg);
    auto* text = new QPlainTextEdit(&dlg);
    text->setReadOnly(true);
    text->setPlainText(QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Indented)));
    l->addWidget(text);
    // The Close button has the reject role, so it is rejected() that ends the dialog; accepted()
    // would not fire for it.
    auto* close = new QDialogButtonBox(QDialogButtonBox::Close, &dlg);
    connect(close, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
    l->addWidget(close);
    dlg.exec();
}

void SupportDialog::open_remote_control()
{
    const remote_support::Contacts contacts = remote_support::contacts();
    QDesktopServices::openUrl(QUrl(contacts.remote_desktop_url));
    prompter::information(this, _("Contrôle à distance via RustDesk"),
                          _("1. Téléchargez et lancez RustDesk (lien ouvert dans votre navigateur).") +
                              QLatin1Char('\n') + _("2. Notez l'ID et le mot de passe affichés.") + QLatin1Char('\n') +
                              _("3. Appelez WhatsApp %1 et lisez ces 2 informations.").arg(contacts.phone) +
                              QLatin1Char('\n') + _("4. Notre équipe se connecte immédiatement.") +
                              QStringLiteral("\n\n") +
                              _("RustDesk est libre, open-source et chiffré de bout en bout — aucun intermédiaire ne "
                                "peut intercepter la session."));
}

// Blocks until the dialog ends. The result is Accepted only after on_sent() has reported a
// registered ticket; Cancel gives Rejected, even while a request is on its way.
int open_support(Database& db, QWidget* parent)
{
    SupportDialog dlg(db, parent);
    return dlg.exec();
}
