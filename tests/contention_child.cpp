// One workstation of the contention test, for a given number of seconds:
//   seller <database> <seconds> <seed>  one-unit sales in a tight loop, each acknowledged
//   figures <database> <seconds>        the dashboard's figures read again and again
//   startstop <database> <seconds>      the program's start (open, settings, sign-in check, local
//                                       copy) and stop, over and over
// Prints "LOCK <message>" for every lock error and at the end "worst <ms>" and "count <n>".
#include "core/auth.h"
#include "core/backup.h"
#include "core/settings.h"
#include "database/database.h"
#include "services/dashboard.h"
#include "services/sales.h"

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 4)
        return 2;
    const QByteArray mode = argv[1];
    const QString path = QString::fromLocal8Bit(argv[2]);
    const qint64 ms = QByteArray(argv[3]).toLongLong() * 1000;
    QRandomGenerator rng(argc > 4 ? quint32(QByteArray(argv[4]).toUInt()) : 1u);
    QElapsedTimer run;
    run.start();
    qint64 worst = 0;
    qint64 n = 0;
    std::unique_ptr<Database> db;
    std::unique_ptr<SettingsManager> settings;
    Rows products;
    if (mode != "startstop") {
        db = std::make_unique<Database>(path);
        settings = std::make_unique<SettingsManager>(*db);
        products = db->fetchall(QStringLiteral("SELECT id FROM medicaments ORDER BY id"));
    }
    while (run.elapsed() < ms) {
        QElapsedTimer one;
        one.start();
        try {
            if (mode == "seller") {
                const qint64 id = products.at(int(rng.bounded(qsizetype(products.size())))).value(0).toLongLong();
                const auto p = sales::read_product(*db, id);
                sales::SaleInput in;
                in.lines = {sales::make_line(*db, p->entry, 1, p->prix_achat)};
                in.user_id = 1;
                in.montant_paye = 1e6;
                try {
                    const auto rec = sales::record_sale(*db, *settings, in);
                    std::printf("A sale %lld 1\n", static_cast<long long>(rec.vente_id));
                } catch (const sales::SaleError& e) {
                    if (e.kind() != sales::SaleError::Kind::Stock)
                        throw;
                }
            } else if (mode == "figures") {
                dashboard::compute(*db, QDate::currentDate(), 10, 30);
                dashboard::all_time(*db);
                dashboard::top_ten(*db, QDate::currentDate());
            } else {
                Database start(path);
                const SettingsManager s(start);
                auth::needs_admin(start);
                backup::create_backup(path);
                start.close_all_connections();
            }
        } catch (const DbError& e) {
            if (!e.is_busy())
                throw;
            std::printf("LOCK %s\n", e.message().toUtf8().constData());
        }
        worst = std::max(worst, one.elapsed());
        ++n;
        std::fflush(stdout);
    }
    std::printf("worst %lld\ncount %lld\n", static_cast<long long>(worst), static_cast<long long>(n));
    return 0;
}
