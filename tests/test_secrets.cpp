// Secrets at rest: round trips, legacy clear values, copies read elsewhere, the key file.
#include "core/secrets.h"
#include "database/database.h"
#include "platform/secret_store.h"
#include "support/fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include <sys/stat.h>

using secrets::Status;

namespace {

// Points the key store at another user's configuration, as on another computer.
void move_to_other_computer(const QString& config_dir)
{
    qputenv("XDG_CONFIG_HOME", config_dir.toUtf8());
    secrets::forget_cached_keys();
}

int mode_of(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

} // namespace

class TestSecrets : public QObject {
    Q_OBJECT
private slots:
    void round_trip_data();
    void round_trip();
    void same_secret_twice_gives_two_forms();
    void stored_values_data();
    void stored_values();
    void copied_database_reads_protected_values_as_absent();
    void key_file_is_private_and_outside_the_data_folder();
    void key_file_permissions_are_narrowed();
    void settings_helpers_keep_no_clear_text();
    void concurrent_first_use_makes_one_key();
    void no_session_bus_falls_back_to_the_key_file();
};

void TestSecrets::round_trip_data()
{
    QTest::addColumn<QString>("plain");
    QTest::newRow("ascii") << QStringLiteral("phrase-de-sauvegarde-2026");
    QTest::newRow("accents and emoji") << QStringLiteral("Clé très secrète ✓ 🔒");
    QTest::newRow("arabic") << QStringLiteral("كلمة السر");
    QTest::newRow("looks like the marker") << QStringLiteral("axs1:0123456789abcdef:AAAA");
    QTest::newRow("colons and blanks") << QStringLiteral("  a:b:c  ");
    QTest::newRow("long") << QString(10000, QLatin1Char('x'));
    QTest::newRow("one character") << QStringLiteral("z");
}

void TestSecrets::round_trip()
{
    QFETCH(QString, plain);
    testsupport::TempHome home;
    const QString stored = secrets::protect(plain);
    QVERIFY(secrets::is_protected(stored));
    // Short texts turn up in any encoded ciphertext by chance; longer ones must not appear.
    if (plain.trimmed().size() >= 6)
        QVERIFY(!stored.contains(plain));
    // A fresh process (no cached key) reads it back from the store.
    secrets::forget_cached_keys();
    const secrets::Revealed r = secrets::reveal(stored);
    QCOMPARE(int(r.status), int(Status::Protected));
    QCOMPARE(r.value, plain);
    QVERIFY(r.problem.isEmpty());
    QVERIFY(r.usable());
}

void TestSecrets::same_secret_twice_gives_two_forms()
{
    testsupport::TempHome home;
    const QString a = secrets::protect(QStringLiteral("même secret"));
    const QString b = secrets::protect(QStringLiteral("même secret"));
    QVERIFY(a != b);
    QCOMPARE(secrets::reveal(a).value, secrets::reveal(b).value);
    // Both use the one key of this user.
    QCOMPARE(a.section(QLatin1Char(':'), 1, 1), b.section(QLatin1Char(':'), 1, 1));
}

void TestSecrets::stored_values_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("value");
    QTest::newRow("nothing") << QString() << int(Status::Empty) << QString();
    QTest::newRow("legacy clear value") << QStringLiteral("ancienne-phrase") << int(Status::Plain)
                                        << QStringLiteral("ancienne-phrase");
    QTest::newRow("legacy value with colons") << QStringLiteral("tok:en:1") << int(Status::Plain)
                                              << QStringLiteral("tok:en:1");
    QTest::newRow("marker only") << QStringLiteral("axs1:") << int(Status::Unreadable) << QString();
    QTest::newRow("bad base64") << QStringLiteral("axs1:0123456789abcdef:***") << int(Status::Unreadable)
                                << QString();
    QTest::newRow("short key id") << QStringLiteral("axs1:0123:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")
                                  << int(Status::Unreadable) << QString();
    QTest::newRow("three parts") << QStringLiteral("axs1:a:b:c") << int(Status::Unreadable) << QString();
    QTest::newRow("tampered") << QStringLiteral("TAMPER") << int(Status::Unreadable) << QString();
    QTest::newRow("truncated") << QStringLiteral("TRUNCATE") << int(Status::Unreadable) << QString();
}

void TestSecrets::stored_values()
{
    QFETCH(QString, stored);
    QFETCH(int, status);
    QFETCH(QString, value);
    testsupport::TempHome home;
    if (stored == QLatin1String("TAMPER") || stored == QLatin1String("TRUNCATE")) {
        const QString good = secrets::protect(QStringLiteral("valeur d'origine"));
        const QString head = good.section(QLatin1Char(':'), 0, 1) + QLatin1Char(':');
        QByteArray body = QByteArray::fromBase64(good.section(QLatin1Char(':'), 2).toLatin1(),
                                                 QByteArray::Base64UrlEncoding);
        if (stored == QLatin1String("TAMPER"))
            body[body.size() / 2] = char(body.at(body.size() / 2) ^ 0x01);
        else
            body.chop(5);
        stored = head + QString::fromLatin1(body.toBase64(QByteArray::Base64UrlEncoding));
    }
    const secrets::Revealed r = secrets::reveal(stored);
    QCOMPARE(int(r.status), status);
    QCOMPARE(r.value, value);
    QCOMPARE(r.problem.isEmpty(), status != int(Status::Unreadable));
}

