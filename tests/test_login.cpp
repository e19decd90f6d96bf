/*
 * Drives the sign-in dialog and the start-up steps around it with simulated keys and clicks, then
 * checks the widgets, the users table and the activity log. Tests that need data create a TempHome
 * and open a fresh database in it, so rows do not leak from one test to the next.
 * entry::sign_in_loop blocks until the user leaves, so its tests let a repeating timer find the
 * visible window and act on it. Message boxes are recorded by the prompter and its text answers
 * are queued before the call. The language, the prompter's record and the database write wait are
 * shared by the whole process and have to be put back after use.
 */
#include "config.h"
#include "core/auth.h"
#include "core/i18n.h"
#include "support/fixture.h"
#include "ui/app.h"
#include "ui/main_window.h"
#include "ui/pages/login.h"
#include "ui/prompter.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QStyle>
#include <QTimer>
#include <QtTest>
#include <sqlite3.h>

using testsupport::TempHome;

namespace {

// Also the password of the active "samia" accounts, so one constant serves both workers.
const QString LINA_PASSWORD = QStringLiteral("lina-pass-01");

// Stores a hash made by auth::hash_password, so the account can sign in through the normal check.
// The user name is bound twice because it also fills full_name.
void add_user(Database& db, const QString& username, const QString& password, const QString& role, bool active)
{
    db.execute(
        QStringLiteral("INSERT INTO users (username, password_hash, full_name, role, active) VALUES (?, ?, ?, ?, ?)"),
        {username, auth::hash_password(password, 4), username, role, active ? 1 : 0});
}

// Matches the action text exactly. Callers compare the count with an exact number, so a row
// written twice fails just as a lost one does.
int journal_count(Database& db, const QString& action)
{
    return db.scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = ?"), {action}).toInt();
}

// Timer callbacks use this to learn which window is up at the moment. Qt's list also holds hidden
// top-level widgets, hence the visibility test; nullptr means that no such window is showing yet,
// and the callers try again on a later tick. With T = QWidget it matches any visible window.
template <typename T> T* visible_top_level()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
            return t;
    return nullptr;
}

void type_credentials(LoginWindow* login, const QString& user, const QString& password)
{
    // A failed attempt leaves both fields filled, and keyClicks adds to what is there, so a second
    // call without clearing would type "adminadmin".
    login->username_edit()->clear();
    login->password_edit()->clear();
    QTest::keyClicks(login->username_edit(), user);
    QTest::keyClicks(login->password_edit(), password);
    // Return in the password field submits the form. The key event is delivered before keyClick
    // returns, so callers can read the outcome on their next line.
    QTest::keyClick(login->password_edit(), Qt::Key_Return);
}

// A file that cannot be opened gives the same empty array as an empty file.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Qt Test runs the private slots in the order declared here, and a slot named X_data fills the
// table whose rows are passed to X one at a time.
class TestLogin : public QObject {
    Q_OBJECT
private slots:
    // Has to come before the first test: a real modal box would wait for a click that nobody
    // makes.
    void initTestCase() { prompter::set_non_interactive(true); }
    // Runs after every data row, also when a failed check has left the test early. Tests that
    // expect exactly one recorded message rely on the record being emptied here, and those that
    // compare French texts rely on the language being reset after an Arabic row.
    void cleanup()
    {
        prompter::clear();
        i18n::set_language(QStringLiteral("fr"));
    }

    void layout();
    void arabic_leaves_no_french();
    void sign_in_data();
    void sign_in();
    void failure_keeps_what_was_typed();
    void locked_database_data();
    void locked_database();
    void drag_moves_the_window();
    void application_defaults();
    void window_that_fails_returns_to_sign_in();
    void sign_in_loop_data();
    void sign_in_loop();
    void unusable_database_data();
    void unusable_database();
    void first_start_data();
    void first_start();
};

