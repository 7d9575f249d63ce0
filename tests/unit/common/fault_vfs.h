#pragma once
// A SQLite VFS for tests that wraps the default one and makes the disk fail
// on demand: from the Nth write (or sync) on, every write (or sync) of any
// file SQLite has open returns the chosen code (SQLITE_FULL for a full disk,
// SQLITE_IOERR_WRITE / SQLITE_IOERR_FSYNC for a failing one), until Heal.
// Installed() registers it once for the test program as the default VFS, so
// a Store opened from then on (and a test's own Raw connection) goes through
// it; with no fault armed it only passes the calls on. Once for good,
// because a Store's connection may outlive the test that opened it.
#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

namespace ls::storage::testing {

class FaultVfs {
 public:
  enum class Op { Write, Sync };

  static FaultVfs& Installed() {
    static FaultVfs vfs;
    return vfs;
  }

  FaultVfs() {
    State& s = TheState();
    if (s.real) throw std::logic_error("one FaultVfs at a time");
    s = State{};
    s.real = sqlite3_vfs_find(nullptr);
    if (!s.real) throw std::runtime_error("no default SQLite VFS");
    vfs_ = *s.real;
    vfs_.iVersion = 2;  // no system call overrides
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + s.real->szOsFile;
    vfs_.zName = "ls-fault";
    vfs_.pNext = nullptr;
    vfs_.pAppData = nullptr;
    vfs_.xOpen = &Open;
    vfs_.xDelete = [](sqlite3_vfs*, const char* name, int syncDir) {
      return Real()->xDelete(Real(), name, syncDir);
    };
    vfs_.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
      return Real()->xAccess(Real(), name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs*, const char* name, int n, char* out) {
      return Real()->xFullPathname(Real(), name, n, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs*, const char* name) { return Real()->xDlOpen(Real(), name); };
    vfs_.xDlError = [](sqlite3_vfs*, int n, char* out) { Real()->xDlError(Real(), n, out); };
    vfs_.xDlSym = [](sqlite3_vfs*, void* lib, const char* name) {
      return Real()->xDlSym(Real(), lib, name);
    };
    vfs_.xDlClose = [](sqlite3_vfs*, void* lib) { Real()->xDlClose(Real(), lib); };
    vfs_.xRandomness = [](sqlite3_vfs*, int n, char* out) {
      return Real()->xRandomness(Real(), n, out);
    };
    vfs_.xSleep = [](sqlite3_vfs*, int us) { return Real()->xSleep(Real(), us); };
    vfs_.xCurrentTime = [](sqlite3_vfs*, double* out) {
      return Real()->xCurrentTime(Real(), out);
    };
    vfs_.xGetLastError = [](sqlite3_vfs*, int n, char* out) {
      return Real()->xGetLastError ? Real()->xGetLastError(Real(), n, out) : 0;
    };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
      return Real()->xCurrentTimeInt64(Real(), out);
    };
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK)
      throw std::runtime_error("the fault VFS could not be registered");
  }
  // Connections opened through it must be closed first.
  ~FaultVfs() {
    sqlite3_vfs_unregister(&vfs_);
    TheState() = State{};
  }
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  // The nth call of op from now (1: the next one) and every later one fail
  // with code.
  void FailFrom(Op op, int nth, int code) {
    State& s = TheState();
    s.op = op;
    s.countdown = nth;
    s.code = code;
    s.armed = true;
  }
  // The disk works again.
  void Heal() { TheState().armed = false; }
  // How many calls failed.
  int Failures() const { return TheState().failures; }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;  // the default VFS's file, right behind this one
  };
  struct State {
    sqlite3_vfs* real = nullptr;
    bool armed = false;
    Op op = Op::Write;
    int countdown = 0;
    int code = SQLITE_OK;
    int failures = 0;
  };
  static State& TheState() {
    static State state;
    return state;
  }
  static sqlite3_vfs* Real() { return TheState().real; }
  static sqlite3_file* RealFile(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  static const sqlite3_io_methods* M(sqlite3_file* f) { return RealFile(f)->pMethods; }

  // The code this call of op returns instead of doing it; SQLITE_OK: do it.
  static int Fault(Op op) {
    State& s = TheState();
    if (!s.armed || s.op != op) return SQLITE_OK;
    if (s.countdown > 1) {
      --s.countdown;
      return SQLITE_OK;
    }
    ++s.failures;
    return s.code;
  }

  static int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* f = reinterpret_cast<File*>(file);
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    const int rc = Real()->xOpen(Real(), name, f->real, flags, outFlags);
    // Our methods only over a file that is open: SQLite closes what has them.
    if (f->real->pMethods) f->base.pMethods = Methods();
    return rc;
  }

  static const sqlite3_io_methods* Methods() {
    static const sqlite3_io_methods methods = [] {
      sqlite3_io_methods m{};
      m.iVersion = 3;
      m.xClose = [](sqlite3_file* f) { return M(f)->xClose(RealFile(f)); };
      m.xRead = [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
        return M(f)->xRead(RealFile(f), out, n, at);
      };
      m.xWrite = [](sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
        if (const int rc = Fault(Op::Write)) return rc;
        return M(f)->xWrite(RealFile(f), in, n, at);
      };
      m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
        return M(f)->xTruncate(RealFile(f), size);
      };
      m.xSync = [](sqlite3_file* f, int flags) {
        if (const int rc = Fault(Op::Sync)) return rc;
        return M(f)->xSync(RealFile(f), flags);
      };
      m.xFileSize = [](sqlite3_file* f, sqlite3_int64* out) {
        return M(f)->xFileSize(RealFile(f), out);
      };
      m.xLock = [](sqlite3_file* f, int level) { return M(f)->xLock(RealFile(f), level); };
      m.xUnlock = [](sqlite3_file* f, int level) { return M(f)->xUnlock(RealFile(f), level); };
      m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        return M(f)->xCheckReservedLock(RealFile(f), out);
      };
      m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return M(f)->xFileControl(RealFile(f), op, arg);
      };
      m.xSectorSize = [](sqlite3_file* f) { return M(f)->xSectorSize(RealFile(f)); };
      m.xDeviceCharacteristics = [](sqlite3_file* f) {
        return M(f)->xDeviceCharacteristics(RealFile(f));
      };
      m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return M(f)->iVersion >= 2 ? M(f)->xShmMap(RealFile(f), region, size, extend, out)
                                   : SQLITE_IOERR_SHMMAP;
      };
      m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        return M(f)->xShmLock(RealFile(f), offset, n, flags);
      };
      m.xShmBarrier = [](sqlite3_file* f) { M(f)->xShmBarrier(RealFile(f)); };
      m.xShmUnmap = [](sqlite3_file* f, int deleteFlag) {
        return M(f)->xShmUnmap(RealFile(f), deleteFlag);
      };
      // No memory-mapped pages: every read goes through xRead.
      m.xFetch = [](sqlite3_file*, sqlite3_int64, int, void** out) {
        *out = nullptr;
        return SQLITE_OK;
      };
      m.xUnfetch = [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; };
      return m;
    }();
    return &methods;
  }

  sqlite3_vfs vfs_{};
};

}  // namespace ls::storage::testing
