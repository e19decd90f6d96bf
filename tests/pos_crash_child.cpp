// Child process of the crash tests: in a loop until it is killed (or its power is cut), records
// sales of every status and type, credit sales with and without deposit, debt payments and
// deletions, supplier invoices with their lots, distributor documents, clients, prescriptions and sales
// against them,
// settles, cancels and refunds sales, and opens and closes cash shifts.
// After each write has committed it prints one acknowledgement line: "A <kind> <id> [<value>]".
// Usage: pos_crash_child <database path> <seed> [--power-cut <operation> [--tear]] [--sync-off]
// (--sync-off commits without syncing: the power-cut test must then see acknowledged writes lost.)
#include "database/database.h"
#include "services/caisse.h"
#include "services/clients.h"
#include "services/dettes.h"
#include "services/factures.h"
#include "services/ordonnances.h"
#include "services/retours.h"
#include "services/sales.h"
#include "services/upromedic_import.h"
#include "services/ventes_instance.h"
#include "core/settings.h"
#include "support/powercut_vfs.h"

#include <QCoreApplication>
#include <QDate>
#include <QRandomGenerator>
#include <cstdio>

namespace {

// Does one randomly chosen write per step() and acknowledges it once the service call has
// returned. A method that finds no suitable row returns without a line. The seed fixes what rng
// draws, but many rows are picked by SQL's RANDOM(), so the same seed does not replay the same
// run. main fills products and supplier before the first step.
struct Child {
    // Both references belong to main, which keeps the objects alive for as long as the loop runs.
    Database& db;
    SettingsManager& settings;
    QRandomGenerator rng;
    // Product ids in column 0, read once at the start. There must be at least one, since
    // product_id() picks from this list without checking.
    Rows products;
    qint64 supplier = 0;
    // Counts the steps, refused ones included. It goes into names, phone numbers and document
    // references to tell them apart.
    qint64 n = 0;

    // Call this after the write has committed: a line printed earlier would vouch for something a
    // kill could still undo.
    void ack(const char* kind, qint64 id, const QString& value = QString())
    {
        std::printf("A %s %lld %s\n", kind, static_cast<long long>(id), value.toUtf8().constData());
        // Output to a pipe is buffered in blocks, so without the flush a kill would lose
        // acknowledgements of writes already made.
        std::fflush(stdout);
    }

    qint64 product_id() { return products.at(int(rng.bounded(qsizetype(products.size())))).value(0).toLongLong(); }
    // Gives a null value while there are no clients; callers that need one test for it.
    QVariant any_client() { return db.scalar(QStringLiteral("SELECT id FROM clients ORDER BY RANDOM() LIMIT 1")); }

    // Draws one to four products and skips repeats, so the cart may be shorter than count but is
    // never empty: draws 5, 5, 9 give two lines.
    QList<sales::CartLine> cart()
    {
        QList<sales::CartLine> lines;
        const int count = 1 + int(rng.bounded(4));
        for (int i = 0; i < count; ++i) {
            const qint64 id = product_id();
            bool dup = false;
            for (const auto& l : lines)
                dup = dup || l.id == id;
            if (dup)
                continue;
            const auto p = sales::read_product(db, id);
            lines.append(sales::make_line(db, p->entry, 1 + int(rng.bounded(3)), p->prix_achat));
        }
        return lines;
    }

    void sale()
    {
        sales::SaleInput in;
        in.lines = cart();
        in.user_id = 1;
        // 0 is a pending sale with a client, 1 and 2 have a third-party payer and no client, and 3
        // to 9 are validated sales to a random client. Of these, 4 also asks to use points and 5
        // looks for a prescription.
        const int kind = int(rng.bounded(10));
        in.statut = kind == 0 ? sales::STATUT_EN_INSTANCE : sales::STATUT_VALIDEE;
        if (kind == 1 || kind == 2) {
            // A third-party payer's share.
            in.type_vente = QStringLiteral("CHIFA");
            in.montant_tiers = 1.0;
        }
        if (kind >= 3 || in.statut == sales::STATUT_EN_INSTANCE)
            in.client_id = any_client();
        if (kind == 4)
            in.points_to_use = 1 + int(rng.bounded(20));
        if (kind == 5) {
            // A sale against one of its client's open prescriptions.
            const auto o = db.fetchone(QStringLiteral("SELECT id, client_id FROM ordonnances WHERE statut IN "
                                                      "('En attente', 'Partielle') ORDER BY RANDOM() LIMIT 1"));
            // The client chosen above is replaced by the one the prescription belongs to. With no
            // open prescription this stays an ordinary sale.
            if (o) {
                in.ordonnance_id = o->value(0);
                in.client_id = o->value(1);
            }
        }
        in.montant_paye = 1e6;
        const sales::SaleRecord rec = sales::record_sale(db, settings, in);
        // The value is the number of cart lines, which tells a reader of the output how many
        // details the sale should have.
        ack("sale", rec.vente_id, QString::number(in.lines.size()));
    }

