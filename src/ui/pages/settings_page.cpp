/*
 * Describes the settings in one table of groups and drives the form, the loading, the checks and
 * the saving from it. The settings_admin functions hold the rules without any widget; SettingsPage
 * shows the values, keeps them as loaded in m_loaded and hands both sets to the save, which
 * compares the invoice numbering with them. The constructor only builds widgets, so load_data()
 * has to fill them before a save. The page also starts and stops the mobile server, and runs link
 * tests and pushes on a worker thread. m_watcher brings their outcome back to the page and doubles
 * as the busy flag.
 */
#include "ui/pages/settings_page.h"

#include "config.h"
#include "core/errors.h"
#include "core/i18n.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/hq_link.h"
#include "services/mobile_server.h"
#include "services/pdf_export.h"
#include "services/roles.h"
#include "services/sync_client.h"
#include "ui/pages/backup_dialog.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QPixmap>
#include <QLabel>
#include <QLocale>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace {

// Decides both the widget built for a setting and the check in problem(): a length cap for Text,
// membership of the list for Choice, a range for Number.
enum class Kind { Text, Choice, Number };

// The text is translated when shown, while the value is what gets stored and compared. Rewording a
// text is harmless; changing a value orphans what is already in the database.
struct Choice {
    const char* text;
    const char* value;
};

// The table fills this by position, so members must keep their order: two swapped strings would
// still compile. Choice entries pass 0, 0 for the unused range just to reach the list.
struct FieldDef {
    const char* key;
    const char* label;
    Kind kind;
    const char* placeholder_or_default; // Text: placeholder
    // Must pass the check of its own kind, since load() puts it in the form as it stands, for
    // instance when a stored number does not parse.
    const char* fallback;               // stored value used when none is stored
    int minimum = 0;
    int maximum = 0;
    QList<Choice> choices = {};
};

const QList<Choice> LEGAL_FORMS = {{"Personne Physique", "Personne Physique"}, {"EURL", "EURL"},
                                   {"SARL", "SARL"},
                                   {"SPA", "SPA"},
                                   {"SNC", "SNC"},
                                   {"Auto-entrepreneur", "Auto-entrepreneur"}};
const QList<Choice> VAT = {{"Non assujettie (médicaments exemptés)", "0"}, {"Assujettie à la TVA (parapharmacie)", "1"}};
// The stored value is the pattern itself. With prefix FAC, year 2026 and sequence 1, the first one
// gives FAC/2026/0001, the sequence being padded to four digits.
const QList<Choice> FORMATS = {{"FAC/2026/0001 (par année)", "{prefix}/{year}/{seq:04d}"},
                               {"FAC-0001 (continu, sans année)", "{prefix}-{seq:04d}"},
                               {"0001/2026 (numéro/année)", "{seq:04d}/{year}"}};
const QList<Choice> ON_OFF = {{"Désactivé", "0"}, {"Activé", "1"}};

struct Group {
    const char* title;
    const char* color; // empty: default
    QList<FieldDef> fields;
};

// Built on the first call and kept for the rest of the run, so the pointers find_def() returns
// into it stay valid. The constructor recognises the group titled "Synchronisation vers HQ" and
// the key "font_size" by their text: renaming either here means renaming it there too.
const QList<Group>& groups()
{
    static const QList<Group> g = {
        {"Informations de la Pharmacie", "",
         {{"pharmacy_name", "🏥 Nom:", Kind::Text, "Nom commercial / Enseigne", "Apothix"},
          {"pharmacy_address", "📍 Adresse:", Kind::Text, "Adresse", ""},
          {"pharmacy_phone", "Téléphone:", Kind::Text, "Téléphone", ""}}},
        {"Informations fiscales (obligatoire — conformité Loi de Finances 2024)", "#b91c1c",
         {{"pharmacy_raison_sociale", "🏢 Raison sociale *:", Kind::Text, "Raison sociale (nom légal complet)", ""},
          {"pharmacy_forme_juridique", "⚖️ Forme juridique *:", Kind::Choice, "", "Personne Physique", 0, 0, LEGAL_FORMS},
          {"pharmacy_rc", "📋 N° RC (Reg. Commerce) *:", Kind::Text, "Ex: 16/00-1234567 B 25", ""},
          {"pharmacy_nif", "🔢 NIF *:", Kind::Text, "15 chiffres", ""},
          {"pharmacy_nis", "📊 NIS *:", Kind::Text, "15 chiffres", ""},
          {"pharmacy_ai", "📑 Article d'Imposition *:", Kind::Text, "Article d'imposition", ""},
          {"pharmacy_capital_social", "💼 Capital social (DZD):", Kind::Text,
           "Capital social en DZD (SARL/EURL/SPA seulement)", ""},
          {"pharmacy_iban", "🏦 RIB:", Kind::Text, "RIB / IBAN bancaire", ""},
          {"pharmacy_tva_assujetti", "📐 Régime TVA:", Kind::Choice, "", "0", 0, 0, VAT}}},
        {"Numérotation des factures (séquentielle, exigée par la DGI)", "",
         {{"invoice_number_prefix", "📝 Préfixe:", Kind::Text, "FAC", "FAC"},
          {"invoice_number_format", "🧮 Format:", Kind::Choice, "", "{prefix}/{year}/{seq:04d}", 0, 0, FORMATS},
          {"invoice_number_next", "🔢 Prochain numéro:", Kind::Number, "", "1", 1, 999999}}},
        {"Alertes et Seuils", "",
         {{"low_stock_threshold", "Seuil stock faible :", Kind::Number, "", "10", 1, 999},
          {"expiry_alert_days", "Alerte peremption (jours) :", Kind::Number, "", "30", 1, 365}}},
        {"Affichage", "", {{"font_size", "📏 Taille de police:", Kind::Number, "", "14", 10, 24}}},
        {"Programme de fidélité", "",
         {{"loyalty_enabled", "💎 Carte fidélité :", Kind::Choice, "", "0", 0, 0, ON_OFF},
          {"loyalty_earn_da", "DA dépensés pour 1 point gagné :", Kind::Number, "", "100", 1, 999999},
          {"loyalty_redeem_da", "Valeur en DA d'1 point utilisé :", Kind::Number, "", "1", 1, 999999}}},
        {"Synchronisation vers HQ", "",
         {{"sync_auto_enabled", "Sync automatique :", Kind::Choice, "", "0", 0, 0, ON_OFF},
          {"sync_auto_interval_min", "Intervalle (minutes) :", Kind::Number, "", "5", 1, 1440}}},
    };
    return g;
}

