/*
 * Links the pharmacy to HQ, exchanges changes with it and trims the log of those changes. set-hq
 * stores the address and token that sync later reads back from the database, and a complete sync
 * ends with the same prune() that prune-outbox runs by hand. Bad arguments return 2 before a link
 * is stored, an exchange starts or a prune runs.
 */
#include "admin/sync_cmd.h"

#include "core/errors.h"
#include "database/database.h"
#include "services/hq_link.h"
#include "services/outbox_retention.h"
#include "services/sync_client.h"

#include <QTextStream>
#include <iostream>
#include <string>

namespace admin {

int run_set_hq(const QStringList& args)
{
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QString usage = QStringLiteral(
        "usage: apothix-admin set-hq --url <https://...> [--pharmacy-id N]   (jeton sur l'entrée standard)\n");
    // The options are positional: --url comes first, and --pharmacy-id may only follow it.
    if ((args.size() != 2 && args.size() != 4) || args.at(0) != QLatin1String("--url")) {
        err << usage;
        return 2;
    }
    // Zero means "not given": the stored number is then left alone, which is why an explicit value
    // must be above zero.
    qint64 pharmacy_id = 0;
    if (args.size() == 4) {
        bool ok = false;
        pharmacy_id = args.at(3).toLongLong(&ok);
        if (args.at(2) != QLatin1String("--pharmacy-id") || !ok || pharmacy_id <= 0) {
            err << usage;
            return 2;
        }
    }
    const QString url = args.at(1).trimmed();
    QString token;
    // An empty address removes the link, so no token is read and the command does not wait for
    // input.
    if (!url.isEmpty()) {
        std::string line;
        if (!std::getline(std::cin, line) || QString::fromUtf8(line.c_str()).trimmed().isEmpty()) {
            err << "Aucun jeton lu sur l'entrée standard.\n";
            return 1;
        }
        token = QString::fromUtf8(line.c_str()).trimmed();
    }
    Database db;
    hq_link::store(db, url, token);
    if (pharmacy_id > 0)
        hq_link::store_pharmacy_id(db, pharmacy_id);
    if (url.isEmpty()) {
        out << "Liaison HQ supprimée.\n";
        return 0;
    }
    // Reading the link back makes the summary show what was stored, including a pharmacy number
    // set earlier.
    const hq_link::Link link = hq_link::read(db);
    // The end of a long token helps tell two apart; a short one is not shown at all.
    const QString tail = link.token.size() >= 16 ? link.token.right(4) : QString();
    out << "HQ : " << link.url << "\n"
        << "Jeton : " << QString(link.token.size() - tail.size(), QLatin1Char('*')) << tail << " (protégé)\n"
        << "Pharmacie n° " << link.pharmacy_id << " de la chaîne\n";
    return 0;
}

int run_sync(const QStringList& args)
{
    QTextStream out(stdout);
    QTextStream err(stderr);
    bool push = true;
    bool pull = true;
    bool ping = false;
    bool full = false;
    if (args.size() > 1) {
        err << "usage: apothix-admin sync [--ping | --push | --pull | --full]\n";
        return 2;
    }
    // Each comparison overwrites the defaults, so --push turns pull off and --pull turns push off.
    // An unknown word leaves all the flags false, which is how it is caught below.
    if (args.size() == 1) {
        const QString& a = args.first();
        ping = a == QLatin1String("--ping");
        push = a == QLatin1String("--push");
        pull = a == QLatin1String("--pull");
        full = a == QLatin1String("--full");
        if (full)
            push = pull = true;
        if (!ping && !push && !pull) {
            err << "usage: apothix-admin sync [--ping | --push | --pull | --full]\n";
            return 2;
        }
    }
    Database db;
    const hq_link::Link link = hq_link::read(db);
    // A problem with the link stops the run only when there is no token; otherwise the exchange is
    // attempted.
    if (!link.problem.isEmpty() && link.token.isEmpty()) {
        err << link.problem << "\n";
        return 1;
    }
    try {
        SyncClient client(db, link.url, link.token, link.pharmacy_id);
        // A ping returns before the run lock is taken, so it neither waits for another run nor
        // moves data.
        if (ping) {
            const QVariantMap answer = client.ping();
            for (auto it = answer.constBegin(); it != answer.constEnd(); ++it)
                out << it.key() << ": " << it.value().toString() << "\n";
            return 0;
        }
        // One run for both directions: the window's timer or a second tool waits its turn.
        const sync_client::RunLock lock(db.db_path());
        // A full push does not replace the normal run: once complete, it goes on to the push and
        // pull below. When a full push is still needed, a plain push is refused, but --pull alone
        // goes ahead.
        if (full) {
            const outbox_retention::FullPushStats f =
                outbox_retention::full_push(db, link.url, link.token, link.pharmacy_id);
            out << "full  sent=" << f.sent << " rounds=" << f.rounds << " superseded=" << f.superseded << "\n";
            if (!f.complete) {
                out.flush();
                err << "Envoi complet interrompu : HQ n'a rien accepté ; relancez « apothix-admin sync --full ».\n";
                return 1;
            }
        } else if (push && outbox_retention::full_push_needed(db)) {
            out.flush();
            err << "Le journal des modifications a été limité tant que la pharmacie était autonome : "
                   "lancez d'abord « apothix-admin sync --full ».\n";
            return 1;
        }
        if (push) {
            const sync_client::PushStats s = client.push_pending();
            out << "push  sent=" << s.sent << " failed=" << s.failed << " rounds=" << s.rounds << "\n";
            // A failed push ends the run here, so neither the pull nor the prune takes place.
            if (s.failed > 0) {
                out.flush();
                err << client.last_error().value_or(QStringLiteral("Envoi vers HQ échoué.")) << "\n";
                return 1;
            }
        }
        if (pull) {
            const sync_client::PullStats s = client.pull_remote();
            out << "pull  applied=" << s.applied << " ignored=" << s.ignored << " rounds=" << s.rounds << "\n";
        }
        // Accepted rows past their age go; pending ones never do.
        const outbox_retention::PruneStats p = outbox_retention::prune(
            db, outbox_retention::retention_days(db), outbox_retention::standalone_max(db));
        if (p.sent_removed > 0)
            out << "Journal : " << p.sent_removed << " modifications envoyées anciennes supprimées\n";
        out << "En attente d'envoi : " << client.pending_count() << "\n";
    } catch (const SyncError& e) {
        // QTextStream buffers, so the progress lines are flushed first to appear before the error.
        out.flush();
        err << e.message() << "\n";
        return 1;
    }
    return 0;
}

// Options come in name and value pairs and replace the stored settings for this run only. If one
// is repeated, the last value wins.
int run_prune_outbox(const QStringList& args)
{
    QTextStream out(stdout);
    QTextStream err(stderr);
    Database db;
    int days = outbox_retention::retention_days(db);
    qint64 keep = outbox_retention::standalone_max(db);
    for (int i = 0; i < args.size(); i += 2) {
        // A name without a value leaves ok false, and so does a value that is not a number; both
        // end in the usage message. --days is capped, so 50000 becomes 36500 and the cast to int
        // cannot overflow.
        bool ok = i + 1 < args.size();
        const qint64 v = ok ? args.at(i + 1).toLongLong(&ok) : 0;
        if (ok && v >= 0 && args.at(i) == QLatin1String("--days"))
            days = int(qMin<qint64>(v, 36500));
        else if (ok && v >= 0 && args.at(i) == QLatin1String("--keep"))
            keep = v;
        else {
            err << "usage: apothix-admin prune-outbox [--days N] [--keep N]\n";
            return 2;
        }
    }
    const outbox_retention::PruneStats p = outbox_retention::prune(db, days, keep);
    out << "Envoyées depuis plus de " << days << " jours, supprimées : " << p.sent_removed << "\n";
    if (p.standalone_removed > 0)
        out << "Installation autonome : " << p.standalone_removed << " anciennes supprimées (" << keep
            << " gardées) ; pour rejoindre une chaîne, « apothix-admin sync --full ».\n";
    out << "En attente d'envoi : "
        << db.scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE sent_at IS NULL")).toLongLong() << "\n";
    return 0;
}

} // namespace admin
