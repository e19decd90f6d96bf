/*
 * Writes sales and accounts straight into the tables, bypassing the services, and runs one action
 * on two threads at once to test contention. Sales given as text are parsed into SaleRow values,
 * and these go through insert_sale, which holds the single INSERT statement for them.
 */
#include "support/followup_fixture.h"

#include "core/errors.h"
#include "support/fixture.h"

#include <QMutex>
#include <latch>
#include <thread>

namespace testsupport {

// An empty date is bound as NULL, so COALESCE falls back to CURRENT_TIMESTAMP, which SQLite gives
// in UTC. The payment mode and a profit of 0 are fixed in the statement.
qint64 insert_sale(Database& db, const SaleRow& r)
{
    return db
        .execute(QStringLiteral("INSERT INTO ventes (date_vente, total, montant_paye, mode_paiement, type_vente, "
                                "montant_carte_sante, profit, user_id, client_id, statut, shift_id, remise_totale) "
                                "VALUES (COALESCE(?, CURRENT_TIMESTAMP), ?, ?, 'Espèces', ?, ?, 0, ?, ?, ?, ?, ?)"),
                 {r.date_vente.isEmpty() ? QVariant() : QVariant(r.date_vente), r.total, r.montant_paye, r.type_vente,
                  r.montant_carte_sante, r.user_id, r.client_id, r.statut, r.shift_id, r.remise_totale})
        .lastrowid;
}

SaleRow sale_row(const QString& type, double total, double paid, double card, const QString& statut)
{
    SaleRow r;
    r.type_vente = type;
    r.total = total;
    r.montant_paye = paid;
    r.montant_carte_sante = card;
    r.statut = statut;
    return r;
}

void insert_sales(Database& db, const QStringList& items, const QVariant& shift_id, const QVariant& user_id)
{
    for (const QString& item : items) {
        // Fields are separated by exactly one blank, since a double blank would yield an empty
        // field and shift the rest. "Comptoir 50 50 0 En instance" gives six fields, and the last
        // two are joined again into the status "En instance". Missing amounts read as 0, and a
        // missing status keeps the default of SaleRow.
        const QStringList f = item.split(QLatin1Char(' '));
        SaleRow r;
        r.type_vente = f.value(0);
        r.total = f.value(1).toDouble();
        r.montant_paye = f.value(2).toDouble();
        r.montant_carte_sante = f.value(3).toDouble();
        if (f.size() > 4)
            r.statut = f.mid(4).join(QLatin1Char(' '));
        r.shift_id = shift_id;
        r.user_id = user_id;
        insert_sale(db, r);
    }
}

qint64 add_user(Database& db, const QString& username, const QString& role)
{
    // The account shares the administrator's hash, so its password is admin_password().
    return db
        .execute(QStringLiteral("INSERT INTO users (username, password_hash, full_name, role) VALUES (?, ?, ?, ?)"),
                 {username, admin_hash(), QString(username + QStringLiteral(" (test)")), role})
        .lastrowid;
}

QStringList race(const std::function<void()>& work)
{
    QStringList results;
    QMutex m;
    // Both threads block on the latch until the second arrives, so neither gets a head start from
    // being created first.
    std::latch start(2);
    const auto run = [&] {
        start.arrive_and_wait();
        QString outcome = QStringLiteral("ok");
        // Only AppError becomes a result. Any other exception would leave the thread function and
        // terminate the whole test program, so `work` must not throw one.
        try {
            work();
        } catch (const AppError& e) {
            outcome = e.message();
        }
        QMutexLocker lock(&m);
        results.append(outcome);
    };
    std::thread a(run);
    std::thread b(run);
    a.join();
    b.join();
    // Sorting removes the finishing order, so a test can compare the list with a fixed one.
    results.sort();
    return results;
}

} // namespace testsupport
