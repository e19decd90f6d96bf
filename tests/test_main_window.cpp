/*
 * Drives the pharmacy's main window, PharmacieApp, against a temporary database and checks what it
 * shows, journals and copies. A test hands the window either its default pages or a builder that
 * returns ProbePage objects, which write their refresh and load calls into a list the test owns,
 * so the order of events can be compared. The home folder is declared first, then the database,
 * then the window, and C++ destroys them in reverse, so the window goes while its database still
 * exists. Tests of the database copy made on opening wait for local_copy_finished, since that work
 * ends after the constructor returns.
 */
#include "config.h"
#include "core/auth.h"
#include "core/backup.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "support/fixture.h"
#include "ui/main_window.h"
#include "ui/page_factory.h"
#include "ui/prompter.h"
#include "core/errors.h"
#include "ui/styles.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>
#include <chrono>
#include <sqlite3.h>
#include <thread>

using testsupport::TempHome;

namespace {

// A page that records what the window did with it.
class ProbePage : public Page, public OrdonnanceReceiver {
public:
    // The context is kept a second time in m_ctx so that ctx() can hand a test exactly what the
    // window passed in. The event list is borrowed, not owned.
    ProbePage(const QString& key, const PageContext& ctx, QStringList* events, QWidget* parent)
        : Page(ctx, parent), m_key(key), m_ctx(ctx), m_events(events)
    {
    }
    // Entries are written as "key:action", for example "pos:refresh". As several pages append to
    // one list, the list also shows the order in which the window reached them.
    void refresh() override { m_events->append(m_key + QStringLiteral(":refresh")); }
    void load_ordonnance(qint64 id) override
    {
        m_events->append(m_key + QStringLiteral(":load ") + QString::number(id));
    }
    const PageContext& ctx() const { return m_ctx; }
    // Raises the page's own signal, so a test exercises the connection the window made to the page
    // and not just the slot behind it.
    void request_ordonnance(qint64 id) { emit load_ordonnance_requested(id); }
    void announce_settings() { emit settings_changed(); }

private:
    QString m_key;
    PageContext m_ctx;
    // Must outlive the page. The tests declare the list before the window, or make it static, so
    // it is still there when the pages are destroyed.
    QStringList* m_events;
};

// Inserts an active account and reads it back, so the returned map holds the id given by the
// database along with the stored columns. The username must be new, because the read finds the row
// by it.
QVariantMap add_user(Database& db, const QString& username, const QString& role, const QString& full_name)
{
    db.execute(
        QStringLiteral("INSERT INTO users (username, password_hash, full_name, role, active) VALUES (?, ?, ?, ?, 1)"),
        {username, auth::hash_password(QStringLiteral("secret-pass"), 4), full_name, role});
    return db.fetchone(QStringLiteral("SELECT * FROM users WHERE username = ?"), {username})->toMap();
}

// Counts with isHidden() because it is about the button itself: a child that was not hidden
// reports false even while its window is off screen, whereas isVisible() would depend on the
// window too.
int visible_entries(const PharmacieApp& w)
{
    int n = 0;
    for (auto* b : w.nav_buttons())
        n += b->isHidden() ? 0 : 1;
    return n;
}

// The action must match exactly, accents included. Callers use it to prove that an action was
// journalled once, or not at all.
int journal_count(Database& db, const QString& action)
{
    return db.scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log WHERE action = ?"), {action}).toInt();
}

// Pages that read nothing, for the tests about the window itself.
PageBuilder probe_builder()
{
    // Static because the pages keep a pointer to the list after this function has returned; a
    // plain local would be gone by then. Its content builds up from test to test and is not
    // compared by them.
    static QStringList events;
    return [](const QString& key, const PageContext& ctx, QWidget* parent) {
        return new ProbePage(key, ctx, &events, parent);
    };
}

// Records the text of a label each time it is painted.
class PaintRecorder : public QObject {
public:
    // Watches the label from the moment of construction. Both the label and the output list are
    // borrowed and have to outlive their use here.
    PaintRecorder(QLabel* label, QStringList* out) : m_label(label), m_out(out) { label->installEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override
    {
        // Reading the text at paint time, and not when it is set, shows what really reached the
        // screen: a text replaced before the next paint is not recorded.
        if (o == m_label && e->type() == QEvent::Paint)
            m_out->append(m_label->text());
        // Returning false lets the label go on and paint itself; true would swallow the event and
        // leave the label undrawn.
        return false;
    }

private:
    QLabel* m_label;
    QStringList* m_out;
};

} // namespace

// QtTest runs the private slots as tests. A slot ending in _data supplies the rows for the slot of
// the same name, which then runs once per row with its own window and database.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    // Set once, ahead of the first test, since the tests read messages from prompter::shown() and
    // no one is there to answer a box.
    void initTestCase() { prompter::set_non_interactive(true); }
    // Runs after each test and each data row, even when a check failed and left the test early.
    // Without it the Arabic test could leave its language, or a test its messages, to the next
    // one.
    void cleanup()
    {
        i18n::set_language(QStringLiteral("fr"));
        prompter::clear();
    }