    // Records a credit sale with a deposit of 0 or 1, at even odds.
    void debt()
    {
        dettes::DetteInput in;
        in.nom = QStringLiteral("Client");
        in.prenom = QString::number(n);
        in.acompte = rng.bounded(2) ? 0.0 : 1.0;
        const auto r = dettes::create_dette(db, 1, cart(), in);
        ack("debt", r.dette_id);
        // One call can write both a debt and a sale, and then gives two lines. The sale carries
        // "0" here, not its number of lines, so the value of a sale line cannot always be read as
        // a count.
        if (r.vente_id)
            ack("sale", r.vente_id, QStringLiteral("0"));
    }

    void debt_payment_or_deletion()
    {
        const QVariant id =
            db.scalar(QStringLiteral("SELECT id FROM dettes WHERE statut = 'En cours' ORDER BY RANDOM() LIMIT 1"));
        if (id.isNull())
            return;
        // One time in three the debt is deleted, otherwise 0.5 is paid on it.
        if (rng.bounded(3) == 0) {
            // Acknowledged only when the call reports that it deleted something.
            if (dettes::delete_dette(db, 1, id.toLongLong()))
                ack("debt_deleted", id.toLongLong());
            return;
        }
        dettes::pay_dette(db, 1, id.toLongLong(), 0.5);
        // The payment's id is looked up as the highest one for this debt, which holds as long as
        // no other process adds payments at the same time.
        ack("payment", db.scalar(QStringLiteral("SELECT MAX(id) FROM paiements_dette WHERE dette_id = ?"), {id})
                           .toLongLong());
    }

    // Saves a supplier invoice of one to three different products; a repeated draw is dropped, as
    // in cart().
    void invoice()
    {
        factures::NewFacture f;
        f.fournisseur_id = supplier;
        // n separates the invoices of one run, and the random part those of runs with other seeds
        // on the same database.
        f.numero = QStringLiteral("F-%1-%2").arg(rng.generate()).arg(n);
        f.date = QDate::currentDate();
        for (int i = 0, count = 1 + int(rng.bounded(3)); i < count; ++i) {
            const qint64 id = product_id();
            bool dup = false;
            for (const auto& l : f.lines)
                dup = dup || l.medicament_id.toLongLong() == id;
            if (dup)
                continue;
            factures::Line l;
            l.medicament_id = id;
            l.nom = QStringLiteral("Produit");
            // 10 to 49 units come in per line, against at most 3 per line going out in a cart, so
            // stock is refilled although sales are far more frequent.
            l.quantite = 10 + int(rng.bounded(40));
            l.prix_unitaire = 4.5;
            // From 2031-01-01 to 699 days later, 2032-11-30.
            l.date_expiration = QDate(2031, 1, 1).addDays(rng.bounded(700)).toString(Qt::ISODate);
            f.lines.append(l);
        }
        // One lot per line, then the e-invoice file after the commit.
        const auto r = factures::save(db, settings, 1, f);
        // This line comes after save() has returned, so after the file as well as the commit.
        ack("invoice", r.id, QString::number(f.lines.size()));
    }