void TestLogin::layout()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    LoginWindow w(*db);
    QVERIFY(w.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(w.testAttribute(Qt::WA_TranslucentBackground));
    QCOMPARE(w.size(), QSize(440, 520));
    // Equal minimum and maximum sizes are what keeps the user from resizing the dialog.
    QCOMPARE(w.minimumSize(), w.maximumSize());
    QCOMPARE(w.windowTitle(), QStringLiteral("Apothix — Connexion"));
    QCOMPARE(w.username_edit()->placeholderText(), QStringLiteral("👤 Nom d'utilisateur"));
    QCOMPARE(w.password_edit()->placeholderText(), QStringLiteral("🔒 Mot de passe"));
    QCOMPARE(w.password_edit()->echoMode(), QLineEdit::Password);
    QCOMPARE(w.login_button()->text(), QStringLiteral("🔓  Se Connecter"));
    QCOMPARE(w.error_label()->text(), QString());
    QStringList texts;
    // Labels are found by their text and not by name or position, so they may be rearranged
    // without breaking this test.
    for (auto* l : w.findChildren<QLabel*>())
        texts << l->text();
    for (const QString& expected :
         QStringList{QStringLiteral("💊"), QStringLiteral("Apothix"), QStringLiteral("Système de gestion de pharmacie"),
                     QStringLiteral("Apothix v") + config::APP_VERSION})
        QVERIFY2(texts.contains(expected), qPrintable(expected));
}

void TestLogin::arabic_leaves_no_french()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    // Chosen before the window is built, so that its texts are created in Arabic.
    i18n::set_language(QStringLiteral("ar"));
    LoginWindow w(*db);
    w.show();
    QTest::keyClick(w.password_edit(), Qt::Key_Return); // empty fields
    // Saved now because the wrong password below replaces it in the same label. The saved copy
    // joins the scanned texts by hand.
    const QString empty_fields = w.error_label()->text();
    type_credentials(&w, QStringLiteral("admin"), QStringLiteral("pas-le-bon"));
    // A different message shows that the second attempt got past the empty-field check and
    // refreshed the label.
    QVERIFY(w.error_label()->text() != empty_fields);

    QStringList texts{w.windowTitle(), w.username_edit()->placeholderText(), w.password_edit()->placeholderText(),
                      empty_fields};
    for (auto* l : w.findChildren<QLabel*>())
        texts << l->text();
    for (auto* b : w.findChildren<QPushButton*>())
        texts << b->text();
    // Only the program's name and version stay in Latin letters.
    const QRegularExpression latin_word(QStringLiteral("\\p{Latin}{2,}"));
    // The loop variable is a copy, so cutting pieces out of it leaves the list alone. The pattern
    // needs two Latin letters in a row: "Connexion" would fail the test, while a single letter, a
    // digit or an emoji passes.
    for (QString text : texts) {
        text.remove(QStringLiteral("v") + config::APP_VERSION).remove(config::APP_NAME);
        QVERIFY2(!latin_word.match(text).hasMatch(), qPrintable(text));
    }
}

// Rows name the account, the way of submitting and the expected result. "admin" comes with the
// fresh database; "lina" is added by the test as an inactive worker.
void TestLogin::sign_in_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("by_enter");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("error");

    const QString pw = testsupport::admin_password();
    // One sentence serves a wrong password, an unknown user and an inactive account, so the dialog
    // does not reveal which of them it was.
    const QString wrong = QStringLiteral("❌ Identifiant ou mot de passe incorrect.");
    const QString fill = QStringLiteral("Veuillez remplir tous les champs.");
    QTest::newRow("enter signs in once") << "admin" << pw << true << true << QString();
    QTest::newRow("button signs in") << "admin" << pw << false << true << QString();
    // The password is typed with one blank in front and two behind and must still match, so blanks
    // are dropped before the comparison.
    QTest::newRow("blanks around both are removed") << "  admin\t" << (" " + pw + "  ") << true << true << QString();
    QTest::newRow("wrong password") << "admin" << (pw + "x") << true << false << wrong;
    QTest::newRow("inactive account, right password") << "lina" << LINA_PASSWORD << true << false << wrong;
    // User names are case-sensitive: "Admin" is refused although "admin" exists and the password
    // is right.
    QTest::newRow("capitalised user name") << "Admin" << pw << false << false << wrong;
    QTest::newRow("unknown user") << "nobody" << pw << false << false << wrong;
    QTest::newRow("empty user name") << "" << pw << true << false << fill;
    // Three blanks are dropped to nothing, so this counts as an empty field and gets the "fill in"
    // message, not the wrong-password one.
    QTest::newRow("password of blanks only") << "admin"
                                             << "   " << false << false << fill;
}