    void entries_by_role_data();
    void entries_by_role();
    void pages_get_context();
    void refresh_on_every_show();
    void page_that_cannot_be_built_is_reported();
    void ordonnance_hand_over();
    void ordonnance_hand_over_without_receiver();
    void arabic_is_right_to_left();
    void logout_journals_and_flags();
    void close_is_not_logout();
    void top_bar();
    void settings_change_restyles();
    void local_copy_on_opening();
    void opens_when_backups_cannot_be_written();
    void damaged_database_is_reported_data();
    void damaged_database_is_reported();
    void closing_during_the_copy_leaves_nothing_partial();
    void waiting_for_another_workstation_is_shown();
};

// The window has 18 entries, of which a worker sees 13 and an admin 18. The third row spells the
// role "Admin" and expects 13, which fixes that the comparison is case-sensitive and that an
// unknown role gets the smaller set.
void TestMainWindow::entries_by_role_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<int>("entries");
    QTest::newRow("worker") << QStringLiteral("worker") << 13;
    QTest::newRow("admin") << QStringLiteral("admin") << 18;
    QTest::newRow("other role is not admin") << QStringLiteral("Admin") << 13;
}

void TestMainWindow::entries_by_role()
{
    QFETCH(QString, role);
    QFETCH(int, entries);
    TempHome home;
    auto db = testsupport::fresh_database(home);
    const QVariantMap user = add_user(*db, QStringLiteral("u1"), role, QStringLiteral("Samia Kaci"));
    PharmacieApp w(*db, user);
    // The list holds 18 buttons whatever the role. Entries are hidden, not removed, so an index
    // means the same page for each user.
    QCOMPARE(w.nav_buttons().size(), 18);
    QCOMPARE(visible_entries(w), entries);
    for (int i = 0; i < 18; ++i) {
        // The restricted entries sit at the end: for a worker, 0 to 12 have a page and 13 to 17
        // give null, so a page is not even built for an entry the role may not open.
        QCOMPARE(w.page(i) != nullptr, i < entries);
        QCOMPARE(w.nav_buttons().at(i)->text(), page_factory::label(page_factory::keys().at(i)));
    }
    // Moves off the opening page first. If the call for 15 is then ignored, the index stays at 1,
    // which cannot be confused with a window that never moved from 0.
    w.show_page(1);
    w.show_page(15); // hidden for workers: nothing happens
    QCOMPARE(w.current_page_idx(), entries == 18 ? 15 : 1);
}

