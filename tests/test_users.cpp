// Accounts: the last-administrator rule, validation, passwords, role checks where actions run,
// and the users page through the prompter seam.
#include "core/auth.h"
#include "core/i18n.h"
#include "database/database.h"
#include "services/roles.h"
#include "services/users.h"
#include "support/fixture.h"
#include "ui/pages/interactions.h"
#include "ui/pages/promotions.h"
#include "ui/pages/users.h"
#include "ui/main_window.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"
#include "ui/pages/admin_common.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QLabel>
#include <QScopeGuard>
#include <QTableView>
#include <QTimer>
#include <QtTest>

using namespace testsupport;

namespace {

// Writes the row with plain SQL, so the checks in users::create_user do not run and any role text
// can be stored. Accounts made here get the hash from admin_hash(), which is why admin_password()
// signs them in, and a full name built from the user name: "samia" becomes "samia Nom".
qint64 insert_user(Database& db, const QString& name, const QString& role, bool active = true)
{
    return db.execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name, role, active) "
                                     "VALUES (?, ?, ?, ?, ?)"),
                      {name, admin_hash(), QString(name + QStringLiteral(" Nom")), role, active ? 1 : 0})
        .lastrowid;
}

// Turns the users table into one string, one line per account in id order, so two snapshots
// compare with a single QCOMPARE. The password hash is part of it, so a rewritten password shows
// up as a change too.
QString state(Database& db)
{
    QStringList out;
    for (const Row& r : db.fetchall(QStringLiteral("SELECT id, username, full_name, role, active, password_hash FROM "
                                                   "users ORDER BY id")))
        out << r.values().first().toString() + u'|' + r[1].toString() + u'|' + r[2].toString() + u'|' +
                   r[3].toString() + u'|' + r[4].toString() + u'|' + r[5].toString();
    return out.join(u'\n');
}

// Counts journal entries. Tests take this number before and after a call to tell a logged action
// from one that left no trace.
qint64 journal_rows(Database& db)
{
    return db.scalar(QStringLiteral("SELECT COUNT(*) FROM activity_log")).toLongLong();
}

} // namespace

// Each test builds its own TempHome and database, so accounts do not carry over between tests or
// data rows. What does outlive a test is process-wide: the prompter's list of messages, reset in
// init(), and the interface language, restored by the test that changes it.
class TestUsers : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs init() before each test function and each data row, so prompter::shown() starts
    // empty and checks on its size or last entry see messages from the current row.
    void init() { prompter::clear(); prompter::set_non_interactive(true); }

    void last_admin_rule_data();
    void last_admin_rule();
    void bad_input_is_refused_data();
    void bad_input_is_refused();
    void passwords_are_trimmed_hashed_and_kept();
    void own_password_needs_the_current_one();
    void deactivated_user_cannot_sign_in();
    void worker_is_refused_where_actions_run();
    void page_adds_toggles_and_warns_without_selection();
    void roles_shown_by_name_data();
    void roles_shown_by_name();
};

// The account from fresh_database() is the target of every action except "deactivate-worker". The
// "others" column decides which second account exists, and so whether an active administrator
// would remain after the action.
void TestUsers::last_admin_rule_data()
{
    QTest::addColumn<QString>("others");  // "", "admin", "inactive-admin", "worker"
    QTest::addColumn<QString>("action");  // deactivate, demote, rename, deactivate-worker
    QTest::addColumn<bool>("allowed");
    QTest::newRow("deactivate the only administrator") << "worker" << "deactivate" << false;
    QTest::newRow("demote the only administrator") << "worker" << "demote" << false;
    // Two accounts have the admin role here but one of them is inactive. Counting by role alone
    // would give 2 and let the demotion through; counting active administrators gives 1 and
    // refuses it.
    QTest::newRow("demote when the other administrator is inactive") << "inactive-admin" << "demote" << false;
    // An edit that leaves the role at admin must pass even with a single account, so the rule may
    // react to the loss of an administrator but not to an edit as such.
    QTest::newRow("rename the only administrator") << "" << "rename" << true;
    QTest::newRow("deactivate with another active administrator") << "admin" << "deactivate" << true;
    QTest::newRow("demote with another active administrator") << "admin" << "demote" << true;
    QTest::newRow("deactivate a worker") << "worker" << "deactivate-worker" << true;
}

