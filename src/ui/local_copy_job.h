#pragma once

#include "core/backup.h"

#include <QString>
#include <QThread>
#include <atomic>

/// The sign-in local copy of the database, on a thread of its own so the window is usable at once.
/// Skipped when the data has not changed since the newest copy. Deleting the job cancels the copy
/// and waits for the thread.
class LocalCopyJob final : public QThread {
    Q_OBJECT
public:
    explicit LocalCopyJob(QString source, QObject* parent = nullptr);
    ~LocalCopyJob() override;

    /// Asks the copy to stop; it leaves nothing behind. Returns at once.
    void cancel() { m_cancel.store(true); }
    /// Cancels and waits for the thread to end.
    void stop();

signals:
    /// The copy ended (made, unchanged, rejected by its check, or cancelled).
    void copy_done(const backup::CopyResult& result);
    /// The copy could not be made at all.
    void copy_failed(const QString& message);

protected:
    void run() override;

private:
    QString m_source;
    std::atomic<bool> m_cancel{false};
};