void TestMainWindow::pages_get_context()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    QStringList events;
    QHash<QString, ProbePage*> pages;
    // The builder is kept by the window and called later, so what it captures by reference, the
    // list and the hash, is declared before the window.
    PharmacieApp w(*db, testsupport::admin_user(*db), [&](const QString& key, const PageContext& ctx, QWidget* parent) {
        auto* p = new ProbePage(key, ctx, &events, parent);
        pages.insert(key, p);
        return p;
    });
    for (int i = 0; i < 18; ++i) // each page is built when first wanted
        QVERIFY(w.page(i));
    // The hash is keyed by page key, so a key used twice would overwrite its entry and give fewer
    // than 18.
    QCOMPARE(pages.size(), 18);
    // The dashboard is built without the signed-in user, while the point of sale, checked below,
    // receives it.
    QVERIFY(pages.value(QStringLiteral("dashboard"))->ctx().user.isEmpty());
    for (auto* p : std::as_const(pages)) {
        QCOMPARE(p->ctx().db, db.get());
        QCOMPARE(p->ctx().settings, &w.settings()); // one shared settings object
    }
    QCOMPARE(pages.value(QStringLiteral("pos"))->ctx().user.value(QStringLiteral("username")).toString(),
             QStringLiteral("admin"));
}

void TestMainWindow::refresh_on_every_show()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    QStringList events;
    PharmacieApp w(*db, testsupport::admin_user(*db), [&](const QString& key, const PageContext& ctx, QWidget* parent) {
        return new ProbePage(key, ctx, &events, parent);
    });
    // The constructor itself opens the dashboard, and refreshes it exactly once; no other page has
    // been touched at this point.
    QCOMPARE(events, QStringList{QStringLiteral("dashboard:refresh")});
    QCOMPARE(w.current_page_idx(), 0);

    events.clear();
    QTest::mouseClick(w.nav_buttons().at(3), Qt::LeftButton);
    QTest::mouseClick(w.nav_buttons().at(3), Qt::LeftButton); // the visible page is refreshed again
    QTest::mouseClick(w.nav_buttons().at(16), Qt::LeftButton);
    QCOMPARE(events, (QStringList{QStringLiteral("caisse:refresh"), QStringLiteral("caisse:refresh"),
                                  QStringLiteral("users:refresh")}));
    QCOMPARE(w.current_page_idx(), 16);
    // Compares the style of each button, not just the chosen one, so a previous entry that kept
    // its highlight would be caught.
    for (int i = 0; i < 18; ++i)
        QCOMPARE(w.nav_buttons().at(i)->styleSheet(), sidebar_button_style(i == 16));
}

void TestMainWindow::page_that_cannot_be_built_is_reported()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    QStringList events;
    // Captured by reference, so the test can change the builder's behaviour after the window has
    // been constructed.
    bool locked = true;
    prompter::clear();
    PharmacieApp w(*db, testsupport::admin_user(*db), [&](const QString& key, const PageContext& ctx, QWidget* parent) {
        if (key == QLatin1String("caisse") && locked)
            throw DbError(QStringLiteral("La base de données est verrouillée."), 5, 5);
        return new ProbePage(key, ctx, &events, parent);
    });
    // Opening it says why and keeps the page shown; once the database is free it opens.
    QTest::mouseClick(w.nav_buttons().at(3), Qt::LeftButton);
    // The failed build leaves the dashboard current. The window has to catch the exception itself,
    // as Qt does not support exceptions that pass through its event handling.
    QCOMPARE(w.current_page_idx(), 0);
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().first().icon, QMessageBox::Critical);
    QVERIFY(prompter::shown().first().text.contains(QStringLiteral("verrouillée")));
    // The second click must call the builder again: a failure remembered as a built page would
    // keep the entry shut until the program restarts.
    locked = false;
    QTest::mouseClick(w.nav_buttons().at(3), Qt::LeftButton);
    QCOMPARE(w.current_page_idx(), 3);
    QCOMPARE(events.last(), QStringLiteral("caisse:refresh"));
}