void TestSecrets::copied_database_reads_protected_values_as_absent()
{
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    secrets::store_setting(*db, QStringLiteral("pharmacy_backup_passphrase"), QStringLiteral("phrase-secrète-9"));
    db->execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('mobile_password', 'clair')"));

    // The same file opened by another account: no key at all.
    QTemporaryDir other;
    move_to_other_computer(other.path());
    secrets::Revealed r = secrets::read_setting(*db, QStringLiteral("pharmacy_backup_passphrase"));
    QCOMPARE(int(r.status), int(Status::Unreadable));
    QVERIFY(r.value.isEmpty());
    QVERIFY(!r.usable());
    QVERIFY(r.problem.contains(QStringLiteral("introuvable")));
    // A legacy clear value still reads.
    QCOMPARE(secrets::read_setting(*db, QStringLiteral("mobile_password")).value, QStringLiteral("clair"));

    // Once that computer has a key of its own, the value is named as foreign, and a value
    // stored there reads there.
    secrets::store_setting(*db, QStringLiteral("mobile_password"), QStringLiteral("nouveau"));
    r = secrets::read_setting(*db, QStringLiteral("pharmacy_backup_passphrase"));
    QCOMPARE(int(r.status), int(Status::Unreadable));
    QVERIFY(r.problem.contains(QStringLiteral("autre poste")));
    QCOMPARE(secrets::read_setting(*db, QStringLiteral("mobile_password")).value, QStringLiteral("nouveau"));

    // Back on the first computer the original still reads.
    move_to_other_computer(home.path() + QStringLiteral("/user-config"));
    QCOMPARE(secrets::read_setting(*db, QStringLiteral("pharmacy_backup_passphrase")).value,
             QStringLiteral("phrase-secrète-9"));
}

void TestSecrets::key_file_is_private_and_outside_the_data_folder()
{
    testsupport::TempHome home;
    secrets::protect(QStringLiteral("x"));
    const QString path = platform::secret_store::key_file_path();
    QVERIFY(QFileInfo::exists(path));
    QCOMPARE(mode_of(path), 0600);
    QCOMPARE(mode_of(QFileInfo(path).absolutePath()), 0700);
    QVERIFY(!QFileInfo(path).absoluteFilePath().startsWith(QFileInfo(home.path() + QStringLiteral("/data")).absoluteFilePath()));
    QCOMPARE(secrets::backend_name(), QStringLiteral("file"));
    // The key file holds the key only, not any secret.
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QByteArray::fromBase64(f.readAll().trimmed()).size(), 32);
}

void TestSecrets::key_file_permissions_are_narrowed()
{
    testsupport::TempHome home;
    const QString stored = secrets::protect(QStringLiteral("x"));
    const QString path = platform::secret_store::key_file_path();
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
    secrets::forget_cached_keys();
    QCOMPARE(secrets::reveal(stored).value, QStringLiteral("x"));
    QCOMPARE(mode_of(path), 0600);
}

void TestSecrets::settings_helpers_keep_no_clear_text()
{
    testsupport::TempHome home;
    auto db = testsupport::fresh_database(home);
    secrets::store_setting(*db, QStringLiteral("upromedic_password"), QStringLiteral("Mdp-Distributeur!"));
    const QString raw =
        db->scalar(QStringLiteral("SELECT value FROM app_settings WHERE key = 'upromedic_password'")).toString();
    QVERIFY(secrets::is_protected(raw));
    QVERIFY(!raw.contains(QStringLiteral("Distributeur")));
    QCOMPARE(secrets::read_setting(*db, QStringLiteral("upromedic_password")).value, QStringLiteral("Mdp-Distributeur!"));
    // Clearing stores an empty value, which reads as nothing.
    secrets::store_setting(*db, QStringLiteral("upromedic_password"), QString());
    QCOMPARE(int(secrets::read_setting(*db, QStringLiteral("upromedic_password")).status), int(Status::Empty));
    QCOMPARE(int(secrets::read_setting(*db, QStringLiteral("never_written")).status), int(Status::Empty));
}

void TestSecrets::concurrent_first_use_makes_one_key()
{
    testsupport::TempHome home;
    QList<QFuture<QString>> futures;
    for (int i = 0; i < 8; ++i)
        futures.append(QtConcurrent::run([i] { return secrets::protect(QStringLiteral("s%1").arg(i)); }));
    QStringList stored;
    for (auto& f : futures)
        stored.append(f.result());
    secrets::forget_cached_keys();
    for (int i = 0; i < stored.size(); ++i)
        QCOMPARE(secrets::reveal(stored.at(i)).value, QStringLiteral("s%1").arg(i));
}

void TestSecrets::no_session_bus_falls_back_to_the_key_file()
{
    testsupport::TempHome home;
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir empty_runtime;
    qunsetenv("APOTHIX_SECRET_STORE");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", empty_runtime.path().toUtf8());
    const QString stored = secrets::protect(QStringLiteral("sans trousseau"));
    const QString backend = secrets::backend_name();
    const bool file_exists = QFileInfo::exists(platform::secret_store::key_file_path());
    if (!bus.isEmpty())
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
    if (!runtime.isEmpty())
        qputenv("XDG_RUNTIME_DIR", runtime);
    else
        qunsetenv("XDG_RUNTIME_DIR");
    qputenv("APOTHIX_SECRET_STORE", "file");
    QCOMPARE(backend, QStringLiteral("file"));
    QVERIFY(file_exists);
    QCOMPARE(secrets::reveal(stored).value, QStringLiteral("sans trousseau"));
}

QTEST_GUILESS_MAIN(TestSecrets)
#include "test_secrets.moc"
