/*
 * Keeps the rows of app_settings in memory: the constructor loads them, lookups are answered from
 * that map without touching the database, and a change goes to the database first and to the map
 * after. A stored row outranks the caller's default, which outranks the built-in table. Integers
 * go through the same text lookup and are parsed on the way out.
 */
#include "core/settings.h"

#include "database/database.h"

SettingsManager::SettingsManager(Database& db) : m_db(db)
{
    for (const Row& r : db.fetchall(QStringLiteral("SELECT key, value FROM app_settings")))
        m_cache.insert(r.value(0).toString(), r.value(1).toString());
}

const QMap<QString, QString>& SettingsManager::DEFAULTS()
{
    static const QMap<QString, QString> defaults = {
        {QStringLiteral("low_stock_threshold"), QStringLiteral("10")},
        {QStringLiteral("expiry_alert_days"), QStringLiteral("30")},
        {QStringLiteral("font_size"), QStringLiteral("14")},
        {QStringLiteral("pharmacy_name"), QStringLiteral("Apothix")},
        {QStringLiteral("pharmacy_address"), QStringLiteral("")},
        {QStringLiteral("pharmacy_phone"), QStringLiteral("")},
        {QStringLiteral("loyalty_enabled"), QStringLiteral("0")},
        {QStringLiteral("loyalty_earn_da"), QStringLiteral("100")},
        {QStringLiteral("loyalty_redeem_da"), QStringLiteral("1")},
        {QStringLiteral("mobile_port"), QStringLiteral("8080")},
        {QStringLiteral("mobile_password"), QStringLiteral("")},
        {QStringLiteral("sync_auto_enabled"), QStringLiteral("0")},
        {QStringLiteral("sync_auto_interval_min"), QStringLiteral("5")},
    };
    return defaults;
}

QString SettingsManager::get(const QString& key, const QString& def) const
{
    auto it = m_cache.constFind(key);
    // An empty stored value counts as found, so a setting that was cleared on purpose does not
    // fall back to a default.
    if (it != m_cache.constEnd())
        return it.value();
    if (!def.isEmpty())
        return def;
    return DEFAULTS().value(key, QString(QStringLiteral("")));
}

int SettingsManager::get_int(const QString& key, int def) const
{
    bool ok = false;
    // The number passed as default is never an empty text, so DEFAULTS is not consulted here:
    // "font_size" without a row, read with def 12, gives 12 and not 14. A stored " 16 " gives 16,
    // while "16.5" fails to parse and gives def.
    const int v = get(key, QString::number(def)).trimmed().toInt(&ok, 10);
    return ok ? v : def;
}

void SettingsManager::set(const QString& key, const QString& value)
{
    // The write comes before the cache, so when it throws the cache still holds the old value.
    m_db.execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)"),
                 {key, value.isNull() ? QString(QStringLiteral("")) : value});
    m_cache.insert(key, value.isNull() ? QString(QStringLiteral("")) : value);
}

QMap<QString, QString> SettingsManager::get_all() const
{
    QMap<QString, QString> all = DEFAULTS();
    for (auto it = m_cache.constBegin(); it != m_cache.constEnd(); ++it)
        all.insert(it.key(), it.value());
    return all;
}