void TestMainWindow::ordonnance_hand_over()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    QStringList events;
    ProbePage* ordonnances = nullptr;
    PharmacieApp w(*db, testsupport::admin_user(*db), [&](const QString& key, const PageContext& ctx, QWidget* parent) {
        auto* p = new ProbePage(key, ctx, &events, parent);
        if (key == QLatin1String("ordonnances"))
            ordonnances = p;
        return p;
    });
    // Opens the prescriptions page first, because pages are built on demand and the pointer stays
    // null until the builder has run for that key.
    w.show_page(4);
    // Drops the refreshes caused by opening the window and this page, leaving the list to the
    // hand-over alone.
    events.clear();
    ordonnances->request_ordonnance(7);
    // The point of sale is refreshed before it receives the prescription.
    QCOMPARE(events, (QStringList{QStringLiteral("pos:refresh"), QStringLiteral("pos:load 7")}));
    QCOMPARE(w.current_page_idx(), PharmacieApp::POS_INDEX);
}

void TestMainWindow::ordonnance_hand_over_without_receiver()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    PharmacieApp w(*db, testsupport::admin_user(*db)); // placeholder pages take no prescription
    // Calls the window directly with an id. Even if the page cannot take the prescription, the
    // window still has to move to the point of sale.
    w.load_ordonnance_in_pos(3);
    QCOMPARE(w.current_page_idx(), PharmacieApp::POS_INDEX);
}

void TestMainWindow::arabic_is_right_to_left()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    // The language is stored and loaded before the window exists, so the constructor is what lays
    // it out in Arabic.
    SettingsManager(*db).set(QStringLiteral("ui_language"), QStringLiteral("ar"));
    // The temporary manager lives until the end of this statement, which covers the call that uses
    // its raw pointer.
    i18n::init_from_settings(std::make_unique<SettingsManager>(*db).get());
    PharmacieApp w(*db, testsupport::admin_user(*db));
    QCOMPARE(w.layoutDirection(), Qt::RightToLeft);
    QCOMPARE(w.nav_buttons().at(2)->text(), QStringLiteral("نقطة البيع"));
    QCOMPARE(w.nav_buttons().at(7)->text(), QStringLiteral("مرفوضات شفاء"));
    QCOMPARE(w.nav_buttons().at(3)->text(), QStringLiteral("الصندوق")); // from an area file, beyond the fixed table
    QCOMPARE(w.logout_button()->text(), QStringLiteral("تسجيل الخروج"));
    // Entry 0 is the current one after opening, so its style carries the coloured marker. In a
    // right-to-left layout that marker belongs on the right edge.
    QVERIFY(w.nav_buttons().at(0)->styleSheet().contains(QStringLiteral("border-right: 4px solid #27ae60")));
    // Changing the language while the window is open must turn the layout round at once, without
    // building a new window.
    i18n::set_language(QStringLiteral("fr"));
    QCOMPARE(w.layoutDirection(), Qt::LeftToRight);
}

void TestMainWindow::logout_journals_and_flags()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    PharmacieApp w(*db, testsupport::admin_user(*db));
    QSignalSpy closed(&w, &PharmacieApp::closed);
    // The test never calls show(): the constructor is expected to show the window.
    QVERIFY(w.isVisible());
    QVERIFY(!w.logged_out());
    QTest::mouseClick(w.logout_button(), Qt::LeftButton);
    QVERIFY(w.logged_out());
    QVERIFY(!w.isVisible());
    QCOMPARE(closed.size(), 1);
    const auto rows =
        db->fetchall(QStringLiteral("SELECT user_id, details FROM activity_log WHERE action = 'DÉCONNEXION'"));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.at(0).value(1).toString(), QStringLiteral("Déconnexion de admin"));
    // Reads the admin row again to compare ids, so the journal entry is tied to the account and
    // not only to the name in its text.
    QCOMPARE(rows.at(0).value(0).toInt(), testsupport::admin_user(*db).value(QStringLiteral("id")).toInt());
}