// Null for a key outside the table, such as "ui_language", which is handled apart. Callers here
// skip the null check because their keys come from saved_keys(), itself built from the same table.
const FieldDef* find_def(const QString& key)
{
    for (const Group& g : groups())
        for (const FieldDef& f : g.fields)
            if (key == QLatin1String(f.key))
                return &f;
    return nullptr;
}

// Covers the prefix, the format and the next number. These three are read and written directly in
// app_settings instead of through SettingsManager, and save() writes them under a stricter
// condition.
bool is_numbering(const QString& key)
{
    return key.startsWith(QLatin1String("invoice_number_"));
}

// A missing row and a stored empty text both come back as an empty string; has_stored() tells them
// apart.
QString stored_value(Database& db, const QString& key)
{
    const auto row = db.fetchone(QStringLiteral("SELECT value FROM app_settings WHERE key = ?"), {key});
    return row ? (*row)[0].toString() : QString();
}

bool has_stored(Database& db, const QString& key)
{
    return db.fetchone(QStringLiteral("SELECT 1 FROM app_settings WHERE key = ?"), {key}).has_value();
}

const QRegularExpression& fifteen_digits()
{
    // Anchored at both ends, so 14 or 16 digits fail, as do spaces or dashes between them. Callers
    // trim first.
    static const QRegularExpression re(QStringLiteral("^[0-9]{15}$"));
    return re;
}

// Shared by the line edits and by problem(), so the form and the check apply the same limit.
constexpr int MAX_TEXT_LENGTH = 200;

} // namespace

