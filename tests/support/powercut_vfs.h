#pragma once

#include <QtGlobal>

/// A test SQLite VFS that wraps the default one and simulates a power cut: it counts the writes,
/// truncations and syncs of the main database, its -wal and its journal, and at operation number
/// `cut_at` puts every file back to what its last sync made durable (optionally keeping a random
/// prefix of the last write, a torn page), then ends the process at once with CUT_EXIT_CODE.
namespace powercut {

inline constexpr int CUT_EXIT_CODE = 77;

/// Registers the VFS as the default for every connection opened afterwards. `seed` chooses the tear.
void install(quint64 cut_at, quint32 seed, bool tear);

} // namespace powercut