// The counterpart of the logout test: closing emits closed too, but leaves the flag false and
// writes no logout entry. That flag is how a caller can tell the two apart.
void TestMainWindow::close_is_not_logout()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    PharmacieApp w(*db, testsupport::admin_user(*db));
    QSignalSpy closed(&w, &PharmacieApp::closed);
    QVERIFY(w.close());
    QCOMPARE(closed.size(), 1);
    QVERIFY(!w.logged_out());
    QCOMPARE(journal_count(*db, QStringLiteral("DÉCONNEXION")), 0);
}

void TestMainWindow::top_bar()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    // The name holds a tag and an ampersand on purpose. The label is expected to show them as
    // typed, so "<b>" must arrive as "&lt;b&gt;" and "&" as "&amp;".
    SettingsManager(*db).set(QStringLiteral("pharmacy_name"), QStringLiteral("Pharmacie <b>El Amel</b> & fils"));
    const QVariantMap user =
        add_user(*db, QStringLiteral("samia"), QStringLiteral("worker"), QStringLiteral("Samia Kaci"));
    PharmacieApp w(*db, user);
    QCOMPARE(w.windowTitle(), QStringLiteral("Apothix v") + config::APP_VERSION + QStringLiteral(" — Samia Kaci"));
    QVERIFY(w.minimumWidth() == 1200 && w.minimumHeight() == 750);
    QVERIFY(w.pharmacy_label()->text().contains(QStringLiteral("Pharmacie &lt;b&gt;El Amel&lt;/b&gt; &amp; fils")));
    QVERIFY(w.pharmacy_label()->text().contains(QStringLiteral("v") + config::APP_VERSION));
    QCOMPARE(w.user_label()->text(), QStringLiteral("👤 Samia Kaci (Employé)"));
    QCOMPARE(w.status_label()->text(), QString());
    QCOMPARE(w.help_button()->text(), QStringLiteral("💬 Aide"));
    QCOMPARE(w.help_button()->toolTip(),
             QStringLiteral("Demander assistance technique — réponse sous 1h à 24h selon sévérité.\n"
                            "Email + WhatsApp + accès distant via RustDesk."));
    QCOMPARE(w.logout_button()->text(), QStringLiteral("Déconnexion"));

    static const QRegularExpression clock(QStringLiteral("^📅 \\d{4}-\\d{2}-\\d{2}  🕐 \\d{2}:\\d{2}:\\d{2}$"));
    const QString first = w.clock_label()->text();
    QVERIFY2(clock.match(first).hasMatch(), qPrintable(first));
    // The calendar sign takes two UTF-16 units and the space after it one, so the date starts at
    // index 3 and fills the next 10, as in "2026-03-14".
    QCOMPARE(first.mid(3, 10), QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
    // Polls with the event loop running, which the clock needs to advance. The text shows seconds,
    // so 3000 ms leaves room for more than one tick.
    QTRY_VERIFY_WITH_TIMEOUT(w.clock_label()->text() != first, 3000); // it ticks
}

void TestMainWindow::settings_change_restyles()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    SettingsManager(*db).set(QStringLiteral("font_size"), QStringLiteral("16"));
    ProbePage* settings_page = nullptr;
    QStringList events;
    PharmacieApp w(*db, testsupport::admin_user(*db), [&](const QString& key, const PageContext& ctx, QWidget* parent) {
        auto* p = new ProbePage(key, ctx, &events, parent);
        if (key == QLatin1String("settings"))
            settings_page = p;
        return p;
    });
    QCOMPARE(w.styleSheet(), global_stylesheet(16));
    QVERIFY(w.page(17)); // built when first wanted
    // A child of the page with no style of its own, so its font size can only come from the
    // window's style sheet.
    auto* plain = new QLabel(QStringLiteral("Total"), settings_page); // a label without a size of its own
    // The page is shown so that Qt has applied the style sheet to the new label before its font is
    // read.
    w.show_page(17);
    QCOMPARE(plain->font().pixelSize(), 16);
    // The value is stored first and announced second, as the window reads the size when it handles
    // the signal.
    w.settings().set(QStringLiteral("font_size"), QStringLiteral("18"));
    settings_page->announce_settings();
    QCOMPARE(w.styleSheet(), global_stylesheet(18));
    QCOMPARE(plain->font().pixelSize(), 18);
    QCOMPARE(w.nav_buttons().at(0)->font().pixelSize(), 15); // the sidebar keeps its own size
    // A size that is not a number falls back to 14, where keeping the previous 18 would also have
    // been conceivable.
    w.settings().set(QStringLiteral("font_size"), QStringLiteral("grand"));
    w.apply_style();
    QCOMPARE(w.styleSheet(), global_stylesheet(14));
}

