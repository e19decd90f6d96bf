/*
 * Supplies benchmarks with demo databases and registers their timings. A data set is built once
 * per size by running the admin program, then kept under a shared root and reused by later runs.
 * Benchmarks work on a ScratchCopy, a temporary copy of that set, so their writes don't reach the
 * shared one. The registration functions all lead to `register_one`, which times single runs and
 * adds a 95th percentile. Setup failures end the process, whereas differing query results only
 * mark the benchmark as failed.
 */
#include "support/dataset.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>
#include <stdexcept>

namespace benchsupport {
namespace {

// Directories are named by size alone, so a changed seed has no effect on sets already built until
// they are deleted.
const int kSeed = 1;

QString data_root()
{
    const QByteArray env = qgetenv("APOTHIX_BENCH_DATA");
    return env.isEmpty() ? QStringLiteral(APOTHIX_BENCH_DATA_DIR) : QString::fromLocal8Bit(env);
}

QString db_in(const QString& home) { return home + QStringLiteral("/data/pharma.db"); }

// Exits at once with status 2, without unwinding the caller's locals.
[[noreturn]] void fail(const QString& what)
{
    std::fprintf(stderr, "bench: %s\n", qPrintable(what));
    std::exit(2);
}

// Builds in a sibling directory, such as typical.partial, and renames it at the end, so `home`
// appears only when complete. The caller holds the size's lock and has removed `home`, since the
// rename doesn't replace an existing directory.
void build(const QString& size, const QString& home)
{
    const QString partial = home + QStringLiteral(".partial");
    QDir(partial).removeRecursively();
    if (!QDir().mkpath(partial))
        fail(QStringLiteral("cannot create ") + partial);
    std::fprintf(stderr, "bench: building the %s data set in %s\n", qPrintable(size), qPrintable(home));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APOTHIX_HOME"), partial);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral(APOTHIX_ADMIN_BIN),
            {QStringLiteral("demo"), QStringLiteral("--size"), size, QStringLiteral("--seed"), QString::number(kSeed)});
    // -1 waits without a limit, as a large set may take long. The exit code means something only
    // after a normal exit, hence the order of the tests.
    if (!p.waitForStarted(-1) || !p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit ||
        p.exitCode() != 0)
        fail(QStringLiteral("apothix-admin demo --size ") + size + QStringLiteral(" failed"));
    if (!QFileInfo::exists(db_in(partial)))
        fail(QStringLiteral("apothix-admin demo left no database in ") + partial);
    if (!QDir().rename(partial, home))
        fail(QStringLiteral("cannot publish ") + home);
}

// Nearest rank, without interpolation: 15 samples give ceil(14.25) = 15, the largest, while 20
// give the 19th.
double percentile_95(const std::vector<double>& v)
{
    if (v.empty())
        return 0;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    const size_t rank = size_t(std::ceil(0.95 * double(s.size())));
    return s.at(std::max<size_t>(rank, 1) - 1);
}

void register_one(const QString& name, BenchFn fn, int samples, bool manual_time)
{
    // This Google Benchmark copies the name; keep a stable copy anyway for older releases.
    static std::list<std::string> names;
    // A list doesn't move its elements as it grows, so pointers handed out earlier stay valid.
    names.push_back(name.toStdString());
    auto* b = benchmark::RegisterBenchmark(names.back().c_str(), [fn](benchmark::State& st) { fn(st); });
    // With manual time, `fn` has to report each iteration's time itself. Otherwise wall time is
    // used, which includes waiting for the disk.
    if (manual_time)
        b->UseManualTime();
    else
        b->UseRealTime();
    // One iteration per repetition makes every sample a single run, so the percentile is taken
    // over runs and not over averages.
    b->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(samples > 0 ? samples : default_samples())
        ->ComputeStatistics("p95", percentile_95);
}

}  // namespace

// Splits the list and drops blanks around names: "tiny, large," gives tiny and large. Unknown
// names are caught later, in `dataset_home`.
QStringList bench_sizes()
{
    const QByteArray env = qgetenv("APOTHIX_BENCH_SIZES");
    const QString list = env.isEmpty() ? QStringLiteral("typical,large") : QString::fromLocal8Bit(env);
    QStringList out;
    for (const QString& s : list.split(QLatin1Char(','), Qt::SkipEmptyParts))
        out << s.trimmed();
    return out;
}

