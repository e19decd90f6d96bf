/*
 * Reads the machine's identifier and host name from QSysInfo at each call and trims them; the
 * system name is chosen at compile time, with the kernel type as fallback.
 */
#include "platform/machine_identity.h"

#include <QSysInfo>

namespace platform {

QString machine_id()
{
    return QString::fromLatin1(QSysInfo::machineUniqueId()).trimmed();
}

QString machine_name()
{
    const QString name = QSysInfo::machineHostName().trimmed();
    return name.isEmpty() ? QStringLiteral("poste") : name;
}

QString os_name()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macOS");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("Linux");
#else
    return QSysInfo::kernelType();
#endif
}

} // namespace platform
