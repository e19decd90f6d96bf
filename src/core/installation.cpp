/*
 * Keeps the installation key and service address in one INI file in the data folder. The getters
 * read the file again on each call, so a new value is seen without a restart. write() checks both
 * values before it touches the file, then limits its permissions and stores them.
 */
#include "core/installation.h"

#include "config.h"
#include "core/errors.h"
#include "net/http_client.h"

#include <QFile>
#include <QSettings>
#include <QUrl>

namespace installation {
namespace {
const QString KEY_NAME = QStringLiteral("vendor/installation_key");
const QString URL_NAME = QStringLiteral("vendor/service_url");

QString read(const QString& name)
{
    const QString path = settings_file();
    if (!QFile::exists(path))
        return {};
    QSettings s(path, QSettings::IniFormat);
    return s.value(name).toString().trimmed();
}

// Takes off each trailing slash, so "a/b//" becomes "a/b" and paths can be appended in one way.
QString normalised_url(QString url)
{
    url = url.trimmed();
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}
} // namespace

QString settings_file()
{
    return config::data_dir() + QStringLiteral("/installation.ini");
}

QString installation_key()
{
    return read(KEY_NAME);
}

// The address is checked again on reading, as the file can be edited by hand; a refused one reads
// as not set up.
QString vendor_base_url()
{
    const QString url = normalised_url(read(URL_NAME));
    return net::HttpClient::is_allowed_url(url) ? url : QString();
}

QString vendor_host()
{
    return QUrl(vendor_base_url()).host();
}

void write(const QString& key, const QString& base_url)
{
    const QString k = key.trimmed();
    const QString url = normalised_url(base_url);
    if (k.isEmpty())
        throw AppError(QStringLiteral("La clé d'installation ne peut pas être vide."));
    if (!net::HttpClient::is_allowed_url(url))
        throw AppError(QStringLiteral("Adresse du service invalide (https requis): ") + url);
    const QString path = settings_file();
    {
        // Create the file owner-only before anything is written into it.
        QFile f(path);
        if (!f.exists() && f.open(QIODevice::WriteOnly))
            f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    QSettings s(path, QSettings::IniFormat);
    s.setValue(KEY_NAME, k);
    s.setValue(URL_NAME, url);
    // QSettings delays its writes, so status() can report a failed one only after this call.
    s.sync();
    if (s.status() != QSettings::NoError)
        throw AppError(QStringLiteral("Impossible d'écrire le fichier d'installation: ") + path);
}

} // namespace installation
