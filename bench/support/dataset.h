#pragma once

// Shared helpers for the benchmark programs.
//
// Data sets
//   dataset_path("typical") returns the path of a cached demo database
//   (bench/data/<size>/data/pharma.db), building it first with
//   `apothix-admin demo --size <size> --seed 1` when it is missing. Several bench
//   programs may ask at once: the build is serialised by a lock file and published
//   by a rename, so a half-built set is never used. Treat the cached file as
//   read-only; a bench that writes takes a scratch_copy() first.
//   bench_sizes() is the list of sizes to run on: $APOTHIX_BENCH_SIZES
//   (comma-separated, e.g. "small") or "typical,large" by default.
//
// Figures, floors and baselines
//   Every measured figure X may be registered with a floor "X/floor" and a baseline
//   "X/baseline", measured in the same program run:
//     floor     a true lower bound of the work: the same statements run bare through the
//               SQLite C API, one durable commit of the same rows, zlib and OpenSSL alone;
//     baseline  the straightforward implementation the figure replaces or is judged
//               against: the literal query, a bare Qt dialog, a `cp` of the file.
//   bench/run pairs them by name and prints median, p95, floor, baseline and the ratios.
//   Names look like "<area>/<what>/<size>". Each repetition runs the loop body once
//   (one wait of the user), so the median and the 95th percentile are over single
//   waits; the number of samples is $APOTHIX_BENCH_SAMPLES (default 15) unless a figure
//   asks for fewer (a whole backup).

#include <QString>
#include <QList>
#include <QStringList>
#include <benchmark/benchmark.h>
#include <functional>
#include <memory>

class QTemporaryDir;

namespace benchsupport {

/// Sizes to benchmark on, from $APOTHIX_BENCH_SIZES or "typical,large".
QStringList bench_sizes();

/// The base directory (APOTHIX_HOME layout) of the cached demo set for a size; built if missing.
QString dataset_home(const QString& size);
/// The cached demo database file for a size; built if missing.
QString dataset_path(const QString& size);

/// A private copy of a size's data set in a temporary directory, for benches that write.
class ScratchCopy {
public:
    explicit ScratchCopy(const QString& size);
    ~ScratchCopy();
    ScratchCopy(const ScratchCopy&) = delete;
    ScratchCopy& operator=(const ScratchCopy&) = delete;
    /// Base directory of the copy (set APOTHIX_HOME to it to open it like the program).
    QString home() const;
    /// The copied database file.
    QString db_path() const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

using BenchFn = std::function<void(benchmark::State&)>;

struct Figure {
    BenchFn measured;
    BenchFn floor;    ///< empty: no floor
    BenchFn baseline; ///< empty: no baseline
    int samples = 0;  ///< 0: $APOTHIX_BENCH_SAMPLES or 15
    bool manual_time = false; ///< the loop body reports its own time (State::SetIterationTime)
};
/// Registers `name`, `name/floor` and `name/baseline` (those given), timed as wall-clock milliseconds.
void register_figure(const QString& name, Figure figure);
/// Registers `name` and `name + "/floor"`.
void register_pair(const QString& name, BenchFn measured, BenchFn floor);
/// Registers a figure that has no floor.
void register_single(const QString& name, BenchFn measured);

/// The number of samples a figure takes by default.
int default_samples();

/// Marks the benchmark failed (bench/run then exits 1) when the fast path's ids differ from the
/// literal query's, ids and order alike. Returns true when they are equal.
bool require_same_rows(benchmark::State& state, const QList<qint64>& fast, const QList<qint64>& literal,
                       const QString& what);

}  // namespace benchsupport
