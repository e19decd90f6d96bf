/*
 * Checks the password and account functions of the auth module at three levels. Known-answer
 * vectors from a shared JSON file drive the raw bcrypt calls, and a Python interpreter with the
 * bcrypt module, when there is one, cross-checks hashes in both directions. The account tests
 * build a database in their own temporary home and look at who may sign in, how the first
 * administrator is created from the installation file, and how a lost administrator is restored.
 * Opening a Database is itself the step under test in the seeding cases, so they close and reopen
 * it on the same path.
 */
#include "config.h"
#include "core/auth.h"
#include "support/fixture.h"
#include "support/python.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace testsupport;

namespace {

QJsonObject bcrypt_vectors()
{
    QFile f(QStringLiteral(APOTHIX_SHARED_TESTDATA_DIR "/bcrypt.json"));
    // A file that cannot be opened gives the same empty object as one that is not valid JSON; the
    // caller has to look for it.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

}  // namespace

class TestAuth : public QObject {
    Q_OBJECT
private slots:
    void knownAnswers_data();
    void knownAnswers();
    void refusedSettingsAndHashes_data();
    void refusedSettingsAndHashes();
    void newHashesAreCost12AndSalted();
    void nulPasswordRefused();
    void interoperatesWithPythonBcrypt();
    void authenticateRules_data();
    void authenticateRules();
    void seedingFromInstallationFile();
    void seedingNeverResurrectsOrFails();
    void setAdminPasswordRestoresAccess();
};

void TestAuth::knownAnswers_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("hash");
    const QJsonObject root = bcrypt_vectors();
    // Turns a missing vector file into a failure here rather than a table without rows.
    QVERIFY2(!root.isEmpty(), "bcrypt.json not found");
    for (const QJsonValue& v : root.value(QStringLiteral("vectors")).toArray()) {
        const QJsonObject o = v.toObject();
        // Passwords are stored as hex, so a vector can hold bytes that are not valid text.
        QTest::newRow(o.value(QStringLiteral("id")).toString().toUtf8().constData())
            << QByteArray::fromHex(o.value(QStringLiteral("password_hex")).toString().toLatin1())
            << o.value(QStringLiteral("hash")).toString().toLatin1();
    }
}

void TestAuth::knownAnswers()
{
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, hash);
    // The first 29 characters are the setting: 7 for a prefix such as "$2b$12$" and 22 of salt.
    // Hashing with them must give back the whole 60-character string.
    QCOMPARE(auth::bcrypt_crypt(password, hash.left(29)), hash);
    QVERIFY(auth::bcrypt_verify(password, hash));
    // bcrypt reads at most 72 bytes of password, so a byte added after that changes nothing and a
    // match is then allowed. At 71 bytes the added one still counts and must be refused.
    QVERIFY(!auth::bcrypt_verify(password + 'x', hash) || password.size() >= 72);
}

void TestAuth::refusedSettingsAndHashes_data()
{
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<QByteArray>("hash");
    QTest::addColumn<QByteArray>("password");
    const QJsonObject root = bcrypt_vectors();
    int i = 0;
    for (const QJsonValue& v : root.value(QStringLiteral("invalid")).toArray()) {
        const QJsonObject o = v.toObject();
        const QString why = o.value(QStringLiteral("why")).toString();
        // The running number keeps row names distinct when two vectors give the same reason.
        QTest::newRow(QStringLiteral("%1 %2").arg(++i).arg(why).toUtf8().constData())
            << o.value(QStringLiteral("setting")).toString().toLatin1()
            << o.value(QStringLiteral("hash")).toString().toLatin1()
            << o.value(QStringLiteral("password")).toString().toUtf8();
    }
}