// Runs one action, notes whether it was refused, then checks the side effects that go with that
// outcome: nothing changed after a refusal, one more journal row after a success.
void TestUsers::last_admin_rule()
{
    QFETCH(QString, others);
    QFETCH(QString, action);
    QFETCH(bool, allowed);
    TempHome home;
    auto db = fresh_database(home);
    const qint64 admin = admin_user(*db).value(QStringLiteral("id")).toLongLong();
    // Stays 0 when no second account is created. The one branch that passes it on is
    // "deactivate-worker", whose data row inserts a worker first.
    qint64 other = 0;
    if (others == QLatin1String("admin"))
        other = insert_user(*db, QStringLiteral("second"), QStringLiteral("admin"));
    else if (others == QLatin1String("inactive-admin"))
        other = insert_user(*db, QStringLiteral("second"), QStringLiteral("admin"), false);
    else if (others == QLatin1String("worker"))
        other = insert_user(*db, QStringLiteral("caissier"), QStringLiteral("worker"));
    // Both snapshots are taken after the second account is inserted; taken earlier, the setup
    // itself would count as a change.
    const QString before = state(*db);
    const qint64 journal_before = journal_rows(*db);

    bool refused = false;
    try {
        // The administrator is both the acting user and the target, except when the worker is
        // deactivated. In the update_user calls the last field, the password, is left empty, so
        // these edits concern the name and the role.
        if (action == QLatin1String("deactivate"))
            users::toggle_active(*db, admin, admin);
        else if (action == QLatin1String("deactivate-worker"))
            users::toggle_active(*db, admin, other);
        else if (action == QLatin1String("demote"))
            users::update_user(*db, admin, admin, {QStringLiteral("admin"), QStringLiteral("Chef"), QStringLiteral("worker"), {}});
        else if (action == QLatin1String("rename"))
            users::update_user(*db, admin, admin, {QStringLiteral("patron"), QStringLiteral("Le Patron"), QStringLiteral("admin"), {}});
    } catch (const users::UserError& e) {
        // UserError is the one type caught, so an access error or a database error is not mistaken
        // for a refusal by the rule. The message check then separates this rule from the other
        // reasons for a UserError.
        refused = true;
        QVERIFY2(e.message().contains(QStringLiteral("dernier administrateur actif")), qPrintable(e.message()));
    }
    // For example, demoting the only administrator has allowed = false, so refused must be true
    // and !refused gives false.
    QCOMPARE(!refused, allowed);
    if (refused) {
        QCOMPARE(state(*db), before);
        QCOMPARE(journal_rows(*db), journal_before);
    } else {
        // Exactly one entry: a success that logs nothing fails here, and so does one that logs
        // twice.
        QCOMPARE(journal_rows(*db), journal_before + 1);
    }
    // Whatever happened, somebody can still administer the pharmacy.
    QVERIFY(db->scalar(QStringLiteral("SELECT COUNT(*) FROM users WHERE role = 'admin' AND active = 1")).toInt() >= 1);
}

// Each row breaks one rule and keeps the other fields acceptable, so the fragment in "message"
// shows which check answered.
void TestUsers::bad_input_is_refused_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("full_name");
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");
    QTest::newRow("blank user name") << "   " << "Amine" << "worker" << "secret1" << "obligatoires";
    QTest::newRow("blank full name") << "amine" << "  " << "worker" << "secret1" << "obligatoires";
    QTest::newRow("1000-character name") << QString(1000, u'a') << "Amine" << "worker" << "secret1" << "64 caractères";
    // The line break sits inside the name, so trimming the ends cannot remove it and the value has
    // to be refused.
    QTest::newRow("line break in name") << "ami\nne" << "Amine" << "worker" << "secret1" << "retour à la ligne";
    QTest::newRow("unknown role") << "amine" << "Amine" << "root" << "secret1" << "Rôle inconnu";
    // Three spaces are trimmed to nothing, so this counts as a missing password and not as a short
    // one.
    QTest::newRow("no password") << "amine" << "Amine" << "worker" << "   " << "obligatoire";
    QTest::newRow("short password") << "amine" << "Amine" << "worker" << "abc" << "trop court";
    // The limit is in bytes, not characters: "é" takes two bytes in UTF-8, so 40 of them make 80
    // bytes, over 72, although the text is just 40 characters long.
    QTest::newRow("password over 72 bytes") << "amine" << "Amine" << "worker" << QString(40, u'é') << "trop long";
    QTest::newRow("name already taken") << "admin" << "Autre" << "worker" << "secret1" << "déjà utilisé";
}