void TestLogin::sign_in()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(bool, by_enter);
    QFETCH(bool, accepted);
    QFETCH(QString, error);

    TempHome home;
    auto db = testsupport::fresh_database(home);
    // Present for every row, though a single row signs in with it; the others show that an extra
    // account does not disturb them.
    add_user(*db, QStringLiteral("lina"), LINA_PASSWORD, QStringLiteral("worker"), false);
    LoginWindow w(*db);
    w.show();
    QTest::keyClicks(w.username_edit(), username);
    QTest::keyClicks(w.password_edit(), password);
    if (by_enter)
        QTest::keyClick(w.password_edit(), Qt::Key_Return);
    else
        QTest::mouseClick(w.login_button(), Qt::LeftButton);

    // The dialog is shown and not executed, so no nested event loop runs. Its result stays at
    // Rejected until it is accepted, which makes this comparison valid for a dialog that is still
    // open.
    QCOMPARE(w.result() == QDialog::Accepted, accepted);
    QCOMPARE(w.error_label()->text(), error);
    const auto rows = db->fetchall(QStringLiteral("SELECT user_id, details FROM activity_log WHERE action = 'LOGIN'"));
    // Exactly one row also guards against Enter submitting twice, once through the field and once
    // through a default button. Refused attempts must leave no LOGIN row.
    QCOMPARE(rows.size(), accepted ? 1 : 0);
    if (accepted) {
        QCOMPARE(w.user().value(QStringLiteral("username")).toString(), QStringLiteral("admin"));
        QCOMPARE(w.user().value(QStringLiteral("role")).toString(), QStringLiteral("admin"));
        QVERIFY(w.user().contains(QStringLiteral("full_name")));
        // The log must name the same user id that the dialog hands to its caller.
        QCOMPARE(rows.at(0).value(0), w.user().value(QStringLiteral("id")));
        QCOMPARE(rows.at(0).value(1).toString(), QStringLiteral("Connexion réussie de admin"));
    } else {
        // user() stays empty until a sign-in succeeds, and a refusal must not close the dialog.
        QVERIFY(w.user().isEmpty());
        QVERIFY(w.isVisible());
    }
}

void TestLogin::failure_keeps_what_was_typed()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    LoginWindow w(*db);
    w.show();
    // The first of four failures. The loop further down only presses Return, so it depends on the
    // wrong password still being in the field.
    type_credentials(&w, QStringLiteral("admin"), QStringLiteral("pas-le-bon"));
    QCOMPARE(w.username_edit()->text(), QStringLiteral("admin"));
    QCOMPARE(w.password_edit()->text(), QStringLiteral("pas-le-bon"));
    // Many attempts are allowed; the right password still signs in.
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(w.password_edit(), Qt::Key_Return);
    // Replaces both texts first, so the kept wrong password does not get in front of the right
    // one.
    type_credentials(&w, QStringLiteral("admin"), testsupport::admin_password());
    QCOMPARE(w.result(), int(QDialog::Accepted));
    // Four failures and one success give 1, since only the success is logged under LOGIN.
    QCOMPARE(journal_count(*db, QStringLiteral("LOGIN")), 1);
}

// The sentences stop before the bracketed SQLite detail, which the test checks separately.
void TestLogin::locked_database_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("french") << "fr" << QStringLiteral("La base de données est verrouillée par un autre programme.");
    QTest::newRow("arabic") << "ar" << QStringLiteral("قاعدة البيانات مقفلة من طرف برنامج آخر.");
}