void TestAuth::refusedSettingsAndHashes()
{
    QFETCH(QByteArray, setting);
    QFETCH(QByteArray, hash);
    QFETCH(QByteArray, password);
    // A field absent from the vector arrives as an empty string, and its check is skipped. A row
    // may therefore test a setting, a hash or both.
    if (!setting.isEmpty())
        QVERIFY(auth::bcrypt_crypt("password", setting).isEmpty());
    if (!hash.isEmpty()) {
        QVERIFY(!auth::bcrypt_verify(password, hash));
        QVERIFY(!auth::verify_password(QString::fromUtf8(password), QString::fromLatin1(hash)));
    }
}

void TestAuth::newHashesAreCost12AndSalted()
{
    const QString a = auth::hash_password(QStringLiteral("Pharmacie-Ç-2026"));
    const QString b = auth::hash_password(QStringLiteral("Pharmacie-Ç-2026"));
    QVERIFY(a.startsWith(QStringLiteral("$2b$12$")));
    // 7 characters of prefix, 22 of salt and 31 of digest.
    QCOMPARE(a.size(), 60);
    // The same password hashed twice must differ, because each call draws its own salt.
    QVERIFY(a != b);
    QVERIFY(auth::verify_password(QStringLiteral("Pharmacie-Ç-2026"), a));
    QVERIFY(!auth::verify_password(QStringLiteral("pharmacie-Ç-2026"), a));
}

void TestAuth::nulPasswordRefused()
{
    const QString withNul = QStringLiteral("abc") + QChar(u'\0') + QStringLiteral("def");
    QVERIFY_THROWS_EXCEPTION(AppError, auth::hash_password(withNul, 4));
    // "abc" alone must not verify against a hash made for "abc": the NUL would truncate silently.
    const QString h = auth::hash_password(QStringLiteral("abc"), 4);
    QVERIFY(!auth::verify_password(withNul, h));
}

void TestAuth::interoperatesWithPythonBcrypt()
{
    const QString py = python_with({QStringLiteral("bcrypt")});
    // Skipped rather than failed, since Python is an optional tool on the build machine.
    if (py.isEmpty())
        QSKIP("no Python interpreter with the bcrypt module");
    const QString password = QStringLiteral("Mot de passe é ع 2026");
    bool ok = false;
    // Ours → Python.
    const QString ours = auth::hash_password(password);
    // Password and hash travel as program arguments, so accents, spaces and the "$" signs need no
    // quoting inside the script.
    const QString verdict = run_python(
        py, QStringLiteral("import bcrypt,sys; print(bcrypt.checkpw(sys.argv[1].encode(), sys.argv[2].encode()))"),
        {password, ours}, &ok);
    QVERIFY(ok);
    // print() ends its output with a newline, so this comparison also relies on run_python handing
    // the text back without it.
    QCOMPARE(verdict, QStringLiteral("True"));
    // Python → ours.
    const QString theirs = run_python(
        py, QStringLiteral("import bcrypt,sys; print(bcrypt.hashpw(sys.argv[1].encode(), bcrypt.gensalt(12)).decode())"),
        {password}, &ok);
    QVERIFY(ok);
    QVERIFY(theirs.startsWith(QStringLiteral("$2b$12$")));
    QVERIFY(auth::verify_password(password, theirs));
    // A trailing space is part of the password and must not be trimmed away.
    QVERIFY(!auth::verify_password(password + QLatin1Char(' '), theirs));
}

void TestAuth::authenticateRules_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("right") << "pharma" << "Secret-123" << true;
    QTest::newRow("wrong password") << "pharma" << "Secret-124" << false;
    QTest::newRow("capitalised name") << "Pharma" << "Secret-123" << false;
    // This account has the same hash as "pharma", so the active flag alone makes the difference.
    QTest::newRow("inactive account") << "ancien" << "Secret-123" << false;
    QTest::newRow("unknown account") << "personne" << "Secret-123" << false;
}