namespace settings_admin {

// Follows the order of the table, which is therefore the order in which problem() reports and
// save() writes. The language is not part of it.
QStringList saved_keys()
{
    QStringList keys;
    for (const Group& g : groups())
        for (const FieldDef& f : g.fields)
            keys << QString::fromLatin1(f.key);
    return keys;
}

// Returns one value for each key of the table plus "ui_language", ready for the form. Replacements
// made here exist only in the returned map; nothing is written to the database.
QMap<QString, QString> load(Database& db, SettingsManager& settings)
{
    QMap<QString, QString> out;
    for (const QString& key : saved_keys()) {
        const FieldDef* def = find_def(key);
        const QString fallback = QString::fromUtf8(def->fallback);
        QString v;
        // A numbering value stored as empty stays empty here, because the fallback is for a
        // missing row. save() allows for that when it compares the prefix.
        if (is_numbering(key))
            v = has_stored(db, key) ? stored_value(db, key) : fallback;
        else
            v = settings.get(key, fallback);
        // Brings numbers to one spelling: " 07 " becomes "7", and text that is not an integer
        // becomes the fallback. The range is left to the spin box and to problem().
        if (def->kind == Kind::Number) {
            bool ok = false;
            const int n = v.trimmed().toInt(&ok);
            v = ok ? QString::number(n) : fallback;
        }
        // A pharmacy name stored as empty is replaced by its default; the other text fields may
        // stay blank.
        if (def->kind == Kind::Text && v.isEmpty() && key == QLatin1String("pharmacy_name"))
            v = fallback;
        out.insert(key, v);
    }
    // Asked of i18n and not of the settings, so the form shows the language in use.
    out.insert(QStringLiteral("ui_language"), i18n::get_language());
    return out;
}

// Returns the first violation found as a French message, or an empty string when everything
// passes. The wording is left untranslated so that the caller can pass it to _() and pick a dialog
// title from it.
QString problem(const QMap<QString, QString>& values)
{
    const QString nif = values.value(QStringLiteral("pharmacy_nif")).trimmed();
    // An empty NIF passes, and so does an empty NIS below: the pattern applies only to what was
    // typed.
    if (!nif.isEmpty() && !fifteen_digits().match(nif).hasMatch())
        return QStringLiteral("Le NIF doit contenir exactement 15 chiffres (format réglementaire DGI Algérie).");
    const QString nis = values.value(QStringLiteral("pharmacy_nis")).trimmed();
    if (!nis.isEmpty() && !fifteen_digits().match(nis).hasMatch())
        return QStringLiteral("Le NIS doit contenir exactement 15 chiffres.");
    // A key missing from the map reads as empty text, which neither a number nor a choice accepts,
    // so an incomplete map is refused instead of being saved in part.
    for (const QString& key : saved_keys()) {
        const FieldDef* def = find_def(key);
        const QString v = values.value(key).trimmed();
        if (def->kind == Kind::Number) {
            bool ok = false;
            const int n = v.toInt(&ok);
            // Both bounds are allowed: expiry_alert_days takes 1 and 365, and refuses 0 and 366.
            if (!ok || n < def->minimum || n > def->maximum)
                return QStringLiteral("« %1 » doit être un nombre entier entre %2 et %3.")
                    .arg(QString::fromUtf8(def->label).remove(QLatin1Char(':')).trimmed())
                    .arg(def->minimum)
                    .arg(def->maximum);
        } else if (def->kind == Kind::Choice) {
            bool known = false;
            // Compares with the stored values, not the displayed texts, which change with the
            // language.
            for (const Choice& c : def->choices)
                known = known || v == QString::fromUtf8(c.value);
            if (!known)
                return QStringLiteral("Valeur inconnue pour « %1 ».")
                    .arg(QString::fromUtf8(def->label).remove(QLatin1Char(':')).trimmed());
        } else if (v.size() > MAX_TEXT_LENGTH) {
            return QStringLiteral("« %1 » ne peut pas dépasser %2 caractères.")
                .arg(QString::fromUtf8(def->label).remove(QLatin1Char(':')).trimmed())
                .arg(MAX_TEXT_LENGTH);
        }
    }
    // A map without the key counts as French, the same default save() uses.
    const QString lang = values.value(QStringLiteral("ui_language"), QStringLiteral("fr"));
    if (lang != QLatin1String("fr") && lang != QLatin1String("ar"))
        return QStringLiteral("Langue inconnue.");
    return {};
}

// Runs the checks first, so a refused value throws AppError before the transaction opens. `loaded`
// must be the map from load() that the form was filled with, as it is the reference for what the
// user changed in the numbering.
SaveResult save(Database& db,
                SettingsManager& settings,
                const QVariant& user_id,
                const QMap<QString, QString>& values,
                const QMap<QString, QString>& loaded)
{
    roles::require_admin(db, user_id);
    if (const QString p = problem(values); !p.isEmpty())
        throw AppError(p);
    SaveResult result;
    const QString lang = values.value(QStringLiteral("ui_language"), QStringLiteral("fr"));
    {
        Transaction tx(db);
        // Checked again inside the transaction, so the rights are tested in the same unit of work
        // as the writes that depend on them.
        roles::require_admin(db, user_id);
        for (const QString& key : saved_keys()) {
            QString v = values.value(key).trimmed();
            // With an empty prefix the pattern "{prefix}/{year}/{seq:04d}" would start with a
            // slash, so a cleared field goes back to FAC.
            if (key == QLatin1String("invoice_number_prefix") && v.isEmpty())
                v = QStringLiteral("FAC");
            // Gives numbers the spelling load() uses, so that the text comparison below sees "7"
            // and "007" as equal. problem() has already made sure the text parses.
            if (find_def(key)->kind == Kind::Number)
                v = QString::number(v.toInt());
            if (is_numbering(key)) {
                // Only what the user changed: the counter may have moved since the page was shown.
                QString shown = loaded.value(key).trimmed();
                if (key == QLatin1String("invoice_number_prefix") && shown.isEmpty())
                    shown = QStringLiteral("FAC");
                // Say the page showed next number 12 and sales have since moved the counter to 15.
                // Saving another field arrives here with 12 on both sides, so the row is skipped
                // and 15 stays. When no row exists yet, the value is written even if unchanged.
                if (v == shown && has_stored(db, key))
                    continue;
                db.execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)"), {key, v});
                continue;
            }
            settings.set(key, v);
        }
        // Compared with the stored language, so an unchanged choice causes no write and no restart
        // notice.
        const QString stored_lang = settings.get(QStringLiteral("ui_language"), QStringLiteral("fr"));
        if (lang != stored_lang) {
            settings.set(QStringLiteral("ui_language"), lang);
            result.language_changed = true;
        }
        // Logged before the commit, so the trace belongs to the same transaction as the changes it
        // reports.
        db.log(user_id, QStringLiteral("SETTINGS"), QStringLiteral("Paramètres mis à jour"));
        tx.commit();
    }
    // Placed after the commit: if a write throws, the running interface keeps its language.
    if (result.language_changed)
        i18n::set_language(lang);
    return result;
}

