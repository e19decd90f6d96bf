#pragma once

#include "core/backup.h"
#include "ui/page.h"

#include <QHash>
#include <QKeySequence>
#include <QList>
#include <QMainWindow>
#include <QVariantMap>
#include <functional>
#include <memory>

class BackgroundJobs;
class Database;
class LocalCopyJob;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;
class SettingsManager;

/// Builds the page of a sidebar key; the default is page_factory::create_page.
using PageBuilder = std::function<Page*(const QString& key, const PageContext& ctx, QWidget* parent)>;

/// The main window: top bar, role-gated sidebar and the stack of pages of the signed-in user.
class PharmacieApp : public QMainWindow {
    Q_OBJECT
public:
    /// Entries 0..12 are shown to everyone, 13..17 to administrators only.
    static constexpr int WORKER_ENTRIES = 13;
    static constexpr int POS_INDEX = 2;

    PharmacieApp(Database& db, const QVariantMap& user, PageBuilder builder = {}, QWidget* parent = nullptr);
    ~PharmacieApp() override;

    /// True once the logout action closed the window (the sign-in loop then starts again).
    bool logged_out() const { return m_logged_out; }
    int current_page_idx() const { return m_current_page_idx; }
    /// The page of an index, built on first use; nullptr when the user's role does not see it.
    Page* page(int index);
    const QList<QPushButton*>& nav_buttons() const { return m_nav_buttons; }
    QPushButton* logout_button() const { return m_logout; }
    /// The keyboard shortcut of a sidebar entry (Alt + a letter of its label), shown in its tooltip.
    static QKeySequence nav_shortcut(int index);
    QPushButton* help_button() const { return m_help; }
    QLabel* status_label() const { return m_status; }
    QLabel* clock_label() const { return m_clock; }
    QLabel* user_label() const { return m_user_label; }
    QLabel* pharmacy_label() const { return m_pharmacy_label; }
    SettingsManager& settings() const { return *m_settings; }
    /// The sign-in local copy while it runs (started just after the window opens), else nullptr.
    LocalCopyJob* local_copy_job() const { return m_copy_job; }
    /// The update check, automatic cloud backup and automatic synchronisation of this window.
    BackgroundJobs* jobs() const { return m_jobs; }

public slots:
    /// Shows the page of an index and refreshes it; does nothing when no page was built for it.
    void show_page(int index);
    /// Shows the point of sale, then gives it the prescription when it can take one.
    void load_ordonnance_in_pos(qint64 ordonnance_id);
    /// Re-applies the global style for the current font size.
    void apply_style();
    /// Journals the logout, closes the window and sets the logged-out flag.
    void logout();
    /// Restarts the automatic synchronisation timer from the current settings.
    void reload_auto_sync();

signals:
    /// Emitted when the window has been closed, by logout or otherwise.
    void closed();
    /// The sign-in local copy ended; `status` is a backup::CopyResult::Status, -1 when it failed.
    void local_copy_finished(int status);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* build_top_bar();
    QWidget* build_sidebar();
    void update_clock();
    bool is_admin() const;
    /// Gives the sidebar entries the vertical padding that fits them all in the sidebar's height.
    void fit_sidebar();
    void restyle_nav();
    void start_local_copy();
    void local_copy_done(const backup::CopyResult& result);
    void stop_local_copy();
    void show_waiting(bool waiting);

    Database& m_db;
    QVariantMap m_user;
    std::unique_ptr<SettingsManager> m_settings;
    int m_current_page_idx = 0;
    bool m_logged_out = false;
    QList<QPushButton*> m_nav_buttons;
    QWidget* m_sidebar_viewport = nullptr;
    int m_nav_padding = 14;
    PageBuilder m_builder;
    QHash<int, Page*> m_pages;
    QStackedWidget* m_stack = nullptr;
    QLabel* m_pharmacy_label = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_clock = nullptr;
    QLabel* m_user_label = nullptr;
    QPushButton* m_help = nullptr;
    QPushButton* m_logout = nullptr;
    QTimer* m_clock_timer = nullptr;
    LocalCopyJob* m_copy_job = nullptr;
    QString m_status_before_wait;
    BackgroundJobs* m_jobs = nullptr;
};