void TestAuth::authenticateRules()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    TempHome home;
    auto db = fresh_database(home);
    const QString h = auth::hash_password(QStringLiteral("Secret-123"), 4);
    // Both rows share one hash, bound once for each placeholder. The accounts differ in name, full
    // name and the active flag.
    db->execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name, role, active) VALUES "
                               "('pharma', ?, 'Pharmacien', 'worker', 1), ('ancien', ?, 'Ancien', 'worker', 0)"),
                {h, h});
    const auto user = auth::authenticate(*db, username, password);
    QCOMPARE(bool(user), accepted);
    if (user) {
        QCOMPARE(user->value(QStringLiteral("full_name")).toString(), QStringLiteral("Pharmacien"));
        // The insert above never names pharmacy_id, yet the returned user must still carry that
        // key.
        QVERIFY(user->contains(QStringLiteral("pharmacy_id")));
    }
}

void TestAuth::seedingFromInstallationFile()
{
    TempHome home;
    auto db = fresh_database(home);
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM users")).toInt(), 1);
    const auto admin = auth::authenticate(*db, QStringLiteral("admin"), admin_password());
    QVERIFY(admin);
    QCOMPARE(admin->value(QStringLiteral("role")).toString(), config::ROLE_ADMIN);
    QCOMPARE(admin->value(QStringLiteral("full_name")).toString(), QStringLiteral("Administrateur"));
    QVERIFY2(!QFile::exists(config::initial_admin_file()), "the one-time installation file is consumed");
    // The seeded account must be queued for synchronisation like any other insert, and exactly
    // once.
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'users' AND op = 'I'"))
                 .toInt(),
             1);
    // The first connection is closed before the second opens, so the reopening behaves like a new
    // start of the program.
    db.reset();
    Database again(home.db_path());
    QCOMPARE(again.scalar(QStringLiteral("SELECT COUNT(*) FROM users")).toInt(), 1);
}

void TestAuth::seedingNeverResurrectsOrFails()
{
    TempHome home;
    {
        auto db = fresh_database(home);
        // The administrator renames the account: another start must not bring "admin" back.
        db->execute(QStringLiteral("UPDATE users SET username = 'patron' WHERE username = 'admin'"));
    }
    // A new installation file lies ready for the next start, so only the presence of the renamed
    // administrator can stop the seeding.
    auth::write_initial_admin_file(admin_hash());
    {
        Database db(home.db_path());
        QCOMPARE(db.scalar(QStringLiteral("SELECT group_concat(username) FROM users")).toString(),
                 QStringLiteral("patron"));
        // No active administrator left, and the name "admin" is taken by a disabled worker.
        db.execute(QStringLiteral("UPDATE users SET role = 'worker'"));
        // 'x' is no bcrypt hash, so no password can match this row, whatever its flags.
        db.execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name, role, active) "
                                  "VALUES ('admin', 'x', 'Ancien', 'worker', 0)"));
    }
    Database db(home.db_path());  // must not throw on the unique user name
    QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM users")).toInt(), 2);
    // The start succeeded but left the database without an administrator: the disabled worker
    // keeps the name and is neither promoted nor given the file's password.
    QVERIFY(auth::needs_admin(db));
    QVERIFY(!auth::authenticate(db, QStringLiteral("admin"), admin_password()));
}

void TestAuth::setAdminPasswordRestoresAccess()
{
    TempHome home;
    // With false the database starts without an administrator, as the next check confirms.
    auto db = fresh_database(home, false);
    QVERIFY(auth::needs_admin(*db));
    db->execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name, role, active) "
                               "VALUES ('admin', 'x', 'Ancien', 'worker', 0)"));
    // The returned name tells which account received the password. Here it is the disabled worker
    // "admin", which becomes an active administrator.
    QCOMPARE(auth::set_admin_password(*db, QStringLiteral("Nouveau-2026")), QStringLiteral("admin"));
    QVERIFY(!auth::needs_admin(*db));
    QVERIFY(auth::authenticate(*db, QStringLiteral("admin"), QStringLiteral("Nouveau-2026")));
    // Still one row: the existing account was changed, not doubled.
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM users")).toInt(), 1);
}

// The guiless main runs a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestAuth)
#include "test_auth.moc"