// Goes through SettingsManager::DEFAULTS() and not through the table of this page, so a key absent
// from those defaults keeps its value, and one the form does not show is reset as well.
void reset(Database& db, SettingsManager& settings, const QVariant& user_id)
{
    Transaction tx(db);
    roles::require_admin(db, user_id);
    const auto& defaults = SettingsManager::DEFAULTS();
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
        settings.set(it.key(), it.value());
    tx.commit();
}

} // namespace settings_admin

// Builds the form from groups() and connects the buttons, without reading any stored value. Groups
// appear in table order, with the mobile access box slipped in before the synchronisation one,
// then language, cloud backup and the action buttons.
SettingsPage::SettingsPage(const PageContext& ctx, QWidget* parent) : Page(ctx, parent)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(25, 20, 25, 20);
    layout->setSpacing(18);
    layout->addWidget(new SectionTitle(_("Paramètres"), body));

    // Appends the box to the page at once, so the order of calls is the order on screen. The
    // caller receives the form layout to add its rows to.
    const auto add_group = [&](const QString& title, const QString& color) {
        auto* box = new QGroupBox(title, body);
        if (!color.isEmpty())
            box->setStyleSheet(QStringLiteral("QGroupBox { color: %1; font-weight: bold; }").arg(color));
        else
            box->setStyleSheet(QStringLiteral("QGroupBox { font-weight: bold; }"));
        auto* form = new QFormLayout(box);
        form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        layout->addWidget(box);
        return form;
    };
    const auto grey = [](QLabel* l) {
        l->setWordWrap(true);
        // Plain text, because these labels also show error messages and addresses, which must not
        // be read as markup.
        l->setTextFormat(Qt::PlainText);
        l->setStyleSheet(QStringLiteral("color: %1; font-weight: normal;").arg(config::color(QStringLiteral("text_light"))));
    };

    for (const Group& g : groups()) {
        if (QLatin1String(g.title) == QLatin1String("Synchronisation vers HQ")) {
            // The mobile access group comes before the synchronisation group.
            QFormLayout* m = add_group(_("Accès Mobile (LAN)"), {});
            // Port and password stay out of m_fields, so save() does not touch them;
            // start_mobile() stores them.
            m_mobile_port = new ModernSpinBox(1024, 65535, body);
            m_mobile_password = new ModernLineEdit(_("Mot de passe d'accès"), body);
            m_mobile_password->setEchoMode(QLineEdit::Password);
            m->addRow(_("Port HTTP :"), m_mobile_port);
            m->addRow(_("Mot de passe :"), m_mobile_password);
            auto* row = new QHBoxLayout;
            m_mobile_start = new StylishButton(_("▶ Démarrer le serveur"), config::color(QStringLiteral("primary")));
            m_mobile_stop = new StylishButton(_("■ Arrêter"), config::color(QStringLiteral("danger")));
            row->addWidget(m_mobile_start);
            row->addWidget(m_mobile_stop);
            row->addStretch(1);
            m->addRow(row);
            m_mobile_status = new QLabel(body);
            grey(m_mobile_status);
            // Lets the user select an address to copy it.
            m_mobile_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
            m_mobile_qr = new QLabel(body);
            m_mobile_qr->setFixedSize(180, 180);
            m_mobile_qr->setScaledContents(true);
            m_mobile_qr->setToolTip(_("Scannez ce code avec le téléphone pour ouvrir le tableau mobile."));
            // Stays hidden until refresh_mobile_status() finds a running server and an image to
            // show.
            m_mobile_qr->hide();
            auto* status_row = new QHBoxLayout;
            status_row->addWidget(m_mobile_status, 1, Qt::AlignTop);
            status_row->addWidget(m_mobile_qr, 0, Qt::AlignTop);
            m->addRow(status_row);
        }
        QFormLayout* form = add_group(_(g.title), QString::fromLatin1(g.color));
        if (QLatin1String(g.title) == QLatin1String("Synchronisation vers HQ")) {
            // Address and token are not in m_fields either: store_link() writes them when a test
            // or a push is started, not the save button.
            m_sync_url = new ModernLineEdit(QStringLiteral("https://hq.exemple.dz"), body);
            m_sync_token = new ModernLineEdit(_("Jeton fourni par HQ"), body);
            m_sync_token->setEchoMode(QLineEdit::Password);
            form->addRow(_("URL serveur HQ :"), m_sync_url);
            form->addRow(_("Jeton :"), m_sync_token);
            auto* row = new QHBoxLayout;
            m_test = new StylishButton(_("🔌 Tester"), config::color(QStringLiteral("accent")));
            m_sync_now = new StylishButton(_("⇧ Synchroniser maintenant"), config::color(QStringLiteral("primary")));
            row->addWidget(m_test);
            row->addWidget(m_sync_now);
            row->addStretch(1);
            form->addRow(row);
        }
        // Each kind must produce a widget type that load_data() and values() know how to cast; a
        // new kind needs a branch in both.
        for (const FieldDef& f : g.fields) {
            QWidget* w = nullptr;
            switch (f.kind) {
            case Kind::Text: {
                auto* e = new ModernLineEdit(_(f.placeholder_or_default), body);
                e->setMaxLength(MAX_TEXT_LENGTH);
                w = e;
                break;
            }
            case Kind::Choice: {
                auto* c = new ModernComboBox(body);
                for (const Choice& ch : f.choices)
                    c->addItem(_(ch.text), QString::fromUtf8(ch.value));
                w = c;
                break;
            }
            case Kind::Number:
                w = new ModernSpinBox(f.minimum, f.maximum, body);
                break;
            }
            m_fields.insert(QString::fromLatin1(f.key), w);
            form->addRow(_(f.label), w);
            if (QLatin1String(f.key) == QLatin1String("font_size")) {
                m_preview = new QLabel(_("Aa — Texte de prévisualisation: Apothix 123"), body);
                m_preview->setTextFormat(Qt::PlainText);
                form->addRow(_("Aperçu:"), m_preview);
                // The cast relies on "font_size" being declared as Kind::Number in the table; with
                // another kind it would point at the wrong type.
                auto* spin = static_cast<ModernSpinBox*>(w);
                // Restyles the sample label alone; the chosen size is stored by save() like the
                // other fields.
                connect(spin, &QSpinBox::valueChanged, this, [this](int px) {
                    m_preview->setStyleSheet(QStringLiteral("font-size: %1px;").arg(px));
                });
            }
        }
        // Added after the rows of the table so that the status line closes the group.
        if (QLatin1String(g.title) == QLatin1String("Synchronisation vers HQ")) {
            m_sync_status = new QLabel(body);
            grey(m_sync_status);
            form->addRow(m_sync_status);
        }
    }

    QFormLayout* lang = add_group(_("Langue de l'interface"), {});
    m_language = new ModernComboBox(body);
    m_language->addItem(_("Français"), QStringLiteral("fr"));
    // Written in Arabic and not translated, so the entry reads the same whatever the current
    // language.
    m_language->addItem(QStringLiteral("العربية"), QStringLiteral("ar"));
    lang->addRow(QStringLiteral("🌐 ") + _("Langue de l'interface") + QStringLiteral(" :"), m_language);
    auto* note = new QLabel(_("Le changement de langue prendra effet après redémarrage de l'application."), body);
    grey(note);
    lang->addRow(note);

    QFormLayout* cloud = add_group(_("Sauvegarde Cloud Chiffrée (zero-knowledge)"), QStringLiteral("#1d4ed8"));
    auto* cloud_text = new QLabel(_("Vos sauvegardes sont chiffrées localement avant envoi. Le serveur NORVANE ne peut "
                                    "pas les lire. Rétention: 14 sauvegardes les plus récentes."),
                                  body);
    grey(cloud_text);
    cloud->addRow(cloud_text);
    m_backup = new StylishButton(_("☁️ Configurer & sauvegarder maintenant"), config::color(QStringLiteral("accent")));
    cloud->addRow(m_backup);

    auto* bottom = new QHBoxLayout;
    m_save = new StylishButton(_("💾 Enregistrer les Paramètres"), config::color(QStringLiteral("primary")));
    m_reset = new StylishButton(_("🔄 Réinitialiser"), config::color(QStringLiteral("warning")));
    bottom->addWidget(m_save);
    bottom->addWidget(m_reset);
    bottom->addStretch(1);
    layout->addLayout(bottom);
    layout->addStretch(1);
    scroll->setWidget(body);
    outer->addWidget(scroll);

    // Lives in the page's thread, so on_sync_done() runs there and may touch widgets although the
    // job itself ran elsewhere.
    m_watcher = new QFutureWatcher<SyncOutcome>(this);
    connect(m_watcher, &QFutureWatcher<SyncOutcome>::finished, this, &SettingsPage::on_sync_done);
    connect(m_save, &QPushButton::clicked, this, &SettingsPage::save);
    connect(m_reset, &QPushButton::clicked, this, &SettingsPage::reset);
    connect(m_mobile_start, &QPushButton::clicked, this, &SettingsPage::start_mobile);
    connect(m_mobile_stop, &QPushButton::clicked, this, &SettingsPage::stop_mobile);
    // Both buttons share one path; the flag tells a link test from a real push.
    connect(m_test, &QPushButton::clicked, this, [this] { run_sync(false); });
    connect(m_sync_now, &QPushButton::clicked, this, [this] { run_sync(true); });
    connect(m_backup, &QPushButton::clicked, this, [this] {
        // A restore replaces the file under a push that is still writing its results.
        if (syncing()) {
            prompter::warning(this, _("Synchronisation en cours"),
                              _("Attendez la fin de la synchronisation avant d'ouvrir les sauvegardes."));
            return;
        }
        open_backup_settings(db(), this);
    });
}

