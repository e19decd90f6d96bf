// The activity journal on the demo sets: the page's load (first page and capped count) for each
// filter the pharmacist uses, next to the same statements run bare through the C API.
#include "core/dates.h"
#include "database/database.h"
#include "services/activity.h"
#include "support/dataset.h"

#include <QCoreApplication>
#include <sqlite3.h>

#include <memory>

namespace {

// Each case becomes an activity::Filter in register_size, which registers a pair for it: the
// service's fetch_page and count_capped on one side, bare_load on the other. Both sides read the
// same scratch copy with the same filter, so the gap between them is the cost of the service
// layer. The closures run long after registration and share ownership of the database and the
// copy.
struct Case {
    const char* name;
    int days;         // length of the period ending today
    bool one_user;
    const char* text;
};

const Case CASES[] = {
    {"month", 31, false, ""},
    {"month_user", 31, true, ""},
    {"month_text", 31, false, "FACTURE"},
    {"ten_years", 3660, false, ""},
    {"ten_years_user", 3660, true, ""},
};

// The statements fetch_page and count_capped run, with their parameters bound.
void bare_load(sqlite3* c, const activity::Filter& f)
{
    // The range is half-open: the upper bound is the start of the day after f.to, so entries of
    // the last day match up to its final second.
    const std::string from = dates::utc_day_start(f.from).toStdString();
    const std::string to = dates::utc_day_start(f.to.addDays(1)).toStdString();
    // The middle %1 is the placeholder and the outer signs stay, so FACTURE gives %FACTURE%, a
    // match anywhere in the column.
    const std::string like = QStringLiteral("%%1%").arg(f.text).toStdString();
    std::string where = " WHERE a.timestamp >= ?1 AND a.timestamp < ?2";
    // Parameters carry explicit numbers, so the text stays ?4 even when the user clause is left
    // out.
    if (f.user_id > 0)
        where += " AND a.user_id = ?3";
    if (!f.text.isEmpty())
        where += " AND (a.action LIKE ?4 OR a.details LIKE ?4)";
    const std::string page = "SELECT a.id, u.full_name, a.action, a.details, a.timestamp FROM activity_log a "
                             "LEFT JOIN users u ON u.id = a.user_id" + where +
                             " ORDER BY a.timestamp DESC, a.id DESC LIMIT 200";
    // The inner limit stops the scan early: 25,000 matching rows are counted as 10001.
    const std::string count = "SELECT COUNT(*) FROM (SELECT 1 FROM activity_log a" + where + " LIMIT 10001)";
    for (const std::string& sql : {page, count}) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr);
        sqlite3_bind_text(st, 1, from.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, to.c_str(), -1, SQLITE_TRANSIENT);
        // This repeats the condition that added ?3 to the SQL; the two must change together.
        if (f.user_id > 0)
            sqlite3_bind_int64(st, 3, f.user_id);
        if (!f.text.isEmpty())
            sqlite3_bind_text(st, 4, like.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW)
            for (int i = 0; i < sqlite3_column_count(st); ++i)
                benchmark::DoNotOptimize(sqlite3_column_text(st, i));
        sqlite3_finalize(st);
    }
}

void register_size(const QString& size)
{
    // Opening may upgrade the file: work on a private copy, never on the shared set.
    auto copy = std::make_shared<benchsupport::ScratchCopy>(size);
    const QString path = copy->db_path();
    auto db = std::make_shared<Database>(path);
    const QVariant admin = db->scalar(QStringLiteral("SELECT id FROM users WHERE role = 'admin' ORDER BY id LIMIT 1"));
    // The busiest worker, and the newest entry's local day as "today".
    const qint64 worker = db->scalar(QStringLiteral("SELECT user_id FROM activity_log WHERE user_id IS NOT NULL "
                                                    "GROUP BY user_id ORDER BY COUNT(*) DESC LIMIT 1"))
                              .toLongLong();
    const QDate today = QDate::fromString(
        db->scalar(QStringLiteral("SELECT max(timestamp) FROM activity_log")).toString().left(10), Qt::ISODate);
    for (const Case& c : CASES) {
        activity::Filter f;
        f.to = today;
        // Both ends are included, hence the 1: for 31 days ending on 31 March, this goes back 30
        // days to 1 March.
        f.from = today.addDays(1 - c.days);
        // Zero means every user, since bare_load adds its user clause only above zero.
        f.user_id = c.one_user ? worker : 0;
        f.text = QString::fromUtf8(c.text);
        benchsupport::register_pair(
            QStringLiteral("activity/%1/%2").arg(QString::fromLatin1(c.name), size),
            [db, admin, f](benchmark::State& st) {
                for (auto _ : st) {
                    benchmark::DoNotOptimize(activity::fetch_page(*db, admin, f, std::nullopt, 200));
                    benchmark::DoNotOptimize(activity::count_capped(*db, admin, f));
                }
            },
            [copy, path, f](benchmark::State& st) {
                // The connection is opened before the loop, so its cost stays out of the timings.
                sqlite3* bare = database::open_connection(path);
                for (auto _ : st)
                    bare_load(bare, f);
                sqlite3_close_v2(bare);
            });
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    for (const QString& size : benchsupport::bench_sizes())
        register_size(size);
    benchmark::RunSpecifiedBenchmarks();
    // Clearing destroys the closures, and with them the databases and copies, before the
    // application object goes.
    benchmark::ClearRegisteredBenchmarks();
    benchmark::Shutdown();
    return 0;
}