// Another program holds the write lock: the sign-in says so in the interface language, with
// SQLite's own detail, and the dialog stays open with what was typed.
void TestLogin::locked_database()
{
    QFETCH(QString, language);
    QFETCH(QString, sentence);
    TempHome home;
    auto db = testsupport::fresh_database(home);
    i18n::set_language(language);
    // A second connection to the same file plays the other program.
    sqlite3* other = database::open_connection(home.db_path());
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, and leaves
    // reading possible. The account can therefore still be looked up while writes are refused.
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Shortens the wait for the lock so that the refusal comes quickly.
    database::set_write_wait_ms(200);
    // A failing QCOMPARE or QVERIFY returns from the function, so the clean-up is tied to the
    // scope. Without it a failed check would leave the short wait in force for later tests. The
    // guard is declared after db and so releases the lock before db is destroyed.
    const auto release = qScopeGuard([other] {
        database::set_write_wait_ms(database::DEFAULT_WRITE_WAIT_MS);
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    });
    LoginWindow w(*db);
    w.show();
    type_credentials(&w, QStringLiteral("admin"), testsupport::admin_password());
    QVERIFY(w.isVisible());
    QVERIFY(w.user().isEmpty());
    const QString shown = w.error_label()->text();
    // The opening bracket is part of the check: the translated sentence comes first and the
    // engine's own words follow in parentheses.
    QVERIFY2(shown.startsWith(sentence + QStringLiteral(" (")), qPrintable(shown));
    QVERIFY2(shown.contains(QStringLiteral("locked")), qPrintable(shown)); // the engine's detail
    QCOMPARE(w.username_edit()->text(), QStringLiteral("admin"));
    // The password was right, yet there is no LOGIN row and user() is empty: a sign-in that cannot
    // write does not count as one.
    QCOMPARE(journal_count(*db, QStringLiteral("LOGIN")), 0);
}

void TestLogin::drag_moves_the_window()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    LoginWindow w(*db);
    w.move(100, 100);
    w.show();
    // The position is read only once the window is on screen, because the window system may place
    // it elsewhere than the requested point.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QPoint start = w.frameGeometry().topLeft();
    const QPoint local(30, 30);
    const QPoint global = w.mapToGlobal(local);
    // The window has no frame and so no title bar to drag; it must move itself from these events.
    // They are sent straight to it, with the local and the global position both given.
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &press);
    const QPoint to = global + QPoint(120, 45);
    // For a move Qt reports no changed button and lists the held ones separately, hence NoButton
    // followed by LeftButton.
    QMouseEvent move(QEvent::MouseMove, w.mapFromGlobal(to), to, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &move);
    // Compared with the measured start and not with (100, 100), so the result does not depend on
    // where the window was placed.
    QCOMPARE(w.frameGeometry().topLeft(), start + QPoint(120, 45));
    // Moving without the button held does nothing.
    const QPoint far = to + QPoint(50, 50);
    // No release was sent before this move, so a window that only remembered the press would
    // follow to start + (170, 95). It has to look at the buttons held now.
    QMouseEvent hover(QEvent::MouseMove, w.mapFromGlobal(far), far, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &hover);
    QCOMPARE(w.frameGeometry().topLeft(), start + QPoint(120, 45));
}

void TestLogin::application_defaults()
{
    // Changes the running application itself and is not undone, so the tests declared after this
    // one run with this style and font.
    entry::prepare_application(*qApp);
    QCOMPARE(QApplication::applicationName(), QStringLiteral("Apothix"));
    QCOMPARE(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
    QCOMPARE(QApplication::font().family(), QStringLiteral("Segoe UI"));
    QCOMPARE(QApplication::font().pointSize(), 14);
}

// Signs in, lets the main window fail while it builds its first page, and expects one error
// message and then the sign-in dialog again. Escape on that second dialog ends the loop.
void TestLogin::window_that_fails_returns_to_sign_in()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    // Counts the ticks that find a dialog. Each tick's action closes the dialog it found, so the
    // count equals the number of dialogs shown.
    int logins_seen = 0;
    QTimer driver;
    driver.setInterval(10);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* login = visible_top_level<LoginWindow>();
        if (!login)
            return;
        if (++logins_seen == 1)
            type_credentials(login, QStringLiteral("admin"), testsupport::admin_password());
        else
            QTest::keyClick(login, Qt::Key_Escape);
    });
    driver.start();
    // The return type is spelled out because a lambda whose only return is nullptr would not be
    // deduced as returning Page*.
    const int rc = entry::sign_in_loop(*db, [](const QString& key, const PageContext&, QWidget*) -> Page* {
        if (key == QLatin1String("dashboard")) // the page the window opens with
            throw DbError(QStringLiteral("La base de données est verrouillée."), 5, 5);
        return nullptr;
    });
    driver.stop();
    QCOMPARE(rc, 0);
    QCOMPARE(logins_seen, 2);
    // One box and no more: the failure is reported once, and the return to sign-in adds no message
    // of its own.
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().first().icon, QMessageBox::Critical);
    QVERIFY(prompter::shown().first().text.contains(QStringLiteral("verrouillée")));
}

