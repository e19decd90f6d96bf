// Child process of the crash test: records sales and debts in a loop until it is killed.
// Usage: pos_crash_child <database path> <seed>
#include "core/settings.h"
#include "database/database.h"
#include "services/dettes.h"
#include "services/sales.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    Database db(QString::fromLocal8Bit(argv[1]));
    SettingsManager settings(db);
    QRandomGenerator rng(quint32(QByteArray(argv[2]).toUInt()));
    const Rows products = db.fetchall(QStringLiteral("SELECT id FROM medicaments ORDER BY id"));
    const QVariant client = db.scalar(QStringLiteral("SELECT MIN(id) FROM clients"));
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    for (qint64 n = 0;; ++n) {
        QList<sales::CartLine> lines;
        const int count = 1 + int(rng.bounded(5));
        for (int i = 0; i < count; ++i) {
            const qint64 id = products.at(int(rng.bounded(qsizetype(products.size())))).value(0).toLongLong();
            bool dup = false;
            for (const auto& l : lines)
                dup = dup || l.id == id;
            if (dup)
                continue;
            const auto p = sales::read_product(db, id);
            sales::CartLine l = sales::make_line(db, p->entry, 1 + int(rng.bounded(3)), p->prix_achat);
            lines.append(l);
        }
        try {
            if (n % 7 == 6) {
                dettes::DetteInput in;
                in.nom = QStringLiteral("Client");
                in.prenom = QString::number(n);
                in.acompte = (n % 2) ? 0.0 : 1.0;
                dettes::create_dette(db, 1, lines, in);
                continue;
            }
            sales::SaleInput in;
            in.lines = lines;
            in.user_id = 1;
            in.statut = (n % 5 == 4) ? sales::STATUT_EN_INSTANCE : sales::STATUT_VALIDEE;
            in.client_id = (n % 2 || in.statut == sales::STATUT_EN_INSTANCE) ? client : QVariant();
            in.montant_paye = 1e6;
            sales::record_sale(db, settings, in);
        } catch (const AppError&) {
            // A line short of stock: nothing was written; keep selling.
        }
    }
}