void TestMainWindow::local_copy_on_opening()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Meziane')"));
    using Status = backup::CopyResult::Status;
    // One full session: open, wait for the copy, compare its outcome, log out. A failed check in
    // here leaves only the lambda, yet QtTest still counts the test as failed.
    auto open_window = [&](int expected) {
        auto w = std::make_unique<PharmacieApp>(*db, testsupport::admin_user(*db), probe_builder());
        // The spy can be attached only once the window exists, so this relies on the signal
        // arriving while wait() runs the event loop.
        QSignalSpy done(w.get(), &PharmacieApp::local_copy_finished);
        // The window is there before the copy ends: the copy runs on its own thread.
        QVERIFY(w->isVisible());
        QVERIFY(done.wait(20000));
        QCOMPARE(done.first().first().toInt(), expected);
        // The job must already be released when its result is announced, so a listener does not
        // find a finished job still in place.
        QVERIFY(!w->local_copy_job());
        w->logout();
    };
    open_window(int(Status::Made));
    auto copies = [] {
        return QDir(config::backup_dir()).entryList({QStringLiteral("pharma_backup_*.db")}, QDir::Files, QDir::Name);
    };
    QCOMPARE(copies().size(), 1);
    {
        // Opened read-only in a block of its own, so this handle on the copy is closed before the
        // next window looks at the folder.
        Database copy(QDir(config::backup_dir()).filePath(copies().first()), Database::Mode::ReadOnly);
        QCOMPARE(copy.scalar(QStringLiteral("SELECT COUNT(*) FROM clients WHERE nom = 'Meziane'")).toInt(), 1);
    }
    // Signing in again (which journals the sign-in and the logout) copies nothing new.
    open_window(int(Status::Unchanged));
    QCOMPARE(copies().size(), 1);
    // Waiting 1100 ms guarantees a new second, hence a new file name; otherwise the second copy
    // could not be told from the first by counting.
    QTest::qWait(1100); // copies are named to the second
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Ould Ali')"));
    open_window(int(Status::Made));
    QCOMPARE(copies().size(), 2);
}

void TestMainWindow::opens_when_backups_cannot_be_written()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    // A plain file where the backups folder should be: no copy can be made there.
    const QString dir = home.path() + QStringLiteral("/backups");
    // The folder has to go first, since a file cannot be opened for writing under the name of an
    // existing directory.
    QVERIFY(QDir(dir).removeRecursively());
    QFile blocker(dir);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    PharmacieApp w(*db, testsupport::admin_user(*db));
    QSignalSpy done(&w, &PharmacieApp::local_copy_finished);
    QVERIFY(w.isVisible());
    QVERIFY(w.page(0));
    QVERIFY(done.wait(20000));
    // A copy that could not be made is signalled as -1 and named in the top bar, while the window
    // and its first page stay usable.
    QCOMPARE(done.first().first().toInt(), -1);
    QCOMPARE(w.status_label()->text(), QStringLiteral("⚠ Copie locale impossible"));
    QVERIFY(QFileInfo(dir).isFile());
}

// The box column says whether a critical message is expected. Both roles get the status text and
// the journal entry; only the admin row expects the box.
void TestMainWindow::damaged_database_is_reported_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<bool>("box");
    QTest::newRow("administrator is told at once") << QStringLiteral("admin") << true;
    QTest::newRow("cashier sees it in the top bar") << QStringLiteral("worker") << false;
}