void TestLogin::sign_in_loop_data()
{
    // Steps: "admin" / "samia" sign in, "bad" fails once, "logout", "close" (title bar), "escape".
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<int>>("windows"); // visible sidebar entries of each main window opened
    QTest::addColumn<int>("logins");
    QTest::addColumn<int>("logouts");

    QTest::newRow("escape at once") << QStringList{"escape"} << QList<int>{} << 0 << 0;
    // Closing the window ends the program without a logout, so the log gets a LOGIN row but no
    // DÉCONNEXION row.
    QTest::newRow("close ends") << QStringList{"admin", "close"} << QList<int>{18} << 1 << 0;
    QTest::newRow("logout returns to sign-in, escape ends")
        << QStringList{"admin", "logout", "escape"} << QList<int>{18} << 1 << 1;
    // The second number matters: had the window kept the admin's rights, samia would see 18
    // entries and not 13.
    QTest::newRow("another user after logout gets their role")
        << QStringList{"admin", "logout", "samia", "logout", "escape"} << QList<int>{18, 13} << 2 << 2;
    // The refused attempt leaves the dialog open for the next step and adds nothing to the login
    // count.
    QTest::newRow("failed attempt then success") << QStringList{"bad", "samia", "close"} << QList<int>{13} << 1 << 0;
}

// Plays a script against the real loop. The timer performs at most one step per tick, and only
// when the window that step needs is visible; otherwise the step waits for a later tick.
void TestLogin::sign_in_loop()
{
    QFETCH(QStringList, steps);
    QFETCH(QList<int>, windows);
    QFETCH(int, logins);
    QFETCH(int, logouts);

    TempHome home;
    auto db = testsupport::fresh_database(home);
    add_user(*db, QStringLiteral("samia"), LINA_PASSWORD, QStringLiteral("worker"), true);

    // Both the number of steps carried out and the index of the next one.
    int done = 0;
    QList<int> opened;
    QTimer driver;
    driver.setInterval(10);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        // The timer keeps firing until the loop returns, so ticks after the last step must not
        // read past the end of the list.
        if (done >= steps.size())
            return;
        const QString step = steps.at(done);
        auto* login = visible_top_level<LoginWindow>();
        auto* window = visible_top_level<PharmacieApp>();
        if (login && step == QLatin1String("escape")) {
            // Counted before the key is sent, here and in each branch below. If handling the key
            // runs an event loop of its own, a tick inside it must see the next step and not
            // repeat this one.
            ++done;
            QTest::keyClick(login, Qt::Key_Escape);
        } else if (login && step == QLatin1String("admin")) {
            ++done;
            type_credentials(login, QStringLiteral("admin"), testsupport::admin_password());
        } else if (login && step == QLatin1String("samia")) {
            ++done;
            type_credentials(login, QStringLiteral("samia"), LINA_PASSWORD);
        } else if (login && step == QLatin1String("bad")) {
            ++done;
            type_credentials(login, QStringLiteral("samia"), QStringLiteral("faux"));
        } else if (window && (step == QLatin1String("logout") || step == QLatin1String("close"))) {
            ++done;
            int n = 0;
            // isHidden() tells whether a button was itself hidden, whereas isVisible() would also
            // depend on its parents being shown.
            for (auto* b : window->nav_buttons())
                n += b->isHidden() ? 0 : 1;
            // Recorded when the script leaves the window, by logout or by close, so each main
            // window adds one number and the order is that of opening.
            opened << n;
            if (step == QLatin1String("logout"))
                QTest::mouseClick(window->logout_button(), Qt::LeftButton);
            else
                window->close();
        }
    });
    // Ends a stalled script instead of hanging the run.
    QTimer::singleShot(20000, [&] {
        done = int(steps.size());
        if (auto* l = visible_top_level<LoginWindow>())
            l->reject();
        if (auto* w = visible_top_level<PharmacieApp>())
            w->close();
    });
    driver.start();
    // Blocks here until a step closes the main window or escapes from the dialog; the timer runs
    // inside its event loops.
    const int rc = entry::sign_in_loop(*db);
    driver.stop();

    QCOMPARE(rc, 0);
    QCOMPARE(done, int(steps.size()));
    QCOMPARE(opened, windows);
    QCOMPARE(journal_count(*db, QStringLiteral("LOGIN")), logins);
    QCOMPARE(journal_count(*db, QStringLiteral("DÉCONNEXION")), logouts);
    QVERIFY(!visible_top_level<PharmacieApp>());
}

