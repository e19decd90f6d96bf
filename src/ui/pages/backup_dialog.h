#pragma once

#include <QDialog>
#include <QFutureWatcher>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

class Database;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QToolButton;

/// Shows BackupSettingsDialog modally and returns its result.
int open_backup_settings(Database& db, QWidget* parent);

/// What a backup or restore worker hands back: the service's record, or the error text.
struct BackupOutcome {
    QVariantMap result;
    QString error;
};

/// The encryption passphrase and backups on demand (to the vendor service, or to a file).
class BackupSettingsDialog final : public QDialog {
    Q_OBJECT
public:
    explicit BackupSettingsDialog(Database& db, QWidget* parent = nullptr);
    ~BackupSettingsDialog() override;

    QLineEdit* passphrase_field() const { return m_phrase; }
    QToolButton* reveal_button() const { return m_reveal; }
    QPushButton* save_button() const { return m_save; }
    QPushButton* backup_button() const { return m_backup; }
    QPushButton* file_button() const { return m_file; }
    QPushButton* restore_button() const { return m_restore; }
    QLabel* status_label() const { return m_status; }
    QLabel* last_label() const { return m_last; }
    /// True while a backup runs.
    bool busy() const;

signals:
    /// A progress text of the running backup (tests follow it).
    void progress(const QString& text);
    /// The running backup ended (tests wait for it).
    void work_finished();

protected:
    void reject() override;

private:
    void save_phrase();
    void backup_now();
    void backup_to_file();
    void on_done();
    void refresh_last();
    void set_busy(bool on);

    Database& m_db;
    QString m_installation_key;
    bool m_to_file = false;
    QLineEdit* m_phrase;
    QToolButton* m_reveal;
    QLabel* m_last;
    QLabel* m_status;
    QPushButton* m_save;
    QPushButton* m_backup;
    QPushButton* m_file;
    QPushButton* m_restore;
    QFutureWatcher<BackupOutcome>* m_watcher;
};

/// The installation's backups on the vendor service, and the restore of one of them (or of a
/// backup file) in place of the database; the program restarts afterwards.
class RestoreDialog final : public QDialog {
    Q_OBJECT
public:
    explicit RestoreDialog(Database& db, QWidget* parent = nullptr);
    ~RestoreDialog() override;

    QTableWidget* table() const { return m_table; }
    QLabel* status_label() const { return m_status; }
    QPushButton* refresh_button() const { return m_refresh; }
    QPushButton* restore_button() const { return m_restore; }
    QPushButton* file_button() const { return m_file; }
    /// The last list fetched.
    const QVariantList& backups() const { return m_backups; }
    bool busy() const;
    /// Fetches the list again (on the interface thread).
    void load_list();

signals:
    void progress(const QString& text);
    void work_finished();

protected:
    void reject() override;

private:
    void restore_selected();
    void restore_file();
    /// The restore itself, on the worker: passphrase, progress, and the hook that closes the
    /// program's connections just before the file is replaced.
    using RestoreWork = std::function<QVariantMap(const QString& passphrase,
                                                  const std::function<void(const QString&)>& progress,
                                                  const std::function<void()>& close)>;
    /// Asks the passphrase (`prompt`) and the confirmation (`what` first), then starts the worker.
    void start_restore(const QString& prompt, const QString& what, const RestoreWork& work);
    void on_done();

    Database& m_db;
    QString m_installation_key;
    QVariantList m_backups;
    QTableWidget* m_table;
    QLabel* m_status;
    QPushButton* m_refresh;
    QPushButton* m_restore;
    QPushButton* m_file;
    QFutureWatcher<BackupOutcome>* m_watcher;
};
