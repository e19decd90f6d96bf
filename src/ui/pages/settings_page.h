#pragma once

#include "ui/page.h"

#include <QFutureWatcher>
#include <QMap>
#include <QString>

class Database;
class ModernComboBox;
class ModernLineEdit;
class ModernSpinBox;
class QLabel;
class QPushButton;
class SettingsManager;

/// The settings as the page edits them, read and written without the widgets.
namespace settings_admin {

/// Text settings of the page's save, by key, in saving order (fiscal identity, numbering,
/// thresholds, display, loyalty, automatic synchronisation).
QStringList saved_keys();

/// What the page shows: every saved key with its stored value or its default, plus
/// `ui_language`. The numbering keys are read from the file, not from a cache, because the
/// numbering service advances the counter behind the settings manager's back.
QMap<QString, QString> load(Database& db, SettingsManager& settings);

/// Checks the values the page would save: a French message, or empty.
QString problem(const QMap<QString, QString>& values);

struct SaveResult {
    bool language_changed = false;
};

/// Stores the values in one transaction, after problem() found nothing (throws AppError with
/// that message otherwise) and after checking that `user_id` is an active administrator.
/// Numbering keys are written only when they differ from `loaded` (what the page showed), so
/// an invoice drawn meanwhile is never undone. Journals "SETTINGS".
SaveResult save(Database& db,
                SettingsManager& settings,
                const QVariant& user_id,
                const QMap<QString, QString>& values,
                const QMap<QString, QString>& loaded);

/// Stores every key of the settings manager's defaults with its default value (the mobile
/// password becomes empty). Administrators only.
void reset(Database& db, SettingsManager& settings, const QVariant& user_id);

} // namespace settings_admin

/// The administrators' settings page.
class SettingsPage final : public Page {
    Q_OBJECT
public:
    explicit SettingsPage(const PageContext& ctx, QWidget* parent = nullptr);
    ~SettingsPage() override;
    void load_data() override;

    /// The widget editing a saved key (line edit, choice or number), for tests.
    QWidget* field(const QString& key) const { return m_fields.value(key); }
    ModernComboBox* language_box() const { return m_language; }
    ModernLineEdit* mobile_password_field() const { return m_mobile_password; }
    ModernSpinBox* mobile_port_field() const { return m_mobile_port; }
    ModernLineEdit* sync_url_field() const { return m_sync_url; }
    ModernLineEdit* sync_token_field() const { return m_sync_token; }
    QLabel* mobile_status() const { return m_mobile_status; }
    /// The QR code of the address phones open (hidden while the server is stopped).
    QLabel* mobile_qr() const { return m_mobile_qr; }
    /// The first address shown for the running server, or empty.
    QString mobile_url() const { return m_mobile_url; }
    QLabel* sync_status() const { return m_sync_status; }
    QLabel* font_preview() const { return m_preview; }
    QPushButton* save_button() const { return m_save; }
    QPushButton* reset_button() const { return m_reset; }
    QPushButton* test_button() const { return m_test; }
    QPushButton* sync_button() const { return m_sync_now; }
    QPushButton* mobile_start_button() const { return m_mobile_start; }
    QPushButton* mobile_stop_button() const { return m_mobile_stop; }
    QPushButton* backup_button() const { return m_backup; }
    /// True while a link test or a push runs.
    bool syncing() const;
    /// Pending changes are counted up to this many on show and before a push; beyond it the
    /// status says "plus de 10 000" (a branch without headquarters piles up millions).
    static constexpr qint64 PENDING_SHOWN_CAP = 10000;

signals:
    /// A link test or a push ended (tests wait for it).
    void sync_finished();

private:
    void save();
    void reset();
    void start_mobile();
    void stop_mobile();
    void refresh_mobile_status();
    void refresh_sync_status();
    /// A count from sync_client::pending_count_capped as the status line shows it.
    static QString pending_text(qint64 counted);
    /// Stores the link typed; false (after a message) when it is incomplete or refused.
    bool store_link();
    void run_sync(bool push);
    void on_sync_done();
    QMap<QString, QString> values() const;

    struct SyncOutcome {
        bool push = false;
        QString text;
        QString error;
    };

    QMap<QString, QWidget*> m_fields;
    QMap<QString, QString> m_loaded;
    ModernComboBox* m_language = nullptr;
    ModernSpinBox* m_mobile_port = nullptr;
    ModernLineEdit* m_mobile_password = nullptr;
    QLabel* m_mobile_status = nullptr;
    QLabel* m_mobile_qr = nullptr;
    QString m_mobile_url;
    QPushButton* m_mobile_start = nullptr;
    QPushButton* m_mobile_stop = nullptr;
    ModernLineEdit* m_sync_url = nullptr;
    ModernLineEdit* m_sync_token = nullptr;
    QLabel* m_sync_status = nullptr;
    QPushButton* m_test = nullptr;
    QPushButton* m_sync_now = nullptr;
    QLabel* m_preview = nullptr;
    QPushButton* m_backup = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_reset = nullptr;
    QFutureWatcher<SyncOutcome>* m_watcher = nullptr;
};