SettingsPage::~SettingsPage()
{
    // A link test or a push still running finishes on its own thread; its result is dropped.
    disconnect(m_watcher, nullptr, this, nullptr);
}

// Refreshes every part of the page from storage, replacing what was typed. If the settings cannot
// be read, it returns before changing any widget.
void SettingsPage::load_data()
{
    try {
        // Doubles as the reference that save() later compares the numbering fields with.
        m_loaded = settings_admin::load(db(), settings());
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        return;
    }
    for (auto it = m_fields.cbegin(); it != m_fields.cend(); ++it) {
        const QString v = m_loaded.value(it.key());
        if (auto* e = qobject_cast<ModernLineEdit*>(it.value()))
            e->setText(v);
        else if (auto* c = qobject_cast<ModernComboBox*>(it.value())) {
            // A stored value missing from the list gives -1 and leaves the selection as it is, so
            // the next save stores the choice on display.
            const int i = c->findData(v);
            if (i >= 0)
                c->setCurrentIndex(i);
        } else if (auto* s = qobject_cast<ModernSpinBox*>(it.value()))
            s->setValue(v.toInt());
    }
    // findData() gives -1 for an unknown language, and qMax turns that into index 0, French.
    m_language->setCurrentIndex(qMax(0, m_language->findData(m_loaded.value(QStringLiteral("ui_language")))));
    m_mobile_port->setValue(settings().get_int(QStringLiteral("mobile_port"), 8080));
    const secrets::Revealed pw = secrets::read_setting(db(), QStringLiteral("mobile_password"));
    m_mobile_password->setText(pw.value);
    // The reason goes into the tooltip and not into a dialog, so loading the page carries on.
    if (pw.unreadable())
        m_mobile_password->setToolTip(pw.problem);
    const hq_link::Link link = hq_link::read(db());
    m_sync_url->setText(link.url);
    m_sync_token->setText(link.token);
    m_sync_token->setToolTip(link.problem);
    refresh_mobile_status();
    refresh_sync_status();
}