void TestUsers::bad_input_is_refused()
{
    QFETCH(QString, username);
    QFETCH(QString, full_name);
    QFETCH(QString, role);
    QFETCH(QString, password);
    QFETCH(QString, message);
    TempHome home;
    auto db = fresh_database(home);
    const qint64 admin = admin_user(*db).value(QStringLiteral("id")).toLongLong();
    const QString before = state(*db);
    try {
        // QFAIL is reached when create_user() returns normally, so an accepted bad value fails the
        // row instead of slipping past the catch block.
        users::create_user(*db, admin, {username, full_name, role, password});
        QFAIL("accepted");
    } catch (const users::UserError& e) {
        QVERIFY2(e.message().contains(message), qPrintable(e.message()));
    }
    // A refused creation must leave no account behind and no journal entry. The journal is
    // compared with 0 directly because nothing has been logged yet in the fresh database.
    QCOMPARE(state(*db), before);
    QCOMPARE(journal_rows(*db), 0);
}

// Follows one account from creation through two edits, checking the stored hash after each step
// and the journal at the end.
void TestUsers::passwords_are_trimmed_hashed_and_kept()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 admin = admin_user(*db).value(QStringLiteral("id")).toLongLong();
    // The three texts carry spaces on both sides. The checks below expect them stripped before
    // storing, and "  secret12  " stripped before hashing, so that typing "secret12" signs in.
    const qint64 id = users::create_user(*db, admin, {QStringLiteral(" amine "), QStringLiteral(" Amine B. "),
                                                      QStringLiteral("worker"), QStringLiteral("  secret12  ")});
    const auto row = db->fetchone(QStringLiteral("SELECT username, full_name, password_hash FROM users WHERE id = ?"), {id});
    QCOMPARE((*row)[0].toString(), QStringLiteral("amine"));
    QCOMPARE((*row)[1].toString(), QStringLiteral("Amine B."));
    const QString hash = (*row)[2].toString();
    // The prefix of a bcrypt hash names its variant and its cost: here 2b with cost 12. A
    // plain-text password or a lower cost fails this line.
    QVERIFY(hash.startsWith(QStringLiteral("$2b$12$")));
    QVERIFY(auth::verify_password(QStringLiteral("secret12"), hash));
    QVERIFY(auth::authenticate(*db, QStringLiteral("amine"), QStringLiteral("secret12")));

    // An empty password field keeps the stored hash; a typed one replaces it.
    users::update_user(*db, admin, id, {QStringLiteral("amine"), QStringLiteral("Amine B."), QStringLiteral("worker"), {}});
    // bcrypt salts its hashes, so hashing the same password again would give another string. An
    // identical string therefore shows the stored value was left alone, not just that the old
    // password still works.
    QCOMPARE(db->scalar(QStringLiteral("SELECT password_hash FROM users WHERE id = ?"), {id}).toString(), hash);
    users::update_user(*db, admin, id, {QStringLiteral("amine"), QStringLiteral("Amine B."), QStringLiteral("worker"),
                                        QStringLiteral("autre-mdp")});
    QVERIFY(auth::authenticate(*db, QStringLiteral("amine"), QStringLiteral("autre-mdp")));

    // The journal names accounts, never passwords.
    QCOMPARE(journal(*db, QStringLiteral("ADD_USER")), QStringLiteral("Utilisateur créé: amine"));
    // Both edits are logged, the one that kept the password and the one that replaced it. The
    // helper returns the entries joined with a semicolon.
    QCOMPARE(journal(*db, QStringLiteral("MOD_USER")),
             QStringLiteral("Utilisateur modifié: amine;Utilisateur modifié: amine"));
    // Joins the details of all journal rows into one string, so one search per password covers
    // every action logged in this test.
    const QString all = db->fetchall(QStringLiteral("SELECT group_concat(details, '|') FROM activity_log")).first()[0].toString();
    QVERIFY(!all.contains(QStringLiteral("secret12")) && !all.contains(QStringLiteral("autre-mdp")));
}

