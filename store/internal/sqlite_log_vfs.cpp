#include "store/internal/sqlite_log_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace halyard::store::internal {
namespace batched_log {
namespace {

constexpr const char* kName = "halyard-batched-log";
// A log frame's header; its bytes 4 to 7 hold, in a frame that commits, the
// database's size in pages after the commit, and 0 in any other frame.
constexpr int kFrameHeader = 24;
constexpr int kLogHeader = 32;
// The most one write of the library's own file layer takes (it masks a
// longer length to its low 17 bits): gathered bytes that would pass it are
// written first.
constexpr size_t kMaxGathered = 0x1ffff;

sqlite3_vfs* realVfs = nullptr;

// Our part of each file; the real file follows it in the same block.
struct LayerFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool log;
  bool commitNext;  // the last frame header written was a committing one
  unsigned char* buf;
  size_t len;
  size_t cap;
  sqlite3_int64 start;  // the file offset of buf[0]
  // A database file and its connection's log file, each the other's peer
  // while both are open.
  LayerFile* peer;
  const char* dbName;  // a database file's name as its pager passed it
};

// The open database files by the name their pager passed: a log file's name
// leads to it (sqlite3_filename_database gives back the same pointer).
std::mutex openMu;
std::unordered_map<const char*, LayerFile*>& openDatabases() {
  static auto* open = new std::unordered_map<const char*, LayerFile*>();
  return *open;
}

// The library's lock on the log's writing, and the one way to take it back.
constexpr int kWriteLock = 0;
constexpr int kReleaseWrite = SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE;

LayerFile* layer(sqlite3_file* f) { return reinterpret_cast<LayerFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return layer(f)->real; }

int flush(LayerFile* f) {
  if (f->len == 0) return SQLITE_OK;
  const size_t n = f->len;
  f->len = 0;
  return f->real->pMethods->xWrite(f->real, f->buf, static_cast<int>(n), f->start);
}

// A log operation other than an appending write sees the file as written.
int flushed(sqlite3_file* f) { return flush(layer(f)); }

int gather(LayerFile* f, const void* data, int amt, sqlite3_int64 off) {
  const size_t n = static_cast<size_t>(amt);
  if (f->len > 0 && (off != f->start + static_cast<sqlite3_int64>(f->len) || f->len + n > kMaxGathered)) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  if (n > kMaxGathered) return f->real->pMethods->xWrite(f->real, data, amt, off);
  if (f->len + n > f->cap) {
    size_t cap = f->cap ? f->cap : 64 * 1024;
    while (cap < f->len + n) cap *= 2;
    cap = std::min(cap, kMaxGathered);
    auto* grown = static_cast<unsigned char*>(sqlite3_realloc64(f->buf, cap));
    if (grown == nullptr) {
      if (int rc = flush(f); rc != SQLITE_OK) return rc;
      return f->real->pMethods->xWrite(f->real, data, amt, off);
    }
    f->buf = grown;
    f->cap = cap;
  }
  if (f->len == 0) f->start = off;
  std::memcpy(f->buf + f->len, data, n);
  f->len += n;
  return SQLITE_OK;
}

int xWrite(sqlite3_file* file, const void* data, int amt, sqlite3_int64 off) {
  LayerFile* f = layer(file);
  if (!f->log) return f->real->pMethods->xWrite(f->real, data, amt, off);
  if (int rc = gather(f, data, amt, off); rc != SQLITE_OK) return rc;
  if (amt == kFrameHeader && off >= kLogHeader) {
    const auto* h = static_cast<const unsigned char*>(data);
    f->commitNext = (h[4] | h[5] | h[6] | h[7]) != 0;
    return SQLITE_OK;
  }
  // After a committing frame's header every write goes at once until the
  // next frame's header: its page, and whatever the library adds after it
  // (with a sync per commit, frames that pad the log to a sector, whose
  // page it may write in two parts around the sync).
  return f->commitNext ? flush(f) : SQLITE_OK;
}

int xClose(sqlite3_file* file) {
  LayerFile* f = layer(file);
  {
    std::lock_guard lock(openMu);
    if (f->dbName != nullptr) openDatabases().erase(f->dbName);
    if (f->peer != nullptr) f->peer->peer = nullptr;
    f->peer = nullptr;
  }
  int rc = flush(f);
  int closed = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  sqlite3_free(f->buf);
  f->buf = nullptr;
  f->cap = 0;
  return rc != SQLITE_OK ? rc : closed;
}

int xRead(sqlite3_file* f, void* data, int amt, sqlite3_int64 off) {
  if (int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xRead(real(f), data, amt, off);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xTruncate(real(f), size);
}
int xSync(sqlite3_file* f, int flags) {
  if (int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xSync(real(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFileSize(real(f), size);
}
int xLock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int xUnlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int xCheckReservedLock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int xFileControl(sqlite3_file* f, int op, void* arg) {
  if (int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int xSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int xDeviceCharacteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
// A transaction that ends without a commit leaves the frames it spilled
// before gathered; another connection may write its own in their place as
// soon as the lock is back, so they are dropped, never written. A commit
// has written all of its own by then.
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  if (offset == kWriteLock && flags == kReleaseWrite && layer(f)->peer != nullptr) layer(f)->peer->len = 0;
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int xShmUnmap(sqlite3_file* f, int deleteFlag) { return real(f)->pMethods->xShmUnmap(real(f), deleteFlag); }
int xFetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  if (int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFetch(real(f), off, amt, out);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }

// One table of methods for each version the real file's may have: a file
// answers only what its own table offers.
sqlite3_io_methods methodsOfVersion(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = xClose;
  m.xRead = xRead;
  m.xWrite = xWrite;
  m.xTruncate = xTruncate;
  m.xSync = xSync;
  m.xFileSize = xFileSize;
  m.xLock = xLock;
  m.xUnlock = xUnlock;
  m.xCheckReservedLock = xCheckReservedLock;
  m.xFileControl = xFileControl;
  m.xSectorSize = xSectorSize;
  m.xDeviceCharacteristics = xDeviceCharacteristics;
  if (version >= 2) {
    m.xShmMap = xShmMap;
    m.xShmLock = xShmLock;
    m.xShmBarrier = xShmBarrier;
    m.xShmUnmap = xShmUnmap;
  }
  if (version >= 3) {
    m.xFetch = xFetch;
    m.xUnfetch = xUnfetch;
  }
  return m;
}

const sqlite3_io_methods kMethods[] = {methodsOfVersion(1), methodsOfVersion(2), methodsOfVersion(3)};

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  LayerFile* f = layer(file);
  std::memset(f, 0, sizeof(LayerFile));
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  int rc = realVfs->xOpen(realVfs, name, f->real, flags, outFlags);
  const sqlite3_io_methods* m = f->real->pMethods;
  // A failed open may still leave methods to close with; none: nothing to do.
  if (m == nullptr) return rc;
  f->log = (flags & SQLITE_OPEN_WAL) != 0;
  if (name != nullptr && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0) {
    std::lock_guard lock(openMu);
    if (flags & SQLITE_OPEN_MAIN_DB) {
      f->dbName = name;
      openDatabases()[name] = f;
    } else if (auto it = openDatabases().find(sqlite3_filename_database(name)); it != openDatabases().end()) {
      f->peer = it->second;
      it->second->peer = f;
    }
  }
  const int version = m->iVersion < 1 ? 1 : (m->iVersion > 3 ? 3 : m->iVersion);
  f->base.pMethods = &kMethods[version - 1];
  return rc;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDir) { return realVfs->xDelete(realVfs, name, syncDir); }
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return realVfs->xAccess(realVfs, name, flags, out);
}
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return realVfs->xFullPathname(realVfs, name, n, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) { return realVfs->xDlOpen(realVfs, name); }
void xDlError(sqlite3_vfs*, int n, char* out) { realVfs->xDlError(realVfs, n, out); }
void (*xDlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return realVfs->xDlSym(realVfs, h, sym); }
void xDlClose(sqlite3_vfs*, void* h) { realVfs->xDlClose(realVfs, h); }
int xRandomness(sqlite3_vfs*, int n, char* out) { return realVfs->xRandomness(realVfs, n, out); }
int xSleep(sqlite3_vfs*, int us) { return realVfs->xSleep(realVfs, us); }
int xCurrentTime(sqlite3_vfs*, double* out) { return realVfs->xCurrentTime(realVfs, out); }
int xGetLastError(sqlite3_vfs*, int n, char* out) {
  return realVfs->xGetLastError ? realVfs->xGetLastError(realVfs, n, out) : 0;
}
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  if (realVfs->iVersion >= 2 && realVfs->xCurrentTimeInt64) return realVfs->xCurrentTimeInt64(realVfs, out);
  double days = 0;
  int rc = realVfs->xCurrentTime(realVfs, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

sqlite3_vfs vfs{};

}  // namespace
}  // namespace batched_log

const char* BatchedLogVfsName() {
  using namespace batched_log;
  static std::once_flag once;
  std::call_once(once, [] {
    realVfs = sqlite3_vfs_find(nullptr);
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(LayerFile)) + realVfs->szOsFile;
    vfs.mxPathname = realVfs->mxPathname;
    vfs.zName = kName;
    vfs.xOpen = xOpen;
    vfs.xDelete = xDelete;
    vfs.xAccess = xAccess;
    vfs.xFullPathname = xFullPathname;
    vfs.xDlOpen = xDlOpen;
    vfs.xDlError = xDlError;
    vfs.xDlSym = xDlSym;
    vfs.xDlClose = xDlClose;
    vfs.xRandomness = xRandomness;
    vfs.xSleep = xSleep;
    vfs.xCurrentTime = xCurrentTime;
    vfs.xGetLastError = xGetLastError;
    vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) std::abort();
  });
  return kName;
}

}  // namespace halyard::store::internal