// Holds the keys of saved_keys() plus "ui_language", the complete map problem() asks for. Text is
// returned as typed; problem() and settings_admin::save() do the trimming.
QMap<QString, QString> SettingsPage::values() const
{
    QMap<QString, QString> v;
    for (auto it = m_fields.cbegin(); it != m_fields.cend(); ++it) {
        if (auto* e = qobject_cast<ModernLineEdit*>(it.value()))
            v.insert(it.key(), e->text());
        else if (auto* c = qobject_cast<ModernComboBox*>(it.value()))
            v.insert(it.key(), c->currentData().toString());
        else if (auto* s = qobject_cast<ModernSpinBox*>(it.value()))
            v.insert(it.key(), QString::number(s->value()));
    }
    v.insert(QStringLiteral("ui_language"), m_language->currentData().toString());
    return v;
}

void SettingsPage::save()
{
    const QMap<QString, QString> v = values();
    // The same check runs again inside settings_admin::save(). Doing it here first allows a
    // precise title and avoids opening a transaction.
    if (const QString p = settings_admin::problem(v); !p.isEmpty()) {
        // The title depends on the words NIF and NIS in the untranslated message, so rewording
        // them in problem() would bring back the general title.
        const QString title = p.contains(QLatin1String("NIF"))   ? _("NIF invalide")
                              : p.contains(QLatin1String("NIS")) ? _("NIS invalide")
                                                                 : _("Erreur");
        prompter::warning(this, title, _(p));
        return;
    }
    // Worded in the language the user is reading, before a change of language applies.
    QString text = _("Paramètres enregistrés!");
    const QString note = _("Le changement de langue prendra effet après redémarrage de l'application.");
    settings_admin::SaveResult r;
    try {
        r = settings_admin::save(db(), settings(), user_id(), v, m_loaded);
    } catch (const AppError& e) {
        prompter::warning(this, _("Erreur"), e.message());
        return;
    }
    m_loaded = settings_admin::load(db(), settings());
    emit settings_changed();
    if (r.language_changed)
        text += QStringLiteral("\n\n") + note;
    prompter::information(this, _("Succès"), text);
}