QString dataset_home(const QString& size)
{
    static const QStringList known = {QStringLiteral("tiny"), QStringLiteral("small"), QStringLiteral("typical"),
                                      QStringLiteral("large")};
    if (!known.contains(size))
        fail(QStringLiteral("unknown data set size: ") + size);
    const QString root = data_root();
    QDir().mkpath(root);
    const QString home = root + QLatin1Char('/') + size;
    if (QFileInfo::exists(db_in(home)))
        return home;
    QLockFile lock(root + QLatin1Char('/') + size + QStringLiteral(".lock"));
    // By default a lock older than 30 seconds counts as stale; zero turns that off, so a long
    // build keeps its lock.
    lock.setStaleLockTime(0);
    if (!lock.lock())
        fail(QStringLiteral("cannot lock ") + root);
    // Looked up again under the lock, because another process may have finished the set while this
    // one waited.
    if (!QFileInfo::exists(db_in(home))) {
        QDir(home).removeRecursively();
        build(size, home);
    }
    return home;
}

QString dataset_path(const QString& size) { return db_in(dataset_home(size)); }

ScratchCopy::ScratchCopy(const QString& size) : m_dir(std::make_unique<QTemporaryDir>())
{
    const QString src = dataset_path(size);
    if (!m_dir->isValid() || !QDir().mkpath(m_dir->path() + QStringLiteral("/data")))
        fail(QStringLiteral("cannot create a scratch directory"));
    // Committed changes may still sit only in the write-ahead log, so it is copied along with the
    // database when present.
    for (const QString& suffix : {QString(), QStringLiteral("-wal")}) {
        if (QFileInfo::exists(src + suffix) && !QFile::copy(src + suffix, db_path() + suffix))
            fail(QStringLiteral("cannot copy ") + src + suffix);
    }
}

// Destroying `m_dir` deletes the directory, so the Database using it should be closed first.
ScratchCopy::~ScratchCopy() = default;

QString ScratchCopy::home() const { return m_dir->path(); }

QString ScratchCopy::db_path() const { return db_in(home()); }

// Unset, unreadable, zero and negative values all give 15.
int default_samples()
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("APOTHIX_BENCH_SAMPLES", &ok);
    return ok && n > 0 ? n : 15;
}

// Registers up to three benchmarks under one name, skipping an empty floor or baseline. A sample
// count of 0 stands for the default.
void register_figure(const QString& name, Figure figure)
{
    register_one(name, std::move(figure.measured), figure.samples, figure.manual_time);
    if (figure.floor)
        register_one(name + QStringLiteral("/floor"), std::move(figure.floor), figure.samples, figure.manual_time);
    if (figure.baseline)
        register_one(name + QStringLiteral("/baseline"), std::move(figure.baseline), figure.samples,
                     figure.manual_time);
}

void register_pair(const QString& name, BenchFn measured, BenchFn floor)
{
    register_figure(name, Figure{std::move(measured), std::move(floor), {}, 0, false});
}

void register_single(const QString& name, BenchFn measured)
{
    register_figure(name, Figure{std::move(measured), {}, {}, 0, false});
}

// Order counts as well as content. If one list is the start of the other, the row reported is the
// shorter length: {1,2,3} against {1,2} differ at row 2, counting from 0.
bool require_same_rows(benchmark::State& state, const QList<qint64>& fast, const QList<qint64>& literal,
                       const QString& what)
{
    if (fast == literal)
        return true;
    qsizetype at = 0;
    while (at < fast.size() && at < literal.size() && fast.at(at) == literal.at(at))
        ++at;
    const QString msg = QStringLiteral("%1: %2 rows, the literal query %3; first difference at row %4")
                            .arg(what)
                            .arg(fast.size())
                            .arg(literal.size())
                            .arg(at);
    std::fprintf(stderr, "bench: %s\n", qPrintable(msg));
    state.SkipWithError(qPrintable(msg));
    return false;
}

}  // namespace benchsupport
