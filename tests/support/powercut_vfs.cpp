/*
 * Wraps the platform's SQLite file layer to simulate a power cut at a chosen operation. Writes,
 * truncations and syncs of databases, WAL files and journals are counted, and the bytes they
 * replace are kept until the next successful sync. When the count reaches the chosen number, every
 * tracked file is put back to its last synced state and the process ends on the spot. The state is
 * global and guarded by one mutex, so install() must come before the first connection is opened.
 */
#include "support/powercut_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace powercut {
namespace {

// Bytes a write or a truncation replaced inside the durable part of a file.
struct Undo {
    sqlite3_int64 offset = 0;
    std::string old;
};

struct FileState {
    // -1 means the file has not been measured yet; pc_open then takes the size it finds as
    // durable.
    sqlite3_int64 durable_size = -1; // size at the last sync
    std::vector<Undo> undo;          // in writing order since the last sync
};

// There is one record for all files, so only the latest write of the whole process can be torn.
struct LastWrite {
    std::string path;
    sqlite3_int64 offset = 0;
    std::string data;
    bool unsynced = false;
};

// SQLite handles this object through a sqlite3_file pointer, so `base` must stay the first member.
// The real layer's own file object lies directly behind it in the same allocation.
struct PcFile {
    sqlite3_file base;
    sqlite3_file* real;
    const std::string* path; // null for files the cut leaves alone (temporary files)
};

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
std::recursive_mutex g_mutex;
std::map<std::string, FileState> g_files; // nodes never erased: PcFile keeps a pointer to the key
// Operations are numbered from 1, so a g_cut_at of 0 lets the program run to its end.
quint64 g_ops = 0;
quint64 g_cut_at = 0;
bool g_tear = false;
std::mt19937 g_rng;
LastWrite g_last;

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<PcFile*>(f)->real; }
const std::string* tracked(sqlite3_file* f) { return reinterpret_cast<PcFile*>(f)->path; }

// Puts every file back to its durable state and ends the process, as the machine would stop.
[[noreturn]] void cut()
{
    // Runs with g_mutex held, so no other tracked operation gets past its count meanwhile. Files
    // are reopened by path, which also reaches those SQLite has closed, and deleted ones are
    // skipped. The final _exit runs no destructors or exit handlers, so SQLite gets no chance to
    // tidy up.
    for (auto& [path, st] : g_files) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0)
            continue;
        // Newest first, because ranges may overlap: if A was overwritten by B and then by C, the
        // list holds A, B. Going backwards writes B and then A, the durable content.
        for (auto it = st.undo.rbegin(); it != st.undo.rend(); ++it)
            if (::pwrite(fd, it->old.data(), it->old.size(), off_t(it->offset)) < 0)
                break;
        // Removes what was appended since the last sync.
        if (st.durable_size >= 0 && ::ftruncate(fd, off_t(st.durable_size)) != 0) {
        }
        // A torn page: the first sectors of the last unsynced write reached the platter.
        if (g_tear && g_last.unsynced && g_last.path == path && g_last.data.size() > 512) {
            // A write of 4096 bytes has 8 sectors, and 1 to 7 of them are kept, so the page is
            // never complete. The size test above guarantees at least 2 sectors, without which
            // sectors - 2 would wrap around. This comes after the rollback, which would otherwise
            // erase the torn part.
            const size_t sectors = (g_last.data.size() + 511) / 512;
            const size_t keep = 1 + std::uniform_int_distribution<size_t>(0, sectors - 2)(g_rng);
            if (::pwrite(fd, g_last.data.data(), std::min(keep * 512, g_last.data.size()), off_t(g_last.offset)) <
                0) {
            }
        }
        ::close(fd);
    }
    ::_exit(CUT_EXIT_CODE);
}

// Counts one durable-state operation; the cut falls on it before it happens.
void count_op()
{
    // Callers count before they touch the file: with a cut at 3, operations 1 and 2 have happened
    // and the third has not.
    if (++g_ops == g_cut_at)
        cut();
}

// The bytes of [offset, offset + amount) that lie inside the durable size.
void keep_old(sqlite3_file* f, FileState& st, sqlite3_int64 offset, sqlite3_int64 amount)
{
    // Bytes past the durable size need no copy, since the cut truncates them away. With a durable
    // size of 4096, writing 4096 bytes at 2048 gives end = 4096, so 2048 bytes are kept.
    const sqlite3_int64 end = std::min(offset + amount, st.durable_size);
    if (end <= offset)
        return;
    Undo u;
    u.offset = offset;
    u.old.resize(size_t(end - offset));
    // A short read is accepted, as the file may have been truncated below its durable size;
    // SQLite's layers fill the rest with zeros. The truncation saved the true bytes in an earlier
    // entry, which the backward replay writes last.
    const int rc = real(f)->pMethods->xRead(real(f), u.old.data(), int(end - offset), offset);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
        return;
    st.undo.push_back(std::move(u));
}