void SettingsPage::reset()
{
    if (!prompter::question(this, _("Confirmer"), _("Réinitialiser tous les paramètres ?")))
        return;
    try {
        settings_admin::reset(db(), settings(), user_id());
    } catch (const AppError& e) {
        prompter::warning(this, _("Erreur"), e.message());
        return;
    }
    // Fills the widgets and m_loaded with the defaults before listeners hear of the change.
    load_data();
    emit settings_changed();
}

// The server is held by mobile_server and not by the page, so a page opened later still shows one
// that is already running.
void SettingsPage::refresh_mobile_status()
{
    const MobileServer* server = mobile_server::current();
    if (!server || !server->is_running()) {
        m_mobile_status->setText(_("Serveur mobile : arrêté."));
        m_mobile_qr->clear();
        m_mobile_qr->hide();
        m_mobile_url.clear();
        return;
    }
    QStringList urls;
    for (const QString& a : mobile_server::lan_addresses())
        urls << QStringLiteral("http://") + a + QLatin1Char(':') + QString::number(server->port());
    // The QR code carries the first address only, while the label lists them all.
    m_mobile_url = urls.first();
    m_mobile_status->setText(_("Serveur mobile actif. Depuis votre téléphone (même Wi-Fi) :") + QLatin1Char('\n') +
                             urls.join(QLatin1Char('\n')));
    const QImage qr = QImage::fromData(pdf_export::qr_png(m_mobile_url), "PNG");
    m_mobile_qr->setPixmap(QPixmap::fromImage(qr));
    // If the image cannot be decoded the code is hidden, and the addresses remain readable as
    // text.
    m_mobile_qr->setVisible(!qr.isNull());
}

// Port and password are stored before the empty password is refused, so a chosen port is kept even
// when the server does not start.
void SettingsPage::start_mobile()
{
    const QString password = m_mobile_password->text().trimmed();
    const int port = m_mobile_port->value();
    try {
        roles::require_admin(db(), user_id());
        settings().set(QStringLiteral("mobile_port"), QString::number(port));
        secrets::store_setting(db(), QStringLiteral("mobile_password"), password);
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        return;
    }
    if (password.isEmpty()) {
        prompter::warning(this, _("Mot de passe requis"),
                          _("Définissez un mot de passe d'accès avant de démarrer le serveur."));
        return;
    }
    // A changed port or password applies after "Arrêter" and a new start.
    if (!mobile_server::current()) {
        // Receives the path of the database, not the page's own Database object.
        auto server = std::make_unique<MobileServer>(db().db_path(), port, password);
        try {
            // Only a server that started becomes the current one. On failure the unique_ptr
            // destroys it on return and current() stays null, so the user can correct the port and
            // press the button again.
            server->start();
        } catch (const MobileServerError& e) {
            prompter::critical(this, _("Erreur démarrage"),
                               _("Impossible de démarrer le serveur mobile :") + QLatin1Char('\n') +
                                   e.message_with(_(e.pattern())));
            refresh_mobile_status();
            return;
        }
        mobile_server::set_current(std::move(server));
        // Reached only for a new start; pressing the button while a server is current adds no log
        // entry.
        db().log(user_id(), QStringLiteral("MOBILE_START"), QStringLiteral("port=") + QString::number(port));
    }
    refresh_mobile_status();
}

void SettingsPage::stop_mobile()
{
    // The log entry depends on a server being there, so repeated clicks leave a single trace.
    if (mobile_server::current()) {
        mobile_server::stop_current();
        db().log(user_id(), QStringLiteral("MOBILE_STOP"), QString());
    }
    refresh_mobile_status();
}

// Counts up to and including the cap are shown exactly. Anything larger reads "plus de" and the
// cap, with French digit grouping, because a capped count says no more than that.
QString SettingsPage::pending_text(qint64 counted)
{
    return counted > PENDING_SHOWN_CAP ? _("plus de %1").arg(QLocale(QLocale::French).toString(PENDING_SHOWN_CAP))
                                       : QString::number(counted);
}

void SettingsPage::refresh_sync_status()
{
    try {
        const qint64 pending = sync_client::pending_count_capped(db(), PENDING_SHOWN_CAP);
        m_sync_status->setText(_("Changements en attente :") + QLatin1Char(' ') + pending_text(pending));
    } catch (const AppError& e) {
        // Shown in the label and not in a dialog, since this also runs on each load of the page.
        m_sync_status->setText(e.message());
    }
}

// Stores first and checks afterwards, so a half-filled link is kept for later while the false
// result stops the test or push that asked for it.
bool SettingsPage::store_link()
{
    const QString url = m_sync_url->text().trimmed();
    const QString token = m_sync_token->text().trimmed();
    try {
        hq_link::store(db(), url, token);
    } catch (const AppError& e) {
        prompter::critical(this, _("Sync"), e.message());
        return false;
    }
    if (url.isEmpty() || token.isEmpty()) {
        prompter::warning(this, _("Configuration incomplète"), _("Renseignez l'URL et le jeton avant de synchroniser."));
        return false;
    }
    return true;
}

