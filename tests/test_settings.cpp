/*
 * Pins down how SettingsManager finds a value: the stored one first, then the caller's default,
 * then the built-in table, then an empty string. Integer reads fall back to the caller's default
 * when the stored text is not a whole number. A manager reads the table when it is constructed and
 * answers from that cache afterwards, so several tests depend on whether a row is written before
 * or after construction. Each test works on its own new database.
 */
#include "core/settings.h"
#include "support/fixture.h"

#include <QtTest>

using namespace testsupport;

class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void lookup_data();
    void lookup();
    void getInt_data();
    void getInt();
    void getAllOverlaysCache();
    void cacheIsNeverReloaded();
};

void TestSettings::lookup_data()
{
    QTest::addColumn<QString>("stored");  // null = no row
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("callerDefault");
    QTest::addColumn<QString>("expected");
    QTest::newRow("defaults table") << QString() << "pharmacy_name" << QString() << "Apothix";
    QTest::newRow("caller default wins over table") << QString() << "pharmacy_name" << "X" << "X";
    QTest::newRow("empty caller default counts as absent") << QString() << "pharmacy_name" << "" << "Apothix";
    QTest::newRow("unknown key") << QString() << "no_such_key" << QString() << "";
    QTest::newRow("stored value") << "Pharmacie du Port" << "pharmacy_name" << "X" << "Pharmacie du Port";
    // An empty stored value is not the same as no row: it wins over the caller's "X", whereas an
    // empty caller default counts for nothing.
    QTest::newRow("cached empty value is returned") << "" << "pharmacy_name" << "X" << "";
}

void TestSettings::lookup()
{
    QFETCH(QString, stored);
    QFETCH(QString, key);
    QFETCH(QString, callerDefault);
    QFETCH(QString, expected);
    TempHome home;
    auto db = fresh_database(home, false);
    SettingsManager writer(*db);
    // Tests for null and not for empty, so that the row storing "" is really written.
    if (!stored.isNull())
        writer.set(key, stored);
    // Built after the write, so it has to load the value from the database, while the writer
    // answers from its own cache. Both must agree.
    SettingsManager reader(*db);
    QCOMPARE(writer.get(key, callerDefault), expected);
    QCOMPARE(reader.get(key, callerDefault), expected);
}

void TestSettings::getInt_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("callerDefault");
    QTest::addColumn<int>("expected");
    // Zero is a real default here and is returned as given, unlike the empty text default of
    // get().
    QTest::newRow("caller default 0 beats table") << QString() << "loyalty_earn_da" << 0 << 0;
    QTest::newRow("caller default 100") << QString() << "loyalty_earn_da" << 100 << 100;
    QTest::newRow("letters fall back") << "abc" << "font_size" << 14 << 14;
    QTest::newRow("decimal falls back") << "5.0" << "font_size" << 14 << 14;
    QTest::newRow("empty falls back") << "" << "font_size" << 14 << 14;
    // The blanks around the number are ignored and 16 is read; "5.0" above is no whole number and
    // gives 14.
    QTest::newRow("blanks allowed") << " 16 " << "font_size" << 14 << 16;
    QTest::newRow("negative") << "-3" << "low_stock_threshold" << 10 << -3;
}

void TestSettings::getInt()
{
    QFETCH(QString, stored);
    QFETCH(QString, key);
    QFETCH(int, callerDefault);
    QFETCH(int, expected);
    TempHome home;
    auto db = fresh_database(home, false);
    SettingsManager s(*db);
    if (!stored.isNull())
        s.set(key, stored);
    QCOMPARE(s.get_int(key, callerDefault), expected);
}

void TestSettings::getAllOverlaysCache()
{
    TempHome home;
    auto db = fresh_database(home, false);
    SettingsManager s(*db);
    QCOMPARE(s.get_all(), SettingsManager::DEFAULTS());
    QCOMPARE(s.get_all().size(), 13);
    s.set(QStringLiteral("font_size"), QStringLiteral("18"));
    s.set(QStringLiteral("printer_type"), QStringLiteral("network"));
    const auto all = s.get_all();
    // The table has 13 entries. font_size is one of them and is only replaced, while printer_type
    // is not and adds one, hence 14.
    QCOMPARE(all.size(), 14);
    QCOMPARE(all.value(QStringLiteral("font_size")), QStringLiteral("18"));
    QCOMPARE(all.value(QStringLiteral("printer_type")), QStringLiteral("network"));
}

// Writes the row past the manager, with plain SQL. The existing manager keeps answering with the
// default, and only one constructed afterwards sees "Direct".
void TestSettings::cacheIsNeverReloaded()
{
    TempHome home;
    auto db = fresh_database(home, false);
    SettingsManager s(*db);
    db->execute(QStringLiteral("INSERT INTO app_settings (key, value) VALUES ('pharmacy_name', 'Direct')"));
    QCOMPARE(s.get(QStringLiteral("pharmacy_name")), QStringLiteral("Apothix"));
    QCOMPARE(SettingsManager(*db).get(QStringLiteral("pharmacy_name")), QStringLiteral("Direct"));
}

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