void TestMainWindow::damaged_database_is_reported()
{
    QFETCH(QString, role);
    QFETCH(bool, box);
    TempHome home;
    auto db = testsupport::fresh_database(home);
    const QVariantMap user = role == QLatin1String("admin")
                                 ? testsupport::admin_user(*db)
                                 : add_user(*db, QStringLiteral("caisse"), role, QStringLiteral("Lynda B."));
    // Made while the database is still sound, so there is one good copy that the rejected one must
    // neither replace nor remove.
    const QString good = backup::create_backup(db->db_path());
    testsupport::damage_clients_table(*db);
    PharmacieApp w(*db, user, probe_builder());
    QSignalSpy done(&w, &PharmacieApp::local_copy_finished);
    QVERIFY(done.wait(20000));
    QCOMPARE(done.first().first().toInt(), int(backup::CopyResult::Status::Rejected));
    QVERIFY2(w.status_label()->text().contains(QStringLiteral("endommagée")), qPrintable(w.status_label()->text()));
    QCOMPARE(journal_count(*db, QStringLiteral("BASE_ENDOMMAGEE")), 1);
    bool shown = false;
    // Looks for the message by icon and title among those shown, so an unrelated message would not
    // change the result.
    for (const auto& m : prompter::shown())
        shown = shown || (m.icon == QMessageBox::Critical && m.title == QStringLiteral("Base de données endommagée"));
    QCOMPARE(shown, box);
    // The good copy stays; the damaged one is apart.
    QVERIFY(QFileInfo::exists(good));
    QCOMPARE(QDir(config::backup_dir()).entryList({QStringLiteral("*.db")}, QDir::Files).size(), 1);
    QCOMPARE(QDir(backup::quarantine_dir()).entryList(QDir::Files).size(), 1);
}

void TestMainWindow::closing_during_the_copy_leaves_nothing_partial()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    {
        PharmacieApp w(*db, testsupport::admin_user(*db), probe_builder());
        // Runs the event loop until the copy has started, because closing before that would not
        // test an interruption.
        QTRY_VERIFY(w.local_copy_job());
        w.close();
        // Checked straight after close() with no event loop in between, so close() itself must
        // have ended the job before returning.
        QVERIFY(!w.local_copy_job());
    }
    QVERIFY(QDir(config::backup_dir()).entryList({QStringLiteral("*.part")}, QDir::Files).isEmpty());
}

void TestMainWindow::waiting_for_another_workstation_is_shown()
{
    TempHome home;
    auto db = testsupport::fresh_database(home);
    PharmacieApp w(*db, testsupport::admin_user(*db), probe_builder());
    QSignalSpy done(&w, &PharmacieApp::local_copy_finished);
    // Lets the opening copy finish first, so that its status text and its use of the database do
    // not mix with the wait under test.
    QVERIFY(done.wait(20000));
    // Every text the top bar painted while the write waited.
    QStringList painted;
    PaintRecorder recorder(w.status_label(), &painted);
    sqlite3* other = database::open_connection(db->db_path());
    // BEGIN IMMEDIATE takes SQLite's write lock at once without changing a row, just as a second
    // workstation in the middle of a write would hold it.
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The lock is released from a second thread because the insert below blocks this one. The main
    // thread leaves this connection alone until join() returns.
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    db->execute(QStringLiteral("INSERT INTO clients (nom) VALUES ('Attente')"));
    release.join();
    sqlite3_close(other);
    QVERIFY2(painted.contains(QStringLiteral("En attente d'un autre poste…")), qPrintable(painted.join(QLatin1Char('|'))));
    // The notice goes away once the write succeeds, and the count below shows that waiting neither
    // lost the row nor inserted it twice.
    QCOMPARE(w.status_label()->text(), QString());
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM clients WHERE nom = 'Attente'")).toInt(), 1);
}

// Supplies main() with a Qt application. The moc include after it is needed because the class with
// Q_OBJECT is defined in a .cpp file.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