// True from setFuture() until the job ends, for a link test as well as for a push.
bool SettingsPage::syncing() const
{
    return m_watcher->isRunning();
}

// Runs one job at a time, because a second setFuture() would make the watcher drop the first
// result. A push is counted beforehand and ends here when nothing is pending; a test goes straight
// to the job.
void SettingsPage::run_sync(bool push)
{
    if (syncing() || !store_link())
        return;
    // Trimmed exactly as in store_link(), so the job uses the link that was just stored.
    const QString url = m_sync_url->text().trimmed();
    const QString token = m_sync_token->text().trimmed();
    qint64 pending = 0;
    if (push) {
        try {
            SyncClient check(db(), url, token); // refuses an address or a token before any count
            pending = sync_client::pending_count_capped(db(), PENDING_SHOWN_CAP);
        } catch (const AppError& e) {
            prompter::critical(this, _("Sync"), e.message());
            return;
        }
        if (pending == 0) {
            m_sync_status->setText(_("Aucun changement en attente."));
            return;
        }
        m_sync_status->setText(_("⌛ Synchronisation en cours…") + QStringLiteral(" (") + pending_text(pending) +
                               QLatin1Char(' ') + _("en attente") + QLatin1Char(')'));
    } else {
        m_sync_status->setText(_("🔌 Test de la connexion…"));
    }
    // on_sync_done() turns the buttons on again, so the early returns above have to come before
    // this point, or the buttons would stay disabled.
    m_test->setEnabled(false);
    m_sync_now->setEnabled(false);
    // The job captures this pointer and copies of the other values, not the page, which may
    // therefore be destroyed while it runs. The Database object must outlive the job.
    Database* database = &db();
    const qint64 pharmacy_id = hq_link::read(db()).pharmacy_id;
    m_watcher->setFuture(QtConcurrent::run([database, url, token, push, pharmacy_id]() -> SyncOutcome {
        SyncOutcome out;
        out.push = push;
        try {
            SyncClient client(*database, url, token, pharmacy_id);
            if (push) {
                const sync_client::PushStats s = client.push_pending();
                // Packs three parts for on_sync_done(): 12 sent and 1 failed in 2 rounds give
                // "{'sent': 12, 'failed': 1, 'rounds': 2}|12|1" once the counts are appended.
                out.text = QStringLiteral("{'sent': %1, 'failed': %2, 'rounds': %3}").arg(s.sent).arg(s.failed).arg(s.rounds);
                // A push counts as failed when nothing got through. With 5 sent and 3 failed it
                // still ends as done, and the 3 appear in the status text.
                if (s.failed > 0 && s.sent == 0)
                    out.error = client.last_error().value_or(QString());
                out.text += QLatin1Char('|') + QString::number(s.sent) + QLatin1Char('|') + QString::number(s.failed);
            } else {
                out.text = client.ping().value(QStringLiteral("pharmacy_id")).toString();
            }
        } catch (const std::exception& e) {
            // Turned into text here, because an exception left in the future would come out of
            // result() in on_sync_done() instead.
            out.error = QString::fromUtf8(e.what());
        }
        return out;
    }));
}

// Runs once the job has ended, whatever its outcome, and chooses the wording from the push flag
// and the error text. Pushes are logged as SYNC_OK or SYNC_FAIL; link tests leave no log entry.
void SettingsPage::on_sync_done()
{
    m_test->setEnabled(true);
    m_sync_now->setEnabled(true);
    const SyncOutcome out = m_watcher->result();
    if (!out.push) {
        m_sync_status->setText(out.error.isEmpty()
                                   ? _("✓ Connexion OK — pharmacy_id reconnu :") + QLatin1Char(' ') + out.text
                                   : _("❌ Échec connexion :") + QLatin1Char(' ') + out.error);
    } else if (!out.error.isEmpty()) {
        m_sync_status->setText(_("❌ Échec sync :") + QLatin1Char(' ') + out.error);
        // The log keeps the first 200 characters; the label shows the whole message.
        db().log(user_id(), QStringLiteral("SYNC_FAIL"), out.error.left(200));
    } else {
        // Part 0 goes to the log, parts 1 and 2 to the screen. Part 0 is made of fixed words and
        // three numbers, so it cannot contain the separator itself.
        const QStringList parts = out.text.split(QLatin1Char('|'));
        m_sync_status->setText(_("✓ Sync terminée :") + QLatin1Char(' ') + parts.value(1) + QLatin1Char(' ') +
                               _("envoyés") + QStringLiteral(", ") + parts.value(2) + QLatin1Char(' ') + _("échoués"));
        db().log(user_id(), QStringLiteral("SYNC_OK"), parts.value(0));
    }
    // Sent after tests and pushes alike, successful or not, so a listener cannot take it as proof
    // that data went out.
    emit sync_finished();
}