// Each row names a kind of file the test prepares and a piece of the French message it must
// produce.
void TestLogin::unusable_database_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");
    QTest::newRow("not sqlite") << "garbage" << QStringLiteral("n'est pas une base de données SQLite");
    QTest::newRow("locked by another program") << "locked" << QStringLiteral("verrouillée");
    QTest::newRow("another program's file") << "foreign" << QStringLiteral("autre programme");
    QTest::newRow("newer version's file") << "newer" << QStringLiteral("version plus récente");
}

// Prepares a database file that the program must refuse, then checks that opening it gives null,
// one critical message naming the file, and unchanged bytes.
void TestLogin::unusable_database()
{
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    TempHome home;
    // Stays null except for "locked", which is how the end of the test knows whether there is a
    // lock to release.
    sqlite3* other = nullptr;
    if (kind == QLatin1String("garbage")) {
        // Closed, and with that flushed, at the end of this block, before the bytes are read
        // below.
        QFile f(home.db_path());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("Inventaire 2025;Doliprane;12\n").repeated(300));
    } else if (kind == QLatin1String("foreign")) {
        // A sound SQLite file holding somebody else's table, so the refusal has to come from what
        // is inside and not from the format.
        sqlite3* c = nullptr;
        QCOMPARE(sqlite3_open(home.db_path().toUtf8().constData(), &c), SQLITE_OK);
        QCOMPARE(sqlite3_exec(c, "CREATE TABLE recettes (id INTEGER PRIMARY KEY, titre TEXT)", nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(c);
    } else {
        // An upgrade is due (a missing index), so the start needs the write lock another program holds.
        {
            // The inner block ends the program's own use of the file before another connection
            // locks it or its bytes are read.
            auto db = testsupport::fresh_database(home);
            db->executescript(kind == QLatin1String("newer") ? QStringLiteral("PRAGMA user_version = 99")
                                                             : QStringLiteral("DROP INDEX idx_med_nom"));
            db->close_all_connections();
        }
        if (kind == QLatin1String("locked")) {
            other = database::open_connection(home.db_path());
            // BEGIN EXCLUSIVE takes the lock immediately and holds it through the start that
            // follows.
            QCOMPARE(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
            database::set_write_wait_ms(300);
        }
    }
    // Taken after all preparation, so the comparison at the end covers only what happens from
    // open_database on.
    const QByteArray before = read_all(home.db_path());

    auto db = entry::open_database();
    QVERIFY(!db);
    QCOMPARE(prompter::shown().size(), 1);
    const auto& box = prompter::shown().first();
    QCOMPARE(box.icon, QMessageBox::Critical);
    QVERIFY2(box.text.contains(expected), qPrintable(box.text));
    QVERIFY(box.text.contains(home.db_path()));
    QVERIFY2(box.text.contains(QStringLiteral("Aucune donnée n'a été modifiée")), qPrintable(box.text));
    QVERIFY(QApplication::topLevelWidgets().isEmpty() || !visible_top_level<QWidget>());
    database::set_write_wait_ms(database::DEFAULT_WRITE_WAIT_MS);
    if (other) {
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    // Byte for byte, which holds the program to the message's promise that no data was changed.
    QCOMPARE(read_all(home.db_path()), before);
}

void TestLogin::first_start_data()
{
    // Accounts present before start; the texts typed into the prompts ("<cancel>" cancels).
    QTest::addColumn<QString>("accounts");
    QTest::addColumn<QStringList>("typed");
    QTest::addColumn<bool>("continues");
    QTest::addColumn<QString>("password"); // the admin password afterwards, empty for no admin
    QTest::addColumn<QString>("warning");  // a text the warnings shown contain, empty for none

    QTest::newRow("empty: chosen twice") << "none" << QStringList{"Sahara-2026", "Sahara-2026"} << true << "Sahara-2026"
                                         << QString();
    // The first text loses its blanks and then equals the second, so the confirmation succeeds and
    // the stored password has none.
    QTest::newRow("empty: blanks around are dropped")
        << "none" << QStringList{"  Sahara-2026 ", "Sahara-2026"} << true << "Sahara-2026" << QString();
    // "court" has 5 characters and is refused before any confirmation is asked, which is why three
    // texts are enough.
    QTest::newRow("empty: too short, then good") << "none" << QStringList{"court", "Sahara-2026", "Sahara-2026"} << true
                                                 << "Sahara-2026" << QStringLiteral("au moins 8 caractères");
    // 11 characters are typed but 7 remain without the blanks, so the length is measured after
    // trimming.
    QTest::newRow("empty: 7 letters and blanks is short") << "none" << QStringList{"  abcdefg  ", "<cancel>"} << false
                                                          << QString() << QStringLiteral("au moins 8 caractères");
    // After a mismatch the first question is asked again, and cancelling there stops the start.
    QTest::newRow("empty: mismatch, then cancel") << "none" << QStringList{"Sahara-2026", "Sahara-2027", "<cancel>"}
                                                  << false << QString() << QStringLiteral("ne correspondent pas");
    QTest::newRow("empty: cancelled") << "none" << QStringList{"<cancel>"} << false << QString() << QString();
    // With users but no active administrator the start goes on without a question; the warning
    // names the command to use.
    QTest::newRow("no active administrator: told the way back")
        << "worker only" << QStringList{} << true << QString() << QStringLiteral("apothix-admin set-admin-password");
    QTest::newRow("active administrator: nothing asked")
        << "admin" << QStringList{} << true << testsupport::admin_password() << QString();
}

void TestLogin::first_start()
{
    QFETCH(QString, accounts);
    QFETCH(QStringList, typed);
    QFETCH(bool, continues);
    QFETCH(QString, password);
    QFETCH(QString, warning);

    TempHome home;
    // The second argument asks for the built-in admin account, wanted only in the "admin" row.
    auto db = testsupport::fresh_database(home, accounts == QLatin1String("admin"));
    if (accounts == QLatin1String("worker only"))
        add_user(*db, QStringLiteral("samia"), LINA_PASSWORD, QStringLiteral("worker"), true);
    const int users_before = db->scalar(QStringLiteral("SELECT COUNT(*) FROM users")).toInt();
    // Answers are queued in the order of the questions and before the call, which uses them up
    // without returning here. "<cancel>" is passed with false, as a dismissed prompt.
    for (const QString& t : typed)
        prompter::set_next_text(t, t != QLatin1String("<cancel>"));

    QCOMPARE(entry::ensure_administrator(*db), continues);

    QStringList warnings;
    for (const auto& s : prompter::shown())
        if (s.icon == QMessageBox::Warning)
            warnings << s.text;
    // An empty expectation means no warning at all; otherwise the first warning must hold the
    // text.
    if (warning.isEmpty())
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'|')));
    else
        QVERIFY2(!warnings.isEmpty() && warnings.first().contains(warning), qPrintable(warnings.join(u'|')));

    const auto admin = db->fetchone(QStringLiteral("SELECT * FROM users WHERE role = 'admin' AND active = 1"));
    QCOMPARE(bool(admin), !password.isEmpty());
    if (admin) {
        // Signing in proves that the stored hash belongs to the chosen password, or that an
        // existing admin's password was left alone.
        QVERIFY(auth::authenticate(*db, admin->value(QStringLiteral("username")).toString(), password));
        if (users_before == 0)
            QCOMPARE(admin->value(QStringLiteral("username")).toString(), QStringLiteral("admin"));
    }
    // The way back is only described: no account may have been added.
    if (accounts == QLatin1String("worker only"))
        QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM users")).toInt(), users_before);
}

// QTEST_MAIN creates the QApplication that widgets need.
QTEST_MAIN(TestLogin)
#include "test_login.moc"
