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
// Floors
//   Every measured figure X is registered next to its floor, named "X/floor": the
//   same statements run bare through the SQLite C API (or, for a whole sale, one
//   durable commit of the same rows), measured in the same program run. bench/run
//   pairs each "X" with "X/floor" by name and prints median, floor and ratio.
//   Names look like "<area>/<what>/<size>", e.g. "search/keystroke/large" and
//   "search/keystroke/large/floor". A figure without a floor is printed with "-".
//   register_pair() registers both at once with the conventional names and the
//   wall-clock settings bench/run expects (real time, milliseconds).

#include <QString>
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

/// Registers `name` and `name + "/floor"` with real-time measurement in milliseconds.
using BenchFn = std::function<void(benchmark::State&)>;
void register_pair(const QString& name, BenchFn measured, BenchFn floor);
/// Registers a figure that has no floor.
void register_single(const QString& name, BenchFn measured);

}  // namespace benchsupport
