/*
 * Marks a database as in use through an operating system lock on a companion file. The constructor
 * opens that file and tries the lock once; on failure it closes the file and leaves held() false.
 * The lock lives as long as the open handle or descriptor.
 */
#include "core/instance_lock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

// The absolute path lets processes started in different folders agree on one lock file.
QString DatabaseLock::lock_path(const QString& db_path)
{
    return QFileInfo(db_path).absoluteFilePath() + QStringLiteral(".in-use");
}

DatabaseLock::DatabaseLock(const QString& db_path, Mode mode)
{
    const QString path = lock_path(db_path);
    QDir().mkpath(QFileInfo(path).absolutePath());
#ifdef Q_OS_WIN
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    OVERLAPPED ov{};
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (mode == Mode::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (!LockFileEx(h, flags, 0, 1, 0, &ov)) {
        CloseHandle(h);
        return;
    }
    m_handle = h;
    m_held = true;
#else
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // LOCK_NB makes a conflicting lock fail at once instead of waiting.
    if (::flock(fd, (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_held = true;
#endif
}

DatabaseLock::~DatabaseLock()
{
    release();
}

// Can be called repeatedly. The companion file stays on disk: its presence means nothing, only the
// lock does.
void DatabaseLock::release()
{
    if (!m_held)
        return;
#ifdef Q_OS_WIN
    OVERLAPPED ov{};
    UnlockFileEx(static_cast<HANDLE>(m_handle), 0, 1, 0, &ov);
    CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
#else
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
#endif
    m_held = false;
}
