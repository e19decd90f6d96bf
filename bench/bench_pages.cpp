// Page loads as the user waits for them: each built page shown again, refreshed as the main window
// does, laid out and painted (benchsupport::paint_now), on the demo data sets; next to the
// statements that refresh ran (recorded through SQLite's statement trace) replayed bare through
// the C API, every row stepped and every column read.
#include "core/settings.h"
#include "database/database.h"
#include "support/dataset.h"
#include "support/screen.h"
#include "ui/page.h"
#include "ui/page_factory.h"
#include "ui/prompter.h"

#include <QApplication>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Fixture {
    std::unique_ptr<benchsupport::ScratchCopy> copy;
    std::unique_ptr<Database> db;
    std::unique_ptr<SettingsManager> settings;
    QVariantMap user;
};

void register_size(const QString& size)
{
    auto fx = std::make_shared<Fixture>();
    fx->copy = std::make_unique<benchsupport::ScratchCopy>(size);
    qputenv("APOTHIX_HOME", fx->copy->home().toUtf8());
    fx->db = std::make_unique<Database>(fx->copy->db_path());
    fx->settings = std::make_unique<SettingsManager>(*fx->db);
    if (auto row = fx->db->fetchone(QStringLiteral("SELECT * FROM users WHERE role = 'admin' ORDER BY id LIMIT 1")))
        fx->user = row->toMap();
    const PageContext ctx{fx->db.get(), fx->settings.get(), fx->user};

    for (const QString& key : page_factory::keys()) {
        if (key == QLatin1String("pos") || key == QLatin1String("medicaments"))
            continue; // measured as screens (bench_screens), before and after a write
        std::shared_ptr<Page> page(page_factory::create_page(key, ctx, nullptr));
        page->resize(1366, 768);
        page->show();
        const auto statements = std::make_shared<std::vector<std::string>>(
            benchsupport::record_statements(fx->db->conn(), [&] { page->refresh(); }));
        if (statements->empty()) {
            page->hide();
            continue; // a placeholder reads nothing
        }
        benchsupport::paint_now(page.get());
        std::fprintf(stderr, "page/%s/%s: %zu statements\n", qPrintable(key), qPrintable(size), statements->size());
        benchsupport::register_pair(
            QStringLiteral("page/") + key + QLatin1Char('/') + size,
            [fx, page](benchmark::State& st) {
                for (auto _ : st) {
                    st.PauseTiming();
                    page->hide();
                    QCoreApplication::processEvents();
                    st.ResumeTiming();
                    page->show();
                    page->refresh();
                    if (benchsupport::paint_now(page.get()) == 0)
                        st.SkipWithError("the page was not painted");
                }
            },
            [fx, statements](benchmark::State& st) {
                sqlite3* bare = database::open_connection(fx->copy->db_path());
                for (auto _ : st)
                    benchsupport::replay(bare, *statements);
                sqlite3_close_v2(bare);
            });
    }
}

} // namespace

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
    // The registered closures hold pages and copies: release them while the application lives.
    benchmark::ClearRegisteredBenchmarks();
    benchmark::Shutdown();
    return 0;
}