// The worker's password goes from the initial one to "nouveau1" and then to "encore2". Each step
// signs in with the expected value, so the order of the calls matters.
void TestUsers::own_password_needs_the_current_one()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 admin = admin_user(*db).value(QStringLiteral("id")).toLongLong();
    const qint64 worker = insert_user(*db, QStringLiteral("caissier"), QStringLiteral("worker"));

    // Another user's password: an administrator needs no current password.
    users::change_password(*db, admin, worker, QStringLiteral("nouveau1"));
    QVERIFY(auth::authenticate(*db, QStringLiteral("caissier"), QStringLiteral("nouveau1")));
    // The entry identifies the account by its id, not by its user name.
    QCOMPARE(journal(*db, QStringLiteral("CHG_PWD")), QStringLiteral("Mot de passe changé pour user #%1").arg(worker));

    // One's own: the current password must be given and right.
    QVERIFY_THROWS_EXCEPTION(users::UserError, users::change_password(*db, worker, worker, QStringLiteral("encore2"),
                                                                      QStringLiteral("faux")));
    // After the wrong current password, "nouveau1" must still work: a refused change leaves the
    // stored hash as it was.
    QVERIFY(auth::authenticate(*db, QStringLiteral("caissier"), QStringLiteral("nouveau1")));
    // The new password comes first and the current one last. Swapping them would offer "encore2"
    // as the current password and be refused.
    users::change_password(*db, worker, worker, QStringLiteral("encore2"), QStringLiteral("nouveau1"));
    QVERIFY(auth::authenticate(*db, QStringLiteral("caissier"), QStringLiteral("encore2")));
    // A worker cannot change somebody else's.
    QVERIFY_THROWS_EXCEPTION(roles::AccessDeniedError, users::change_password(*db, worker, admin, QStringLiteral("pirate1")));
    // The administrator's password still signs in, so the denied call was stopped before it wrote
    // anything.
    QVERIFY(auth::authenticate(*db, QStringLiteral("admin"), admin_password()));
}

void TestUsers::deactivated_user_cannot_sign_in()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 admin = admin_user(*db).value(QStringLiteral("id")).toLongLong();
    const qint64 worker = insert_user(*db, QStringLiteral("caissier"), QStringLiteral("worker"));
    // Signing in works before the deactivation, so the failure two lines below comes from the
    // inactive account and not from a wrong password.
    QVERIFY(auth::authenticate(*db, QStringLiteral("caissier"), admin_password()));
    // toggle_active() returns the new state: false once the account is off, true once it is on
    // again. The second call also shows that the password survives a deactivation.
    QCOMPARE(users::toggle_active(*db, admin, worker), false);
    QVERIFY(!auth::authenticate(*db, QStringLiteral("caissier"), admin_password()));
    QCOMPARE(users::toggle_active(*db, admin, worker), true);
    QVERIFY(auth::authenticate(*db, QStringLiteral("caissier"), admin_password()));
    QCOMPARE(journal(*db, QStringLiteral("TOGGLE_USER")),
             QStringLiteral("Utilisateur caissier désactivé;Utilisateur caissier activé"));
}

