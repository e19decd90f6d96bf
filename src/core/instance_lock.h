#pragma once

#include <QString>

/// Who is using a database file, beside it in "<database>.in-use": the program holds a shared
/// lock for as long as it runs on the file; the maintenance commands that replace the file
/// take it exclusively, so that neither happens while the other runs. The operating system
/// drops the lock of a process that ends, a crash included.
class DatabaseLock {
public:
    enum class Mode { Shared, Exclusive };
    /// Tries once, without waiting; see held().
    DatabaseLock(const QString& db_path, Mode mode);
    ~DatabaseLock();
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

    /// True when the lock was obtained.
    bool held() const { return m_held; }
    /// Gives the lock up now.
    void release();

    static QString lock_path(const QString& db_path);

private:
    bool m_held = false;
#ifdef Q_OS_WIN
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};
