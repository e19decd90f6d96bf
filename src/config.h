#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace config {

inline const QString APP_NAME = QStringLiteral("Apothix");
inline const QString APP_VERSION = QStringLiteral(APOTHIX_VERSION);

inline const QString ROLE_ADMIN = QStringLiteral("admin");
inline const QString ROLE_WORKER = QStringLiteral("worker");
inline constexpr int DEFAULT_LOW_STOCK = 10;
inline constexpr int DEFAULT_EXPIRY_DAYS = 30;
inline constexpr int DEFAULT_FONT_SIZE = 14;

/// "Apothix 1.2.1": what `--version` prints and the about text starts with.
QString version_line();
/// True when the running executable is the installed one (in the package's bin directory).
bool installed_layout();
/// The base directory: $APOTHIX_HOME when set; otherwise the per-user data folder for an installed
/// program, or the executable's directory for a portable build.
QString base_dir();
/// `data` under the base directory (created on first call).
QString data_dir();
/// `backups` under the base directory (created on first call).
QString backup_dir();
/// `data/pharma.db`.
QString db_path();
/// One-time installation file holding the initial administrator's bcrypt hash.
QString initial_admin_file();
/// Forgets the cached base directory (tests switch APOTHIX_HOME between cases).
void reset_paths();

/// The palette, key → "#rrggbb".
const QHash<QString, QString>& colors();
/// Colour of a palette key; an unknown key gives black.
QString color(const QString& key);

/// Product categories, in display order.
const QStringList& categories();

struct SaleType {
    QString code;
    QString label;
    bool third_party;
};
/// Sale types in selector order; the first is the default.
const QList<SaleType>& sale_types();
/// Codes of the sale types whose third-party flag is set.
const QSet<QString>& third_party_codes();
/// Label of a sale-type code, or the code itself when unknown.
QString sale_type_label(const QString& code);
/// The name a stored role is shown under, in the interface language; an unknown code as stored.
QString role_label(const QString& code);

}  // namespace config
