// Child process of the crash test: records sales and debts, settles, cancels and refunds sales and
// opens and closes cash shifts, records supplier invoices and prescriptions, in a loop until it is killed.
// Usage: pos_crash_child <database path> <seed>
#include "core/settings.h"
#include "database/database.h"
#include "services/caisse.h"
#include "services/dettes.h"
#include "services/factures.h"
#include "services/ordonnances.h"
#include "services/retours.h"
#include "services/sales.h"
#include "services/ventes_instance.h"

#include <QCoreApplication>
#include <QDate>
#include <QRandomGenerator>
#include <cstdio>

namespace {

// One follow-up write on what the loop recorded so far.
void follow_up(Database& db, QRandomGenerator& rng, qint64 n)
{
    switch (n % 5) {
    case 0:
        if (const auto shift = caisse::current_shift(db, 1))
            caisse::close_shift(db, 1, shift->value(QStringLiteral("id")).toLongLong(), 10.0 * double(rng.bounded(50)));
        else
            caisse::open_shift(db, 1, 100);
        return;
    case 1:
    case 2: {
        const QVariant id = db.scalar(QStringLiteral("SELECT id FROM ventes WHERE statut = 'En instance' "
                                                     "ORDER BY RANDOM() LIMIT 1"));
        if (id.isNull())
            return;
        if (n % 5 == 1)
            ventes_instance::cancel(db, 1, id.toLongLong());
        else
            ventes_instance::settle(db, 1, id.toLongLong(), ventes_instance::Mode::Carte, 0, 1e6);
        return;
    }
    default: {
        const QVariant id = db.scalar(QStringLiteral("SELECT id FROM ventes WHERE statut = 'Validée' AND type_vente <> "
                                                     "'Retour' AND EXISTS (SELECT 1 FROM details_vente d WHERE "
                                                     "d.vente_id = ventes.id) ORDER BY RANDOM() LIMIT 1"));
        if (id.isNull())
            return;
        QList<retours::RefundRequest> asked;
        for (const auto& l : retours::sale_lines(db, id.toLongLong()))
            if (l.reste > 0)
                asked.append({l.line_id, 1 + int(rng.bounded(l.reste))});
        if (!asked.isEmpty())
            retours::refund(db, 1, id.toLongLong(), asked, QStringLiteral("retour"));
    }
    }
}

} // namespace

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
    const QVariant supplier = db.scalar(QStringLiteral("SELECT MIN(id) FROM fournisseurs"));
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
            if (n % 4 == 3) {
                follow_up(db, rng, n);
                continue;
            }
            if (n % 11 == 10 && !supplier.isNull()) {
                // A delivery: one lot per line, the e-invoice file after the commit.
                factures::NewFacture f;
                f.fournisseur_id = supplier.toLongLong();
                f.numero = QStringLiteral("CRASH-%1-%2").arg(QString::fromLatin1(argv[2])).arg(n);
                f.date = QDate(2026, 3, 1);
                for (const auto& l : lines)
                    f.lines.append({l.id, l.nom, l.quantite, 5.0, QStringLiteral("2028-01-01")});
                factures::save(db, settings, 1, f);
                continue;
            }
            if (n % 13 == 12 && !client.isNull()) {
                ordonnances::Header h;
                h.client_id = client.toLongLong();
                h.date = QDate(2026, 3, 1);
                QList<ordonnances::Line> prescribed;
                for (const auto& l : lines)
                    ordonnances::add_line(prescribed, l.id, l.nom, QStringLiteral("1 cp"), l.quantite);
                ordonnances::save(db, 1, std::nullopt, h, prescribed);
                continue;
            }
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
