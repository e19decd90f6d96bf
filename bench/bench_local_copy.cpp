// The sign-in local copy and the sign-in itself, on a private copy of each set:
//   copy/local/<size>      one checked copy (online backup, quick_check, rename, retention), next to
//                          the bare online backup of the same file (floor);
//   copy/check/<size>      the quick_check of a copy alone (what the check adds, off the cashier's path);
//   copy/unchanged/<size>  the sign-in when nothing changed since the newest copy (fingerprint only);
//   signin/window/<size>   sign-in accepted → main window built, shown and painted, with the real pages
//                          (the copy then runs on its own thread, cancelled when the window goes).
#include "config.h"
#include "core/backup.h"
#include "core/settings.h"
#include "database/database.h"
#include "support/dataset.h"
#include "ui/main_window.h"
#include "ui/prompter.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <sqlite3.h>

#include <cstdio>
#include <memory>

namespace {

void bare_backup(const QString& source, const QString& target)
{
    QFile::remove(target);
    sqlite3* src = nullptr;
    sqlite3* dst = nullptr;
    sqlite3_open_v2(source.toUtf8().constData(), &src, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_open_v2(target.toUtf8().constData(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    sqlite3_exec(dst, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    sqlite3_close_v2(dst);
    sqlite3_close_v2(src);
}

void clear_copies()
{
    for (const QString& f : QDir(config::backup_dir()).entryList(QDir::Files))
        QFile::remove(QDir(config::backup_dir()).filePath(f));
}

void register_size(const QString& size)
{
    auto copy = std::make_shared<benchsupport::ScratchCopy>(size);
    const QString path = copy->db_path();
    const QString home = copy->home();
    auto db = std::make_shared<std::unique_ptr<Database>>();
    auto enter = [home, path, db] {
        qputenv("APOTHIX_HOME", home.toUtf8());
        config::reset_paths();
        if (!*db)
            *db = std::make_unique<Database>(path); // upgrades the copy once
        return db->get();
    };
    enter();
    const int samples = size == QLatin1String("large") ? 3 : 5;

    benchsupport::Figure local;
    local.samples = samples;
    local.measured = [enter, path](benchmark::State& st) {
        enter();
        for (auto _ : st) {
            st.PauseTiming();
            clear_copies();
            st.ResumeTiming();
            const backup::CopyResult r = backup::make_copy({path, {}, false, nullptr});
            if (r.status != backup::CopyResult::Status::Made)
                st.SkipWithError("copy not made");
            st.counters["copy_ms"] = double(r.copy_ms);
            st.counters["check_ms"] = double(r.check_ms);
        }
    };
    local.floor = [enter, path](benchmark::State& st) {
        enter();
        const QString target = QDir(config::backup_dir()).filePath(QStringLiteral("floor.db"));
        for (auto _ : st)
            bare_backup(path, target);
        QFile::remove(target);
    };
    benchsupport::register_figure(QStringLiteral("copy/local/") + size, std::move(local));

    benchsupport::Figure check;
    check.samples = samples;
    check.measured = [enter, path](benchmark::State& st) {
        enter();
        clear_copies();
        const QString made = backup::make_copy({path, {}, false, nullptr}).path;
        for (auto _ : st) {
            sqlite3* c = nullptr;
            sqlite3_open_v2(made.toUtf8().constData(), &c, SQLITE_OPEN_READONLY, nullptr);
            sqlite3_exec(c, "PRAGMA quick_check", nullptr, nullptr, nullptr);
            sqlite3_close_v2(c);
        }
    };
    benchsupport::register_figure(QStringLiteral("copy/check/") + size, std::move(check));

    benchsupport::register_single(QStringLiteral("copy/unchanged/") + size, [enter, path](benchmark::State& st) {
        enter();
        clear_copies();
        backup::make_copy({path, {}, true, nullptr});
        for (auto _ : st) {
            const backup::CopyResult r = backup::make_copy({path, {}, true, nullptr});
            if (r.status != backup::CopyResult::Status::Unchanged)
                st.SkipWithError("a copy was made although nothing changed");
        }
    });

    benchsupport::Figure window;
    window.samples = samples;
    window.measured = [enter](benchmark::State& st) {
        Database* d = enter();
        const QVariantMap admin = d->fetchone(QStringLiteral("SELECT * FROM users ORDER BY role = 'admin' DESC, id LIMIT 1"))
                                      ->toMap();
        for (auto _ : st) {
            auto w = std::make_unique<PharmacieApp>(*d, admin);
            // Shown and painted: what the user waits for.
            QApplication::processEvents();
            w->repaint();
            st.PauseTiming();
            w.reset(); // cancels the copy started by the window
            clear_copies();
            st.ResumeTiming();
        }
    };
    benchsupport::register_figure(QStringLiteral("signin/window/") + size, std::move(window));
    // The sets on disk are shared: the scratch copies go with the registered closures.
    static std::vector<std::shared_ptr<void>> keep;
    keep.push_back(copy);
    keep.push_back(db);
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    prompter::set_non_interactive(true);
    benchmark::Initialize(&argc, argv);
    for (const QString& size : benchsupport::bench_sizes())
        register_size(size);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::ClearRegisteredBenchmarks();
    benchmark::Shutdown();
    return 0;
}