// Calls the services directly, without any page in between, so a refusal has to come from the
// service itself and not from a hidden or disabled button.
void TestUsers::worker_is_refused_where_actions_run()
{
    TempHome home;
    auto db = fresh_database(home);
    const qint64 admin = admin_user(*db).value(QStringLiteral("id")).toLongLong();
    const qint64 worker = insert_user(*db, QStringLiteral("caissier"), QStringLiteral("worker"));
    // This account has the admin role but is inactive. It must be refused like the worker, so the
    // check has to look at the active flag as well as the role.
    const qint64 former = insert_user(*db, QStringLiteral("ancien"), QStringLiteral("admin"), false);
    const qint64 med = db->execute(QStringLiteral("INSERT INTO medicaments (nom, prix_vente, date_expiration) VALUES ('Doliprane', 200, '2030-01-01')")).lastrowid;
    const qint64 med2 = db->execute(QStringLiteral("INSERT INTO medicaments (nom, prix_vente, date_expiration) VALUES ('Aspirine', 90, '2030-01-01')")).lastrowid;
    qint64 promo = 0;
    // The administrator creates a real promotion first. With a valid id, the refusals of toggle
    // and remove below come from the caller's rights and not from a promotion that does not exist.
    try {
        promo = promo_admin::save(*db, admin, QVariant(), {med, QStringLiteral("percent"), 10, {}, {}, true, {}});
    } catch (const AppError& e) {
        QFAIL(qPrintable(e.message()));
    }
    // Taken after the setup, so whatever the administrator's own save wrote is already part of the
    // baseline.
    const QString users_before = state(*db);
    const qint64 journal_before = journal_rows(*db);

    // Each administrator-only action, called by a worker and by a deactivated administrator.
    for (const qint64 actor : {worker, former}) {
        QVERIFY_THROWS_EXCEPTION(roles::AccessDeniedError,
                                 users::create_user(*db, actor, {QStringLiteral("x"), QStringLiteral("X"),
                                                                 QStringLiteral("admin"), QStringLiteral("secret1")}));
        // The caller tries to give its own account the admin role. For the former administrator
        // the name "caissier" belongs to the worker, yet an access error is expected, so rights
        // have to be checked before the name.
        QVERIFY_THROWS_EXCEPTION(roles::AccessDeniedError,
                                 users::update_user(*db, actor, actor, {QStringLiteral("caissier"), QStringLiteral("C"),
                                                                        QStringLiteral("admin"), {}}));
        // The target is the last active administrator, which alone would be a reason to refuse.
        // AccessDeniedError is still the expected answer, so the caller's rights come first here
        // too.
        QVERIFY_THROWS_EXCEPTION(roles::AccessDeniedError, users::toggle_active(*db, actor, admin));
        QVERIFY_THROWS_EXCEPTION(roles::AccessDeniedError,
                                 promo_admin::save(*db, actor, QVariant(), {med, QStringLiteral("percent"), 50, {}, {}, true, {}}));
        QVERIFY_THROWS_EXCEPTION(roles::AccessDeniedError, promo_admin::toggle(*db, actor, promo));
        QVERIFY_THROWS_EXCEPTION(roles::AccessDeniedError, promo_admin::remove(*db, actor, promo));
        QVERIFY_THROWS_EXCEPTION(roles::AccessDeniedError,
                                 interaction_admin::save(*db, actor, QVariant(), med, med2, QStringLiteral("Mineure"),
                                                         QStringLiteral("x")));
    }
    // Seven actions by two callers make 14 refused calls. None may have touched an account or the
    // journal, and the single promotion left is the one the administrator saved.
    QCOMPARE(state(*db), users_before);
    QCOMPARE(journal_rows(*db), journal_before);
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM promotions")).toInt(), 1);
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM interactions")).toInt(), 0);
}

void TestUsers::page_adds_toggles_and_warns_without_selection()
{
    TempHome home;
    auto db = fresh_database(home);
    const QVariantMap admin = admin_user(*db);
    PageContext ctx{db.get(), nullptr, admin};
    UsersPage page(ctx);
    page.resize(1366, 700);
    page.show();
    page.load_data();
    // Attached after the first load, it watches the model during the changes below and reports a
    // broken signal or index as a test failure.
    QAbstractItemModelTester tester(page.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(page.model()->rowCount(), 1);

    // No selection: a warning, nothing else.
    page.edit_button()->click();
    QCOMPARE(prompter::shown().size(), 1);
    QCOMPARE(prompter::shown().first().text, QStringLiteral("Sélectionnez un utilisateur."));
    prompter::clear();

    // A duplicate name keeps the dialog open with what was typed; a new name saves.
    bool saw_duplicate = false;
    // The click on the add button blocks in the dialog's own event loop until the dialog closes.
    // The callback must be queued before it, so that it runs inside that loop and can fill in the
    // form.
    QTimer::singleShot(0, &page, [&] {
        auto* dlg = qobject_cast<UserDialog*>(QApplication::activeModalWidget());
        QVERIFY(dlg);
        dlg->username_field()->setText(QStringLiteral("admin"));
        dlg->full_name_field()->setText(QStringLiteral("Karima Benali"));
        // Looks the role up by its stored code and not by its label, so the choice does not depend
        // on the interface language.
        dlg->role_box()->setCurrentIndex(dlg->role_box()->findData(QStringLiteral("worker")));
        dlg->password_field()->setText(QStringLiteral("comptoir1"));
        dlg->save_button()->click();
        // Kept in a variable because it describes a moment while the dialog is open; once the
        // click returns, the dialog has closed and this can no longer be seen.
        saw_duplicate = dlg->isVisible() && !prompter::shown().isEmpty() &&
                        prompter::shown().last().text.contains(QStringLiteral("déjà utilisé"));
        // Only the user name is typed again. The row checked below has the worker role, so the
        // other fields must have kept their content after the refusal.
        dlg->username_field()->setText(QStringLiteral("karima"));
        dlg->save_button()->click();
    });
    page.add_button()->click();
    QVERIFY(saw_duplicate);
    QCOMPARE(page.model()->rowCount(), 2);
    QCOMPARE(page.model()->row_at(1).value(QStringLiteral("username")).toString(), QStringLiteral("karima"));
    QCOMPARE(page.model()->data(page.model()->index(1, 4)).toString(), QStringLiteral("✅ Oui"));
    QCOMPARE(page.model()->row_at(1).value(QStringLiteral("role")).toString(), QStringLiteral("worker"));

    page.table()->selectRow(1);
    page.toggle_button()->click();
    QCOMPARE(page.model()->data(page.model()->index(1, 4)).toString(), QStringLiteral("❌ Non"));
    QCOMPARE(page.model()->data(page.model()->index(1, 4), Qt::ForegroundRole).value<QColor>(),
             QColor(config::color(QStringLiteral("danger"))));

    // The signed-in administrator is the last one: the page says so and changes nothing.
    prompter::clear();
    // Row 0 is the administrator and the second account is a worker, so no other active
    // administrator exists and the toggle must be refused.
    page.table()->selectRow(0);
    page.toggle_button()->click();
    QCOMPARE(page.model()->data(page.model()->index(0, 4)).toString(), QStringLiteral("✅ Oui"));
    QVERIFY(!prompter::shown().isEmpty() && prompter::shown().last().text.contains(QStringLiteral("dernier administrateur")));
}


void TestUsers::roles_shown_by_name_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("shown");
    QTest::newRow("administrator") << "fr" << "admin" << QStringLiteral("Administrateur");
    QTest::newRow("worker") << "fr" << "worker" << QStringLiteral("Employé");
    QTest::newRow("administrator, Arabic") << "ar" << "admin" << QStringLiteral("المدير");
    QTest::newRow("worker, Arabic") << "ar" << "worker" << QStringLiteral("موظف");
    // Role codes are case-sensitive: "Admin" is not "admin", so no translation applies and the
    // stored text is shown as it is.
    QTest::newRow("unknown code, as stored") << "fr" << "Admin" << QStringLiteral("Admin");
}

