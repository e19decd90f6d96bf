#pragma once

#include <QMap>
#include <QString>

class Database;

/// Cached text settings over `app_settings`, with a table of defaults.
/// The cache is filled once; writes made elsewhere are not seen by this object.
class SettingsManager {
public:
    explicit SettingsManager(Database& db);

    /// The class-wide defaults (13 keys).
    static const QMap<QString, QString>& DEFAULTS();

    /// Cached value (even empty), else the caller's non-empty default, else DEFAULTS, else "".
    QString get(const QString& key, const QString& def = QString()) const;
    /// Integer value; the caller's default when missing or not a decimal integer.
    int get_int(const QString& key, int def = 0) const;
    /// Stores the value (insert or replace, committed) and caches it; throws DbError.
    void set(const QString& key, const QString& value);
    /// DEFAULTS overlaid with every cached value.
    QMap<QString, QString> get_all() const;

    Database& db() const { return m_db; }

private:
    Database& m_db;
    QMap<QString, QString> m_cache;
};