    void import_document()
    {
        // A distributor document whose lines name catalogue products: one lot per line.
        upromedic::Invoice inv;
        inv.header.reference = QStringLiteral("U-%1-%2").arg(rng.generate()).arg(n);
        inv.header.date = QDateTime(QDate::currentDate(), QTime(0, 0), Qt::UTC);
        // Repeated products are kept here, unlike in invoice(), so two lines of one document can
        // name the same product.
        for (int i = 0, count = 1 + int(rng.bounded(4)); i < count; ++i) {
            upromedic::InvoiceLine l;
            // The line carries the product's name and not its id, so the import has to find the
            // product by that name.
            l.designation = db.scalar(QStringLiteral("SELECT nom FROM medicaments WHERE id = ?"), {product_id()}).toString();
            l.quantite = 10 + int(rng.bounded(40));
            l.prix_unitaire = 4.5;
            l.lot = QStringLiteral("B%1").arg(n);
            l.date_peremption = QDateTime(QDate(2031, 1, 1).addDays(rng.bounded(700)), QTime(0, 0), Qt::UTC);
            // Quantity and price must be set before this, as the header total is summed from the
            // line subtotals.
            inv.header.ttc += l.sous_total();
            inv.lines.append(l);
        }
        const QVariantMap r = upromedic_import::import_invoice(db, inv, supplier, 1);
        // Uses the same kind as invoice(), so both sorts of document are read alike: id, then
        // number of lines.
        ack("invoice", r.value(QStringLiteral("facture_id")).toLongLong(), QString::number(inv.lines.size()));
    }

    // Adds a client or, half the time when one exists, updates one. The acknowledged value is the
    // new phone number, which differs at each step and so shows whether the latest write survived.
    void client()
    {
        clients::ClientFields f;
        f.nom = QStringLiteral("Patient %1").arg(n);
        f.telephone = QString::number(n);
        const QVariant existing = any_client();
        if (!existing.isNull() && rng.bounded(2)) {
            // The update takes a whole set of fields, so the present name is read back first;
            // otherwise the client would be renamed to "Patient n".
            f.nom = db.scalar(QStringLiteral("SELECT nom FROM clients WHERE id = ?"), {existing}).toString();
            clients::update(db, 1, existing.toLongLong(), f);
            ack("client", existing.toLongLong(), f.telephone);
            return;
        }
        ack("client", clients::add(db, 1, f), f.telephone);
    }

    void prescription()
    {
        const QVariant client = any_client();
        if (client.isNull())
            return;
        ordonnances::Header h;
        h.client_id = client.toLongLong();
        h.medecin = QStringLiteral("Dr Test");
        h.date = QDate::currentDate();
        QList<ordonnances::Line> lines;
        for (int i = 0, count = 1 + int(rng.bounded(3)); i < count; ++i) {
            const qint64 id = product_id();
            ordonnances::add_line(lines, id, QStringLiteral("Produit"), QStringLiteral("1/j"), 1 + int(rng.bounded(4)));
        }
        // The size is that of the list add_line() has built, which need not equal count when a
        // product was drawn twice.
        ack("prescription", ordonnances::save(db, 1, std::nullopt, h, lines), QString::number(lines.size()));
    }

    // Closes the user's open shift if there is one, else opens one, so the two alternate. The
    // closing amount is a random multiple of 10 from 0 to 490, unrelated to what was sold.
    void shift()
    {
        if (const auto s = caisse::current_shift(db, 1)) {
            const qint64 id = s->value(QStringLiteral("id")).toLongLong();
            caisse::close_shift(db, 1, id, 10.0 * double(rng.bounded(50)));
            ack("shift_closed", id);
        } else {
            ack("shift", caisse::open_shift(db, 1, 100));
        }
    }

    // Settles or cancels, at even odds, one of the pending sales that sale() leaves behind.
    void pending()
    {
        const QVariant id = db.scalar(QStringLiteral("SELECT id FROM ventes WHERE statut = 'En instance' "
                                                     "ORDER BY RANDOM() LIMIT 1"));
        if (id.isNull())
            return;
        if (rng.bounded(2)) {
            ventes_instance::cancel(db, 1, id.toLongLong());
            ack("cancelled", id.toLongLong());
        } else {
            ventes_instance::settle(db, 1, id.toLongLong(), ventes_instance::Mode::Carte, 0, 1e6);
            ack("settled", id.toLongLong());
        }
    }

