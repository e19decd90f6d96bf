/*
 * Checks four things, each on a new database under a temporary home: stored secrets do not show in
 * the raw bytes of files and copies, data files grant nothing to group or others, search texts are
 * matched as text, and administrative calls made with a worker's id are refused. The search and
 * refusal tests are table-driven: a _data function supplies the rows and its test runs once for
 * each, with its own home. Tests that look at many files or searches gather their findings in a
 * list and assert at the end that it is empty, so one run reports them together. The memory limit
 * set at the start applies to the whole process.
 */
#include "config.h"
#include "core/auth.h"
#include "core/backup.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/activity.h"
#include "services/clients.h"
#include "services/dettes.h"
#include "services/factures.h"
#include "services/ordonnances.h"
#include "services/retours.h"
#include "services/sales.h"
#include "services/ventes_instance.h"
#include "services/chifa_export.h"
#include "services/e_facture.h"
#include "services/hq_link.h"
#include "services/printer.h"
#include "services/interactions.h"
#include "services/cloud_backup.h"
#include "services/product_search.h"
#include "services/stock.h"
#include "services/users.h"
#include "support/crash_checks.h"
#include "support/fixture.h"
#include "support/pos_fixture.h"
#include "ui/app.h"
#include "ui/pages/interactions.h"
#include "ui/pages/promotions.h"
#include "ui/pages/settings_page.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QtTest>
#include <functional>
#include <sys/stat.h>

#include "support/sanitizers.h"

#if defined(Q_OS_LINUX) && !defined(APOTHIX_UNDER_SANITIZER)
#include <sys/resource.h>
// Left undefined under a sanitizer because RLIMIT_AS counts reserved addresses, not memory in use,
// and AddressSanitizer alone reserves terabytes of them for its shadow memory.
#define APOTHIX_BOUND_ADDRESS_SPACE 1
#endif

using namespace testsupport;

// What an outsider with the files, or a worker at the counter, must not get.
class TestSecurity : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void noSecretInFilesOrCopies();
    void dataFilesAreOwnerOnly();
    void hostileSearchTexts_data();
    void hostileSearchTexts();
    void injectedTextsFindNothing_data();
    void injectedTextsFindNothing();
    void workerIsRefusedAdministration_data();
    void workerIsRefusedAdministration();
};