int pc_close(sqlite3_file* f)
{
    // Closing is not a sync: the undo list stays, so a later cut still reverts unsynced changes.
    const int rc = real(f)->pMethods->xClose(real(f));
    return rc;
}
int pc_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset)
{
    return real(f)->pMethods->xRead(real(f), buf, amount, offset);
}
int pc_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset)
{
    // The old bytes have to be read before the real write replaces them. Untracked files go
    // straight through and are not counted.
    if (const std::string* path = tracked(f)) {
        std::lock_guard lock(g_mutex);
        count_op();
        FileState& st = g_files[*path];
        keep_old(f, st, offset, amount);
        g_last.path = *path;
        g_last.offset = offset;
        g_last.data.assign(static_cast<const char*>(buf), size_t(amount));
        g_last.unsynced = true;
    }
    return real(f)->pMethods->xWrite(real(f), buf, amount, offset);
}
int pc_truncate(sqlite3_file* f, sqlite3_int64 size)
{
    if (const std::string* path = tracked(f)) {
        std::lock_guard lock(g_mutex);
        count_op();
        FileState& st = g_files[*path];
        // The tail that disappears is saved: cutting a durable 8192 bytes to 4096 keeps the last
        // 4096. The durable size itself changes only at the next sync.
        if (size < st.durable_size)
            keep_old(f, st, size, st.durable_size - size);
    }
    return real(f)->pMethods->xTruncate(real(f), size);
}
int pc_sync(sqlite3_file* f, int flags)
{
    if (const std::string* path = tracked(f)) {
        std::lock_guard lock(g_mutex);
        count_op();
        // The count comes before the real sync, so a cut on this operation loses everything since
        // the previous one. Only a successful sync moves the durable state forward; after a
        // failure the undo list is still needed.
        const int rc = real(f)->pMethods->xSync(real(f), flags);
        if (rc == SQLITE_OK) {
            FileState& st = g_files[*path];
            sqlite3_int64 size = 0;
            real(f)->pMethods->xFileSize(real(f), &size);
            st.durable_size = size;
            st.undo.clear();
            // A pending write to another file can still be torn.
            if (g_last.path == *path)
                g_last.unsynced = false;
        }
        return rc;
    }
    return real(f)->pMethods->xSync(real(f), flags);
}
int pc_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int pc_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int pc_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int pc_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int pc_file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int pc_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int pc_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
// The shared-memory calls are forwarded uncounted: SQLite can rebuild the WAL index from the WAL
// file, so it is not part of the durable state.
int pc_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out)
{
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int pc_shm_lock(sqlite3_file* f, int offset, int n, int flags)
{
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void pc_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int pc_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int pc_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out)
{
    return real(f)->pMethods->xFetch(real(f), offset, amount, out);
}
int pc_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) { return real(f)->pMethods->xUnfetch(real(f), offset, p); }

// Version 3 tells SQLite that the shared-memory and fetch methods are present, so the real layer's
// files must provide them too.
const sqlite3_io_methods METHODS = {
    3,           pc_close,       pc_read,     pc_write,          pc_truncate,      pc_sync,
    pc_file_size, pc_lock,       pc_unlock,   pc_check_reserved, pc_file_control,  pc_sector_size,
    pc_device,    pc_shm_map,    pc_shm_lock, pc_shm_barrier,    pc_shm_unmap,     pc_fetch,
    pc_unfetch,
};

int pc_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags)
{
    auto* p = reinterpret_cast<PcFile*>(f);
    // install() enlarged szOsFile to make room for this second object.
    p->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(PcFile));
    p->path = nullptr;
    // SQLite calls xClose after a failed open if the methods are set, so they stay null until the
    // real open has succeeded.
    p->base.pMethods = nullptr;
    const int rc = g_real->xOpen(g_real, name, p->real, flags, out_flags);
    if (rc != SQLITE_OK)
        return rc;
    if (name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL))) {
        std::lock_guard lock(g_mutex);
        // Reopening a file finds its existing entry, so the durable size and undo list survive a
        // close. The map does not move its keys, which keeps the stored pointer valid.
        auto it = g_files.try_emplace(std::string(name)).first;
        if (it->second.durable_size < 0) {
            sqlite3_int64 size = 0;
            p->real->pMethods->xFileSize(p->real, &size);
            it->second.durable_size = size;
        }
        p->path = &it->first;
    }
    p->base.pMethods = &METHODS;
    return SQLITE_OK;
}

int pc_delete(sqlite3_vfs*, const char* name, int sync_dir)
{
    {
        // A deleted file is gone for good; were it created again, it starts empty.
        std::lock_guard lock(g_mutex);
        auto it = g_files.find(std::string(name));
        if (it != g_files.end()) {
            // The entry is kept, not erased, because open files may point to its key. A durable
            // size of 0 also stops pc_open from measuring a recreated file, so its content counts
            // as unsynced until the first sync.
            it->second.durable_size = 0;
            it->second.undo.clear();
            if (g_last.path == name)
                g_last.unsynced = false;
        }
    }
    return g_real->xDelete(g_real, name, sync_dir);
}

} // namespace

void install(quint64 cut_at, quint32 seed, bool tear)
{
    // The default layer must be looked up before ours takes its place. Copying it keeps the
    // platform's functions for everything except opening and deleting.
    g_real = sqlite3_vfs_find(nullptr);
    g_vfs = *g_real;
    g_vfs.zName = "powercut";
    g_vfs.szOsFile = int(sizeof(PcFile)) + g_real->szOsFile;
    g_vfs.xOpen = pc_open;
    g_vfs.xDelete = pc_delete;
    g_vfs.pNext = nullptr;
    g_cut_at = cut_at;
    g_tear = tear;
    // The same seed gives the same torn length, so a failing run can be repeated.
    g_rng.seed(seed);
    // The 1 makes this the default layer, so connections that name no other use it without being
    // changed.
    sqlite3_vfs_register(&g_vfs, 1);
}

} // namespace powercut