    void refund()
    {
        // Returns are themselves rows of this table and are left out, as are sales without detail
        // lines, such as a debt's sale might be.
        const QVariant id = db.scalar(QStringLiteral("SELECT id FROM ventes WHERE statut = 'Validée' AND type_vente <> "
                                                     "'Retour' AND EXISTS (SELECT 1 FROM details_vente d WHERE "
                                                     "d.vente_id = ventes.id) ORDER BY RANDOM() LIMIT 1"));
        if (id.isNull())
            return;
        QList<retours::RefundRequest> asked;
        // The bound is exclusive and must be positive, hence the test: with 3 units left the draw
        // is 0 to 2 and the request 1 to 3.
        for (const auto& l : retours::sale_lines(db, id.toLongLong()))
            if (l.reste > 0)
                asked.append({l.line_id, 1 + int(rng.bounded(l.reste))});
        // A sale whose units have all been returned leaves the list empty, and then nothing is
        // written or acknowledged.
        if (!asked.isEmpty())
            ack("refund", retours::refund(db, 1, id.toLongLong(), asked, QStringLiteral("retour")).retour_id,
                QString::number(asked.size()));
    }

    void step()
    {
        // The limits are cumulative, so the shares are the differences: 40 sales, 8 debts, 7
        // payments or deletions, 7 invoices, 4 imports, 5 clients, 5 prescriptions, 4 shifts, 10
        // pending and 10 refunds out of 100. To change one share, move the limits after it too.
        const int pick = int(rng.bounded(100));
        if (pick < 40)
            sale();
        else if (pick < 48)
            debt();
        else if (pick < 55)
            debt_payment_or_deletion();
        else if (pick < 62)
            invoice();
        else if (pick < 66)
            import_document();
        else if (pick < 71)
            client();
        else if (pick < 76)
            prescription();
        else if (pick < 80)
            shift();
        else if (pick < 90)
            pending();
        else
            refund();
    }
};

} // namespace

// Prepares the database, prints "ready" and then writes until the process is ended from outside;
// the loop has no exit of its own.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    const QStringList args = app.arguments();
    const qsizetype cut = args.indexOf(QStringLiteral("--power-cut"));
    // Has to run before the database is opened, so that its files go through the simulated storage
    // from the start. The seed is the one rng gets. A --power-cut with no operation after it is
    // ignored.
    if (cut > 0 && cut + 1 < args.size())
        powercut::install(args.at(cut + 1).toULongLong(), quint32(QByteArray(argv[2]).toUInt()),
                          args.contains(QStringLiteral("--tear")));
    Database db(QString::fromLocal8Bit(argv[1]));
    SettingsManager settings(db);
    // The setting belongs to this connection and is not stored in the file, so it is made on each
    // start.
    if (args.contains(QStringLiteral("--sync-off")))
        db.executescript(QStringLiteral("PRAGMA synchronous=OFF"));
    // Deleted debts take their basket and payments with them: a temporary trigger of this connection
    // keeps them in the journal, in the same transaction, so the checker can account for every unit.
    db.executescript(QStringLiteral(
        "CREATE TEMP TRIGGER t_deleted_debt AFTER DELETE ON main.dettes BEGIN "
        "INSERT INTO activity_log (user_id, action, details) VALUES (NULL, 'T_DEBT_DELETED', "
        "OLD.id || ' ' || OLD.details_panier); END; "
        "CREATE TEMP TRIGGER t_deleted_payment AFTER DELETE ON main.paiements_dette BEGIN "
        "INSERT INTO activity_log (user_id, action, details) VALUES (NULL, 'T_PAYMENT_DELETED', OLD.id); END;"));
    // The values follow the order of the members, so a new member has to be added at the matching
    // place here.
    Child c{db, settings, QRandomGenerator(quint32(QByteArray(argv[2]).toUInt())), {}, 0, 0};
    c.products = db.fetchall(QStringLiteral("SELECT id FROM medicaments ORDER BY id"));
    c.supplier = db.scalar(QStringLiteral("SELECT MIN(id) FROM fournisseurs")).toLongLong();
    // Done before "ready", so that whatever this sets up is not mistaken for one of the
    // acknowledged writes.
    upromedic_import::ensure_schema(db);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    // n also rises after a refusal. An exception that is not an AppError is not caught and ends
    // the process.
    for (;; ++c.n) {
        try {
            c.step();
        } catch (const AppError&) {
            // A refusal (short of stock, nothing left to refund...): nothing was written; go on.
        }
    }
}