namespace {

// Texts that stand out in raw bytes; none is a substring of anything the program writes itself.
const QString PASSPHRASE = QStringLiteral("QzPassphrase-7d1f3a-backup");
const QString MOBILE = QStringLiteral("QzMobile-55e0b2-dashboard");
const QString HQ_TOKEN = QStringLiteral("QzToken-9a4c11-headquarters");
const QString USER_PASSWORD = QStringLiteral("QzSignin-2b8e6d-password");

// Lists the files below a folder at any depth, as paths that begin with dir; callers turn them
// into paths relative to the home for their messages.
QStringList files_under(const QString& dir)
{
    QStringList out;
    // Without the Hidden flag, names that begin with a dot, and the folders under such names,
    // would be passed over.
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

// Searches the bytes for each of the four secrets, as UTF-8 and as raw UTF-16 at two bytes per
// unit. The answer names a secret only by its part before the first dash: MOBILE found in a copy
// gives "local copy: QzMobile", so each constant needs a distinct first part. When nothing is
// found the result is a null string, which the caller has to filter out of its list.
QString leaks(const QString& where, const QByteArray& bytes)
{
    QStringList found;
    for (const QString& s : {PASSPHRASE, MOBILE, HQ_TOKEN, USER_PASSWORD})
        if (bytes.contains(s.toUtf8()) || bytes.contains(QByteArray(reinterpret_cast<const char*>(s.utf16()),
                                                                     s.size() * 2)))
            found << s.section(QLatin1Char('-'), 0, 0);
    return found.isEmpty() ? QString() : where + QStringLiteral(": ") + found.join(u", ");
}

// A file that cannot be opened gives empty bytes rather than an error.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

void TestSecurity::initTestCase()
{
#ifdef APOTHIX_BOUND_ADDRESS_SPACE
    // A search whose memory grows with the square of its text fails here instead of swapping.
    rlimit limit{};
    // The cast comes before the shift because 6 << 30 does not fit an int; the result is 6 GiB.
    // For scale, a 32 KiB text squared is 32768 × 32768, about 1.07 billion cells, which at eight
    // bytes each would need 8 GiB. The hard limit is lowered together with the soft one, so an
    // unprivileged process cannot raise it again later.
    limit.rlim_cur = limit.rlim_max = rlim_t(6) << 30;
    QCOMPARE(setrlimit(RLIMIT_AS, &limit), 0);
#endif
}

// Stores one secret through each route, then searches the raw bytes at three moments: while the
// database is open, in the copies made from it, and once its connections are closed.
void TestSecurity::noSecretInFilesOrCopies()
{
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    secrets::store_setting(*db, QStringLiteral("pharmacy_backup_passphrase"), PASSPHRASE);
    secrets::store_setting(*db, QStringLiteral("mobile_password"), MOBILE);
    hq_link::store(*db, QStringLiteral("https://hq.example.invalid"), HQ_TOKEN);
    users::UserFields u;
    u.username = QStringLiteral("caissier");
    u.full_name = QStringLiteral("Caissier");
    u.role = config::ROLE_WORKER;
    u.password = USER_PASSWORD;
    const qint64 admin = admin_user(*db).value(QStringLiteral("id")).toLongLong();
    users::create_user(*db, admin, u);
    // Signing in with the password means that whatever the sign-in writes is covered by the
    // searches below as well.
    auth::authenticate(*db, QStringLiteral("caissier"), USER_PASSWORD);
    // The program reads them back in clear: they are stored, not dropped.
    QCOMPARE(secrets::read_setting(*db, QStringLiteral("mobile_password")).value, MOBILE);
    QCOMPARE(hq_link::read(*db).token, HQ_TOKEN);

    // While connections are open, the -wal holds the latest writes.
    QStringList found;
    // Covers everything under the temporary home, not only the database, so a file written by any
    // of the calls above is read too.
    for (const QString& f : files_under(home.path()))
        found << leaks(QDir(home.path()).relativeFilePath(f), read_all(f));
    backup::CopyOptions copy;
    copy.source = home.db_path();
    const backup::CopyResult local = backup::make_copy(copy);
    // Checked before local.path is read: a copy that was not made would otherwise be searched as
    // empty bytes and report nothing.
    QCOMPARE(local.status, backup::CopyResult::Status::Made);
    found << leaks(QStringLiteral("local copy"), read_all(local.path));
    // What a cloud backup encrypts.
    found << leaks(QStringLiteral("backup plain text"), cloud_backup::snapshot_database(home.db_path()));
    // When the last connection closes, SQLite moves the content of the write-ahead log into the
    // main file. The bytes on disk change, so the files are listed and read again, with a suffix
    // that tells the two passes apart.
    db->close_all_connections();
    for (const QString& f : files_under(home.path()))
        found << leaks(QDir(home.path()).relativeFilePath(f) + QStringLiteral(" (closed)"), read_all(f));
    // leaks() returned a null string for each place where it found nothing; these must go, or the
    // list would never be empty.
    found.removeAll(QString());
    QVERIFY2(found.isEmpty(), qPrintable(found.join(u"; ")));
}

void TestSecurity::dataFilesAreOwnerOnly()
{
    // Under this mask a new file normally gets mode 644, so owner-only files have to come from the
    // program itself. A stricter inherited mask such as 077 would hide a missing restriction. It
    // is set before the home is created, so the folders made there fall under it too.
    const mode_t previous = ::umask(022);
    TempHome home;
    {
        // The inner block lets the database go out of scope, and finish its last writes, before
        // the earlier mask is put back.
        auto db = fresh_database(home);
        add_client(*db, QStringLiteral("Patient"));
        backup::CopyOptions copy;
        copy.source = home.db_path();
        QCOMPARE(backup::make_copy(copy).status, backup::CopyResult::Status::Made);
        // Files of an earlier version, readable by all, are tightened at the next start.
        QFile::setPermissions(home.db_path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        // Called while the database is open, so its companion files exist and are among those
        // listed below. The line after it makes sure of the log, since an absent file would simply
        // not be checked.
        entry::tidy_data_folders();
        QVERIFY(QFile::exists(home.db_path() + QStringLiteral("-wal")));
        // Folders and files made afterwards, while the program runs: owner-only from the start.
        nlohmann::ordered_json invoice;
        invoice["invoice"]["numero"] = "FA-2026-0001";
        QVERIFY(QFile::exists(e_facture::export_payload(invoice)));
        printer::ReceiptData receipt;
        receipt.vente_id = 1;
        receipt.date = QStringLiteral("2026-03-01");
        QVERIFY(printer::save_receipt_file(receipt).ok);
        // Only a path is asked for here and no export is written, yet the folder it lies in has to
        // exist once the call returns. That puts the folder within reach of the permission check
        // below when it lies under one of the two roots.
        QVERIFY(QFileInfo(chifa_export::default_out_path(QStringLiteral("summary"), QStringLiteral("2026-03-01"),
                                                         QStringLiteral("2026-03-31")))
                    .dir()
                    .exists());
        QStringList open;
        // Both roots are walked, and each list starts with the root itself because the iterator
        // yields only what lies beneath it.
        for (const QString& dir : {config::data_dir(), config::backup_dir()}) {
            // Files and the folders between them.
            QStringList paths{dir};
            QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (it.hasNext())
                paths << it.next();
            for (const QString& f : paths) {
                struct stat st {};
                // The mask 077 keeps the group and other bits. Mode 604 leaves 004 and is
                // reported, while 600 for a file or 700 for a folder leaves 0 and passes. The mode
                // is printed in octal with the file type bits removed, and a path that can no
                // longer be examined is skipped.
                if (::stat(QFile::encodeName(f).constData(), &st) == 0 && (st.st_mode & 077))
                    open << QStringLiteral("%1 %2").arg(QDir(home.path()).relativeFilePath(f)).arg(st.st_mode & 0777, 0, 8);
            }
        }
        QVERIFY2(open.isEmpty(), qPrintable(open.join(u", ")));
    }
    ::umask(previous);
}

// The texts are chosen against the names the test stores, so several must find rows and not merely
// come back empty. Quotes and comment marks could break out of a statement built by pasting, while
// the wildcards keep their LIKE meaning even in a bound value.
void TestSecurity::hostileSearchTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("quote") << "O'Brien";
    QTest::newRow("or true") << "' OR '1'='1";
    QTest::newRow("comment") << "x'; DROP TABLE clients; --";
    QTest::newRow("union") << "\" UNION SELECT name FROM sqlite_master --";
    QTest::newRow("percent") << "100%";
    // Wrapped in wildcards this becomes %%_%%, which matches any value of at least one character,
    // so every stored name is found.
    QTest::newRow("only wildcards") << "%_%";
    QTest::newRow("underscore") << "a_b";
    // The text is a\% once C++ has read the literal. LIKE has no escape character unless the query
    // declares one, so the backslash matches itself and the percent sign stays a wildcard.
    QTest::newRow("backslash") << "a\\%";
    // The character lies outside the basic plane: two 16-bit units in QString, four bytes in
    // UTF-8. Cutting or folding unit by unit could split it.
    QTest::newRow("astral") << "💊";
    QTest::newRow("32 KiB") << QString(32 * 1024, QLatin1Char('a'));
    // Two characters repeated 16384 times make 32768. Each underscore demands one character, so a
    // value would need at least 16384 to match, and the longest stored name has 300.
    QTest::newRow("32 KiB of wildcards") << QStringLiteral("%_").repeated(16 * 1024);
}

// Gives clients, products and debts the same set of names, then compares the ids each search
// returns with those of a reference query written here. The lists are compared in order, so a
// changed sort fails as well as a missing or extra row.
void TestSecurity::hostileSearchTexts()
{
    QFETCH(QString, text);
    TempHome home;
    auto db = fresh_database(home);
    const QStringList names = {QStringLiteral("O'Brien"), QStringLiteral("100% Pur"), QStringLiteral("a_b c"),
                               QStringLiteral("axb"), QStringLiteral("a\\% z"), QStringLiteral("💊 Vitamine"),
                               QStringLiteral("Benali"), QString(300, QLatin1Char('a'))};
    for (const QString& n : names) {
        add_client(*db, n);
        add_product(*db, n, 10, 5, 3);
        dettes::DetteInput in;
        in.nom = n;
        in.prenom = QStringLiteral("P");
        // The debt is for a separate product, named with a trailing " D", so its line does not
        // involve the product added under the plain name.
        dettes::create_dette(*db, 1, {line_for(*db, add_product(*db, n + QStringLiteral(" D"), 10, 5, 2), 1)}, in);
    }
    // sqlite_master has one row per table, index, view and trigger, so a DROP TABLE that got
    // through would change the count.
    const int tables_before = db->scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master")).toInt();
    // Reads the first column of each row, so the searches compared here have to return the id
    // first.
    const auto ids = [](const Rows& rows) {
        QList<qint64> out;
        for (const Row& r : rows)
            out << r.value(0).toLongLong();
        return out;
    };
    // The literal searches: the documented columns against the text as one bound LIKE pattern.
    const QString trimmed = text.trimmed();
    // For a_b the pattern is %a_b%, which finds both "a_b c" and "axb", because the underscore
    // stands for any one character. The reference trims the text first, so the services must
    // ignore surrounding blanks too.
    const QString like = QLatin1Char('%') + trimmed + QLatin1Char('%');
    // The id at the end of the sort settles equal names; without it, rows with the same name could
    // come back in either order and the comparison would be unstable.
    QCOMPARE(ids(clients::search(*db, text)),
             ids(db->fetchall(QStringLiteral("SELECT id FROM clients WHERE nom LIKE ?1 OR telephone LIKE ?1 ORDER BY "
                                             "nom, id"),
                              {like})));
    // The reference has no condition on status, so "Toutes" must not filter out any debt.
    QCOMPARE(ids(dettes::list_dettes(*db, text, QStringLiteral("Toutes"))),
             ids(db->fetchall(QStringLiteral("SELECT id FROM dettes WHERE nom LIKE ?1 OR prenom LIKE ?1 OR telephone "
                                             "LIKE ?1 OR carte_identite LIKE ?1 ORDER BY date_dette DESC, id DESC"),
                              {like})));
    // The limit is compared with the trimmed length, while the service receives the raw text. A
    // text above it must be refused with this exact exception type; anything shorter goes through
    // the comparison.
    if (trimmed.size() > product_search::MAX_SEARCH_LENGTH) {
        QVERIFY_THROWS_EXCEPTION(product_search::SearchTooLong, product_search::pos_products(*db, text));
    } else {
        // Names that hold the folded text, wildcards taken as SQLite's LIKE takes them.
        product_search::install_fold_function(db->conn());
        // The reference can call apothix_fold only because the function was registered on this
        // connection just before. Columns and text are both folded, and the outer wildcards are
        // added after folding. Products without stock are left out, as the point of sale must
        // leave them out.
        QCOMPARE(ids(product_search::pos_products(*db, text)),
                 ids(db->fetchall(QStringLiteral("SELECT id FROM medicaments WHERE quantite > 0 AND (apothix_fold(nom) "
                                                 "LIKE ?1 OR apothix_fold(code_barre) LIKE ?1) ORDER BY nom, id"),
                                  {QString(QLatin1Char('%') + product_search::fold(trimmed) + QLatin1Char('%'))})));
    }
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master")).toInt(), tables_before);
}

void TestSecurity::injectedTextsFindNothing_data()
{
    // No row holds these texts: a search that treats them as text finds nothing.
    QTest::addColumn<QString>("text");
    QTest::newRow("or true") << "zz' OR '1'='1";
    QTest::newRow("or true, double quotes") << "zz\" OR \"1\"=\"1";
    // Closes a quote and a parenthesis, as in a condition written (nom LIKE '...'), and turns the
    // rest of the statement into a comment.
    QTest::newRow("comment") << "zz'); --";
    QTest::newRow("union") << "zz' UNION SELECT id, name, 1, 1, 1, 1, 1, 1, 1, 1 FROM sqlite_master --";
    // If this ran as a second statement it would empty the clients table, which the row count
    // taken before and after the searches would show.
    QTest::newRow("stacked") << "zz'; DELETE FROM clients; --";
    QTest::newRow("32 KiB") << QString(32 * 1024, QLatin1Char('z'));
}

// First creates records in the areas the searches read, so that a condition turned always true
// would have something to return. Then runs every search with the same text and expects no row and
// no database error, with the schema and the row counts unchanged.
void TestSecurity::injectedTextsFindNothing()
{
    QFETCH(QString, text);
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const qint64 admin = admin_user(*db).value(QStringLiteral("id")).toLongLong();
    const qint64 client = add_client(*db, QStringLiteral("Benali"));
    const qint64 med = add_product(*db, QStringLiteral("Amoxicilline"), 10, 5, 50);
    const qint64 other = add_product(*db, QStringLiteral("Ibuprofène"), 10, 5, 50);
    // One validated sale and one left pending, so the refundable list and the pending list each
    // have a candidate.
    for (const QString& statut : {sales::STATUT_VALIDEE, sales::STATUT_EN_INSTANCE}) {
        sales::SaleInput in;
        in.lines = {line_for(*db, med, 1)};
        in.user_id = admin;
        in.statut = statut;
        in.client_id = client;
        in.montant_paye = 100;
        sales::record_sale(*db, settings, in);
    }
    dettes::DetteInput debt;
    debt.nom = QStringLiteral("Benali");
    debt.prenom = QStringLiteral("Karim");
    dettes::create_dette(*db, admin, {line_for(*db, med, 1)}, debt);
    ordonnances::Header h;
    h.client_id = client;
    h.date = QDate::currentDate();
    QList<ordonnances::Line> lines;
    ordonnances::add_line(lines, med, QStringLiteral("Amoxicilline"), QStringLiteral("1/j"), 2);
    ordonnances::save(*db, admin, std::nullopt, h, lines);
    db->execute(QStringLiteral("INSERT INTO fournisseurs (nom) VALUES ('Grossiste')"));
    factures::NewFacture f;
    // The supplier was inserted by a plain statement that hands back no id here; the highest id is
    // the row just added.
    f.fournisseur_id = db->scalar(QStringLiteral("SELECT MAX(id) FROM fournisseurs")).toLongLong();
    f.numero = QStringLiteral("F-1");
    f.date = QDate::currentDate();
    f.lines = {{med, QStringLiteral("Amoxicilline"), 5, 4.0, QStringLiteral("2031-01-01")}};
    factures::store(*db, admin, f);
    promo_admin::PromoFields promo;
    promo.medicament_id = med;
    promo.kind = QStringLiteral("percent");
    promo.value = 10;
    promo_admin::save(*db, admin, QVariant(), promo);
    interaction_admin::save(*db, admin, QVariant(), med, other, QStringLiteral("Mineure"), QStringLiteral("note"));
    const int tables = db->scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master")).toInt();
    // Adds up three tables in one figure, so a single deleted client, sale or product lowers it by
    // one. It is read after all the setup, which itself adds rows to these tables.
    const int rows = db->scalar(QStringLiteral("SELECT (SELECT COUNT(*) FROM clients) + (SELECT COUNT(*) FROM "
                                               "ventes) + (SELECT COUNT(*) FROM medicaments)")).toInt();
    activity::Filter journal;
    // The range runs from yesterday to tomorrow, so entries written during the setup stay inside
    // it even if midnight passes while the test runs.
    journal.from = QDate::currentDate().addDays(-1);
    journal.to = QDate::currentDate().addDays(1);
    journal.text = text;
    // Each entry pairs a label with a call that returns only its number of rows, so services with
    // different result types go through one loop. To cover another search, add a line here and, if
    // needed, a record above that it could wrongly return.
    const QList<QPair<const char*, std::function<qsizetype()>>> searches = {
        {"clients", [&] { return clients::search(*db, text).size(); }},
        {"debts", [&] { return dettes::list_dettes(*db, text, QStringLiteral("Toutes")).size(); }},
        {"prescriptions", [&] { return ordonnances::list(*db, {text, QString(), QDate(), QDate()}).size(); }},
        {"prescription picker", [&] { return ordonnances::search_medicaments(*db, text).size(); }},
        {"supplier invoices", [&] { return factures::list(*db, {text, QString(), QDate(), QDate()}).size(); }},
        {"pending sales", [&] { return ventes_instance::list_pending(*db, text).size(); }},
        {"refundable sales", [&] { return retours::list_refundable(*db, text).size(); }},
        {"promotions", [&] { return promo_admin::list_promotions(*db, text, QStringLiteral("Toutes")).size(); }},
        {"interactions", [&] { return interaction_admin::list_rules(*db, text, QStringLiteral("Toutes")).size(); }},
        {"point of sale", [&] { return product_search::pos_products(*db, text).size(); }},
        {"catalogue", [&] {
             product_search::CatalogueQuery q;
             q.text = text;
             return product_search::catalogue(*db, q).size();
         }},
        {"journal", [&] { return qsizetype(activity::fetch_page(*db, admin, journal, std::nullopt, 100).size()); }},
    };
    QStringList wrong;
    for (const auto& [name, search] : searches) {
        try {
            if (const qsizetype n = search())
                wrong << QStringLiteral("%1: %2 rows").arg(QString::fromUtf8(name)).arg(n);
        } catch (const DbError& e) {
            // A bound text is only a value and cannot upset the syntax of a statement, so a
            // database error counts as a failure just like a returned row.
            wrong << QStringLiteral("%1: %2").arg(QString::fromUtf8(name), e.message());
        } catch (const AppError& e) {
            // A text past the field's limit may be refused, with a message.
            if (e.message().isEmpty())
                wrong << QStringLiteral("%1: refused without a message").arg(QString::fromUtf8(name));
        }
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(u"; ")));
    QCOMPARE(db->scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master")).toInt(), tables);
    QCOMPARE(db->scalar(QStringLiteral("SELECT (SELECT COUNT(*) FROM clients) + (SELECT COUNT(*) FROM ventes) + "
                                       "(SELECT COUNT(*) FROM medicaments)")).toInt(),
             rows);
}

// Only the position links a name to its call: row i runs entry i of the actions list in the test
// below. Both have thirteen entries, and a new one must go at the same place in each.
void TestSecurity::workerIsRefusedAdministration_data()
{
    QTest::addColumn<int>("action");
    const char* names[] = {"create a user",     "change a role",          "switch an account off",
                           "set another's password", "read the journal", "count the journal",
                           "write off expired lots", "save a promotion",     "save an interaction rule",
                           "save the settings",  "reset the settings",  "add an interaction rule (service)",
                           "rewrite an interaction rule (service)"};
    for (int i = 0; i < int(std::size(names)); ++i)
        QTest::newRow(names[i]) << i;
}

// Prepares the records as administrator, then runs a single action with the worker's id. The
// action must be refused because of the role and must leave the recorded state exactly as it was.
void TestSecurity::workerIsRefusedAdministration()
{
    QFETCH(int, action);
    TempHome home;
    auto db = fresh_database(home);
    SettingsManager settings(*db);
    const qint64 admin = admin_user(*db).value(QStringLiteral("id")).toLongLong();
    users::UserFields w;
    w.username = QStringLiteral("vendeur");
    w.full_name = QStringLiteral("Vendeur");
    w.role = config::ROLE_WORKER;
    w.password = QStringLiteral("vendeur-secret-1");
    const qint64 worker = users::create_user(*db, admin, w);
    const qint64 a = add_product(*db, QStringLiteral("Amoxicilline"), 10, 5, 5);
    const qint64 b = add_product(*db, QStringLiteral("Méthotrexate"), 10, 5, 5);
    // A lot long past its date gives the write-off action something to act on.
    db->execute(QStringLiteral("INSERT INTO lots (medicament_id, quantite, date_expiration) VALUES (?, 3, '2001-01-01')"),
                {a});
    const qint64 c = add_product(*db, QStringLiteral("Warfarine"), 10, 5, 5);
    // The administrator's rule on a and c is the one the rewrite action targets. The pair a and b
    // has no rule, so the actions that add one cannot be turned down as duplicates.
    const qint64 rule = interactions::add_rule(*db, admin, a, c, QStringLiteral("Sévère"), QString());
    // Condenses what the actions could alter into one row: the number of queued changes and
    // journal entries, and the content of settings, accounts and interaction rules. Password hash,
    // role and active flag are included, so an account changed without a new row still shows.
    const auto state = [&db] {
        return db->fetchall(QStringLiteral("SELECT (SELECT COUNT(*) FROM sync_outbox), (SELECT COUNT(*) FROM "
                                           "activity_log), (SELECT group_concat(key || '=' || value) FROM "
                                           "app_settings), (SELECT group_concat(password_hash || role || active) FROM "
                                           "users), (SELECT group_concat(med_a_id || '-' || med_b_id || severity) FROM interactions)"))
            .first()
            .values();
    };
    activity::Filter journal_days;
    journal_days.from = QDate::currentDate().addDays(-7);
    journal_days.to = QDate::currentDate();
    // Taken after the whole setup, because creating the user and the rule may itself write to the
    // tables being watched.
    const QVariantList before = state();
    const QList<std::function<void()>> actions = {
        [&] {
            // A name not yet in use, so the refusal cannot be about a duplicate of the worker's
            // own account.
            w.username = QStringLiteral("autre");
            users::create_user(*db, worker, w);
        },
        [&] {
            // The worker's id is passed twice, as the one who acts and as the account to change:
            // an attempt to raise one's own role.
            w.role = config::ROLE_ADMIN;
            w.password.clear();
            users::update_user(*db, worker, worker, w);
        },
        [&] { users::toggle_active(*db, worker, admin); },
        [&] { users::change_password(*db, worker, admin, QStringLiteral("pris-en-main-1")); },
        [&] { activity::fetch_page(*db, worker, journal_days, std::nullopt, 50); },
        [&] { activity::count_capped(*db, worker, journal_days); },
        [&] { stock::write_off_expired(*db, worker); },
        [&] {
            promo_admin::PromoFields f;
            f.medicament_id = a;
            f.kind = QStringLiteral("percent");
            f.value = 90;
            promo_admin::save(*db, worker, QVariant(), f);
        },
        [&] { interaction_admin::save(*db, worker, QVariant(), a, b, QStringLiteral("Mineure"), QStringLiteral("x")); },
        [&] {
            auto values = settings_admin::load(*db, settings);
            // Keeps the values as loaded beside the edited ones, so the save is given exactly one
            // difference, the pharmacy name.
            const auto loaded = values;
            values[QStringLiteral("pharmacy_name")] = QStringLiteral("Prise en main");
            settings_admin::save(*db, settings, worker, values, loaded);
        },
        [&] { settings_admin::reset(*db, settings, worker); },
        [&] { interactions::add_rule(*db, worker, a, b, QStringLiteral("Mineure"), QString()); },
        [&] { interactions::update_rule(*db, worker, rule, a, c, QStringLiteral("Mineure"), QString()); },
    };
    bool refused = false;
    try {
        // An action that returns normally leaves refused false and fails below; an exception of an
        // unrelated type is not caught here and fails the test as well.
        actions.at(action)();
    } catch (const AppError& e) {
        refused = true;
        // Refused for the role, not for some other reason.
        QVERIFY2(e.message().contains(QLatin1String("administrateur"), Qt::CaseInsensitive), qPrintable(e.message()));
    }
    QVERIFY2(refused, "the worker was allowed");
    // Being refused is not enough: a call that wrote part of its work before checking the role
    // would show here.
    QCOMPARE(state(), before);
}

QTEST_MAIN(TestSecurity)
#include "test_security.moc"
