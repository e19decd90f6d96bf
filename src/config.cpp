/*
 * Decides where the program keeps its data and serves the fixed tables behind its interface. The
 * base directory is chosen by the first call that needs it and cached, and the data, backup,
 * database and installation file paths are all built on it. The choice then holds until
 * reset_paths() clears the cache. The tables are function-local statics, built on first use and
 * returned by reference, so callers may keep those references while the program runs.
 */
#include "config.h"

#include "core/i18n.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>

namespace config {
namespace {

// Guards g_base. It is not recursive: code that runs while it is held must not call base_dir() or
// anything built on it.
QMutex g_mutex;
// Empty means not chosen yet.
QString g_base;

QString executable_dir()
{
    // applicationDirPath() needs an application object. Before one exists, the Linux link to the
    // running executable gives the folder, and the working directory is the last resort.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    const QFileInfo exe(QStringLiteral("/proc/self/exe"));
    if (exe.exists())
        return QFileInfo(exe.symLinkTarget()).absolutePath();
    return QDir::currentPath();
}

// Empty when the build defines no install directory, which makes installed_layout() answer false.
QString installed_bindir()
{
#ifdef APOTHIX_INSTALL_BINDIR
    return QStringLiteral(APOTHIX_INSTALL_BINDIR);
#else
    return {};
#endif
}

// Same folder for the program and the admin tool, whatever their application names: the program's
// AppDataLocation (~/.local/share/Apothix).
QString per_user_base()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') + APP_NAME;
}

// A folder made here is owner-only: it holds password hashes and patients' data.
void make_owner_only_dir(const QString& path)
{
    // An existing folder keeps the permissions it has; only one created here gets the owner-only
    // mode.
    if (QFileInfo(path).isDir())
        return;
    QDir().mkpath(path);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Runs on each call for a path, so a folder deleted while the program runs is made again at the
// next use.
QString ensured(const QString& path)
{
    make_owner_only_dir(path);
    return path;
}

}  // namespace

QString version_line() { return APP_NAME + QLatin1Char(' ') + APP_VERSION; }

bool installed_layout()
{
    const QString bindir = installed_bindir();
    if (bindir.isEmpty())
        return false;
    // Canonical paths on both sides let a symbolic link and its target compare equal.
    // canonicalFilePath() is empty for a path that does not exist, so without the isEmpty() test
    // two missing folders would count as a match.
    const QString exe = QFileInfo(executable_dir()).canonicalFilePath();
    return !exe.isEmpty() && exe == QFileInfo(bindir).canonicalFilePath();
}

QString base_dir()
{
    QMutexLocker lock(&g_mutex);
    if (g_base.isEmpty()) {
        const QString env = qEnvironmentVariable("APOTHIX_HOME");
        // A relative APOTHIX_HOME is resolved against the working directory of this first call;
        // changing directory later does not move the data.
        if (!env.isEmpty())
            g_base = QDir(env).absolutePath();
        else
            g_base = installed_layout() ? per_user_base() : executable_dir();
        // Built from g_base directly: data_dir() and backup_dir() call base_dir(), which would
        // wait forever for the mutex held here.
        make_owner_only_dir(g_base + QStringLiteral("/data"));
        make_owner_only_dir(g_base + QStringLiteral("/backups"));
    }
    // The returned copy is made before the lock is released, so a reset on another thread cannot
    // change it.
    return g_base;
}

void reset_paths()
{
    // Only the cached choice is dropped; folders already created stay on disk, and the next
    // base_dir() reads the environment again.
    QMutexLocker lock(&g_mutex);
    g_base.clear();
}

QString data_dir() { return ensured(base_dir() + QStringLiteral("/data")); }
QString backup_dir() { return ensured(base_dir() + QStringLiteral("/backups")); }
QString db_path() { return data_dir() + QStringLiteral("/pharma.db"); }
QString initial_admin_file() { return data_dir() + QStringLiteral("/initial_admin.bcrypt"); }

const QHash<QString, QString>& colors()
{
    static const QHash<QString, QString> palette = {
        {QStringLiteral("primary"), QStringLiteral("#27ae60")},
        {QStringLiteral("primary_dark"), QStringLiteral("#1e8449")},
        {QStringLiteral("primary_light"), QStringLiteral("#a9dfbf")},
        {QStringLiteral("secondary"), QStringLiteral("#2ecc71")},
        {QStringLiteral("accent"), QStringLiteral("#2980b9")},
        {QStringLiteral("warning"), QStringLiteral("#e67e22")},
        {QStringLiteral("danger"), QStringLiteral("#e74c3c")},
        {QStringLiteral("success"), QStringLiteral("#27ae60")},
        {QStringLiteral("nav_bg"), QStringLiteral("#eafaf1")},
        {QStringLiteral("purple"), QStringLiteral("#8e44ad")},
        {QStringLiteral("teal"), QStringLiteral("#16a085")},
        {QStringLiteral("bg"), QStringLiteral("#f4f6f8")},
        {QStringLiteral("card"), QStringLiteral("#ffffff")},
        {QStringLiteral("text"), QStringLiteral("#2c3e50")},
        {QStringLiteral("text_light"), QStringLiteral("#7f8c8d")},
        {QStringLiteral("sidebar_bg"), QStringLiteral("#ffffff")},
        {QStringLiteral("sidebar_text"), QStringLiteral("#2c3e50")},
        {QStringLiteral("border"), QStringLiteral("#dce1e7")},
    };
    return palette;
}

QString color(const QString& key) { return colors().value(key, QStringLiteral("#000000")); }

const QStringList& categories()
{
    static const QStringList list = {
        QStringLiteral("Médicament"),       QStringLiteral("Parapharmacie"),
        QStringLiteral("Cosmétique"),       QStringLiteral("Complément alimentaire"),
        QStringLiteral("Matériel médical"), QStringLiteral("Autre"),
    };
    return list;
}

const QList<SaleType>& sale_types()
{
    // Codes and labels can differ: "Chiffa" is shown as "Carte Chifa (CNAS)". Lookups compare the
    // code exactly, including case.
    static const QList<SaleType> list = {
        {QStringLiteral("Comptoir"), QStringLiteral("Espèces (Comptoir)"), false},
        {QStringLiteral("Chiffa"), QStringLiteral("Carte Chifa (CNAS)"), true},
        {QStringLiteral("CASNOS"), QStringLiteral("CASNOS"), true},
        {QStringLiteral("Mutuelle"), QStringLiteral("Mutuelle complémentaire"), true},
        {QStringLiteral("Militaire"), QStringLiteral("Caisse militaire"), true},
        {QStringLiteral("Mixte"), QStringLiteral("Mixte (cash + tiers)"), true},
    };
    return list;
}

const QSet<QString>& third_party_codes()
{
    // Derived once from sale_types(), so the flag is kept in a single place. With the present list
    // it holds the five codes other than "Comptoir".
    static const QSet<QString> codes = [] {
        QSet<QString> s;
        for (const auto& t : sale_types())
            if (t.third_party)
                s.insert(t.code);
        return s;
    }();
    return codes;
}

QString sale_type_label(const QString& code)
{
    for (const auto& t : sale_types())
        if (t.code == code)
            return t.label;
    return code;
}

QString role_label(const QString& code)
{
    if (code == ROLE_ADMIN)
        return _("Administrateur");
    if (code == ROLE_WORKER)
        return _("Employé");
    return code;
}

}  // namespace config
