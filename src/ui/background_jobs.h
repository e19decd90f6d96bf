#pragma once

#include "services/updater.h"

#include <QObject>
#include <QPointer>
#include <QThread>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class Database;
class QLabel;
class QTimer;
class QWidget;
class SettingsManager;

/// A worker thread running one job. It is never parented to a window and deletes itself
/// once finished, so closing a window (logout) never destroys a running thread: the job
/// ends on its own and its result signal, bound to the window, is simply dropped.
class JobThread final : public QThread {
    Q_OBJECT
public:
    explicit JobThread(std::function<void()> body);
    ~JobThread() override;

    /// Threads of jobs not yet deleted, in the whole program.
    static int alive();
    /// Lets the event loop run until every job thread ended and was deleted, at most
    /// `timeout_ms`; true when none is left.
    static bool wait_for_all(int timeout_ms);

signals:
    /// Emitted from the worker when the body returned (or threw); delivered queued.
    void done();
    /// Download progress (received, total), delivered queued.
    void progress(qint64 received, qint64 total);

protected:
    void run() override;

private:
    std::function<void()> m_body;
};

/// The main window's background jobs: the update check 5 s after opening (with the
/// download and installation it may lead to), the daily automatic cloud backup 30 s after
/// opening, and the automatic synchronisation timer with its texts in the top bar.
/// Failures go to the status label or the journal; only what the user asked for
/// (a download, the installer) may open a box.
class BackgroundJobs final : public QObject {
    Q_OBJECT
public:
    /// What the jobs call; defaults are the program's services. Tests replace them.
    struct Services {
        std::function<std::optional<updater::UpdateInfo>()> check_update;
        /// Stops soon after `cancel` is set, with an exception.
        std::function<QString(const updater::UpdateInfo&, const updater::DownloadProgress&,
                              const std::atomic<bool>& cancel)>
            download_update;
        std::function<void(const QString& path, const QString& sha256)> install_update;
        std::function<void(const QString& key, const QString& machine_id, const QString& passphrase,
                           const QString& machine_name)>
            upload_backup;
        std::function<QString()> installation_key;
        static Services defaults();
    };

    static constexpr int UPDATE_DELAY_MS = 5000;
    static constexpr int BACKUP_DELAY_MS = 30000;

    BackgroundJobs(Database& db, SettingsManager& settings, const QVariantMap& user, QLabel* status, QWidget* window);
    /// Cancels a running download; other running jobs finish on their own.
    ~BackgroundJobs() override;

    Services& services() { return m_services; }

    /// Arms the two single-shot jobs and the synchronisation timer.
    void start();
    /// Re-reads `sync_auto_enabled` and `sync_auto_interval_min` and restarts the timer.
    void reload_auto_sync();

    void run_update_check();
    void run_auto_backup();
    void start_download(const updater::UpdateInfo& info);
    void sync_tick();

    bool sync_running() const;
    bool download_running() const;
    QTimer* sync_timer() const { return m_sync_timer; }

signals:
    void update_check_finished(bool offered);
    void download_finished(const QString& error);
    void backup_finished(bool ok);
    void sync_finished(const QString& status_text);

private:
    /// Starts `body` on a new job thread; `on_done` runs on `context`'s thread (the job thread
    /// object itself when null) once the body returned.
    JobThread* launch(std::function<void()> body, QObject* context, std::function<void()> on_done);
    void set_status(const QString& text);
    void offer_update(const updater::UpdateInfo& info);

    Database& m_db;
    SettingsManager& m_settings;
    QVariantMap m_user;
    QPointer<QLabel> m_status;
    QPointer<QWidget> m_window;
    Services m_services;
    QTimer* m_sync_timer = nullptr;
    QPointer<JobThread> m_sync;
    QPointer<JobThread> m_download;
    std::shared_ptr<std::atomic<bool>> m_cancel_download;
};
