/*
 * Strips group and other rights from files and folders on Unix; elsewhere the tightening calls
 * change nothing. New files are opened with an owner-only mode, while existing trees are walked
 * entry by entry and counted as they change. The lstat checks skip symbolic links, since chmod
 * would act on the link's target.
 */
#include "core/file_modes.h"

#include "config.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace file_modes {
namespace {

#ifdef Q_OS_UNIX
// True when the mode had to change.
bool tighten(const QString& path)
{
    const QByteArray p = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0 || S_ISLNK(st.st_mode))
        return false;
    const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 07777) == wanted || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)))
        return false;
    // Only group and other lose their rights; what the owner had is kept for files (a read-only
    // database stays read-only).
    const mode_t mode = S_ISDIR(st.st_mode) ? wanted : ((st.st_mode & 0700) & wanted);
    // A file at 0644 becomes 0600 and one at 0444 becomes 0400; a file already at 0400 stops here
    // and is not counted.
    if ((st.st_mode & 07777) == mode)
        return false;
    return ::chmod(p.constData(), mode) == 0;
}
#endif

} // namespace

bool create_private_file(const QString& path)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The mode given to open counts only for a new file, so one that existed with wider rights is
    // narrowed here.
    const bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
#else
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate);
#endif
}

void make_private(const QString& path)
{
#ifdef Q_OS_UNIX
    const QByteArray p = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(p.constData(), &st) == 0 && !S_ISLNK(st.st_mode))
        ::chmod(p.constData(), S_ISDIR(st.st_mode) ? 0700 : 0600);
#else
    Q_UNUSED(path);
#endif
}

bool make_private_dir(const QString& path)
{
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir())
        return false;
    make_private(path);
    return true;
}

int secure_tree(const QString& folder)
{
    int changed = 0;
#ifdef Q_OS_UNIX
    if (!QFileInfo(folder).isDir())
        return 0;
    changed += tighten(folder) ? 1 : 0;
    // Without the FollowSymlinks flag the walk does not enter linked folders.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        changed += tighten(it.next()) ? 1 : 0;
#else
    Q_UNUSED(folder);
#endif
    return changed;
}

// An entry reached through both folders counts once, since the second visit finds its mode already
// right.
int secure_data_folders() { return secure_tree(config::data_dir()) + secure_tree(config::backup_dir()); }

} // namespace file_modes