// The top bar, the users table and the account dialog name the role; the code stays stored.
void TestUsers::roles_shown_by_name()
{
    QFETCH(QString, language);
    QFETCH(QString, code);
    QFETCH(QString, shown);
    TempHome home;
    auto db = fresh_database(home);
    // Stored by direct SQL because users::create_user refuses an unknown role, and one of the rows
    // needs "Admin" in the table.
    const qint64 id = insert_user(*db, QStringLiteral("samia"), code);
    i18n::set_language(language);
    // The language is global. The guard restores French on each way out, including the early
    // return below and a failed check, so later rows and tests do not inherit Arabic.
    const auto french = qScopeGuard([] { i18n::set_language(QStringLiteral("fr")); });

    const QVariantMap user = db->fetchone(QStringLiteral("SELECT * FROM users WHERE id = ?"), {id})->toMap();
    PharmacieApp w(*db, user);
    QCOMPARE(w.user_label()->text(), QStringLiteral("👤 samia Nom (") + shown + u')');

    UsersPage page(PageContext{db.get(), nullptr, admin_user(*db)});
    page.load_data();
    QCOMPARE(page.model()->rowCount(), 2);
    QCOMPARE(page.model()->data(page.model()->index(1, 3)).toString(), shown);

    UserDialog dialog(*db, 1, id);
    const QString stored_before = state(*db);
    if (code == QLatin1String("Admin")) {
        // No entry matches "Admin", so the box rests on its first choice. The row stops here
        // because that entry reads "Administrateur" and the comparison with the shown text below
        // would not hold.
        QCOMPARE(dialog.role_box()->currentData().toString(), QStringLiteral("admin")); // the first choice
        return;
    }
    QCOMPARE(dialog.role_box()->currentText(), shown);
    QCOMPARE(dialog.role_box()->count(), 2);
    dialog.save_button()->click();
    // value(0) gives a default entry when the list is empty, whereas first() needs at least one
    // element; the text is there to explain a failure.
    QVERIFY2(prompter::shown().isEmpty(), qPrintable(prompter::shown().value(0).text));
    // Saving an untouched dialog must write the code back and not the label: with Arabic on screen
    // the column still holds "worker". The snapshot also shows that the empty password field kept
    // the hash.
    QCOMPARE(db->scalar(QStringLiteral("SELECT role FROM users WHERE id = ?"), {id}).toString(), code);
    QCOMPARE(state(*db), stored_before);
}

// Supplies main() with the QApplication that the widgets need. The .moc include below belongs to
// it, because a Q_OBJECT class defined in a .cpp needs its generated code in the same file.
QTEST_MAIN(TestUsers)
#include "test_users.moc"
