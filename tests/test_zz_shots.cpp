/*
 * Saves pictures of two main window pages, the support dialog and the user dialog in French and in
 * Arabic, using the database named by SHOT_DB. It makes no comparisons; the PNG files are the
 * result.
 */
#include "core/i18n.h"
#include "database/database.h"
#include "support/fixture.h"
#include "ui/main_window.h"
#include "ui/pages/support_dialog.h"
#include "ui/pages/users.h"
#include "ui/prompter.h"
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
using namespace testsupport;
class Shots : public QObject {
    Q_OBJECT
private slots:
    void shots() {
        const QString db_path = qEnvironmentVariable("SHOT_DB");
        for (const QString lang : {QStringLiteral("fr"), QStringLiteral("ar")}) {
            // Set before the window and dialogs are built, so they are created under this
            // language.
            i18n::set_language(lang);
            Database db(db_path);
            QVariantMap admin = db.fetchone(QStringLiteral("SELECT * FROM users WHERE role='admin' ORDER BY id LIMIT 1"))->toMap();
            PharmacieApp w(db, admin);
            w.resize(1366, 768);
            w.show();
            for (int idx : {15, 16}) {
                w.show_page(idx);
                // Runs the event loop for a while so that layout and painting can finish before
                // the grab.
                QTest::qWait(300);
                w.grab().save(QStringLiteral("/tmp/shots/page%1_%2.png").arg(idx).arg(lang));
            }
            // Declared after its parent window, so it is destroyed first and the parent never
            // tries to delete a stack object.
            SupportDialog d(db, &w);
            d.show();
            QTest::qWait(300);
            d.grab().save(QStringLiteral("/tmp/shots/support_%1.png").arg(lang));
            UserDialog u(db, admin.value("id"), admin.value("id").toLongLong(), &w);
            u.show(); QTest::qWait(200);
            u.grab().save(QStringLiteral("/tmp/shots/userdlg_%1.png").arg(lang));
        }
    }
};
QTEST_MAIN(Shots)
#include "test_zz_shots.moc"
