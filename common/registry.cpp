#include "common/registry.h"

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/sqlite_db.h"

namespace nb {
namespace {

// Marks our files so that another SQLite database placed at the registry's
// path (or handed to restore as a hive) is refused instead of misread.
constexpr int32_t kApplicationId = 0x4E425247;  // "NBRG"; also written literally in kSchemaSql
constexpr int kSchemaVersion = 1;
constexpr int64_t kTopKeyId = 1;

// Limits of the Windows registry, kept so that what we store can go back there.
constexpr size_t kMaxKeyNameLen = 255;
constexpr size_t kMaxDepth = 512;
constexpr size_t kMaxValueNameLen = 16383;
constexpr size_t kMaxValueBytes = 4u << 20;

std::atomic<int> g_busy_timeout_ms{5000};
// Bumped in a forked child: a SQLite connection must not be used across fork,
// so the child abandons what it inherited and opens its own.
std::atomic<unsigned> g_fork_generation{0};

// path_fold holds the full key path, ASCII-lowercased, each component preceded
// by a backslash ("" for the top key). The sub-tree of P is then the range
// [P + "\", P + "]") plus P itself, an index range scan.
constexpr const char kSchemaSql[] =
    "CREATE TABLE reg_key("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  path_fold TEXT NOT NULL UNIQUE,"
    "  last_write INTEGER NOT NULL);"
    "CREATE INDEX reg_key_parent ON reg_key(parent, id);"
    "CREATE TABLE reg_value("
    "  id INTEGER PRIMARY KEY,"
    "  key_id INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  name_fold TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(key_id, name_fold));"
    "PRAGMA application_id = 1312969287;"
    "PRAGMA user_version = 1;";

enum StmtId : int {
  kFindKey,
  kKeyInfo,
  kReadValue,
  kUpsertValue,
  kTouchKey,
  kInsertKey,
  kDeleteValue,
  kEnumSubKeys,
  kEnumValues,
  kTreeKeys,
  kTreeValues,
  kDeleteTreeValues,
  kDeleteTreeKeys,
  kDeleteSubKeys,
  kStmtCount
};

// Indexed by StmtId.
constexpr const char* kStmtSql[kStmtCount] = {
    "SELECT id FROM reg_key WHERE path_fold = ?1",
    "SELECT id, parent, last_write FROM reg_key WHERE path_fold = ?1",
    "SELECT v.type, v.data FROM reg_key k JOIN reg_value v ON v.key_id = k.id"
    " WHERE k.path_fold = ?1 AND v.name_fold = ?2",
    "INSERT INTO reg_value(key_id, name, name_fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(key_id, name_fold) DO UPDATE SET type = excluded.type, data = excluded.data",
    "UPDATE reg_key SET last_write = ?2 WHERE id = ?1",
    "INSERT INTO reg_key(parent, name, path_fold, last_write) VALUES(?1, ?2, ?3, ?4)",
    "DELETE FROM reg_value WHERE key_id = ?1 AND name_fold = ?2",
    "SELECT name FROM reg_key WHERE parent = ?1 ORDER BY id",
    "SELECT v.name, v.type, v.data FROM reg_key k JOIN reg_value v ON v.key_id = k.id"
    " WHERE k.path_fold = ?1 ORDER BY v.id",
    "SELECT id, parent, name FROM reg_key"
    " WHERE path_fold = ?1 OR (path_fold >= ?2 AND path_fold < ?3) ORDER BY id",
    "SELECT key_id, name, type, data FROM reg_value WHERE key_id IN (SELECT id FROM reg_key"
    " WHERE path_fold = ?1 OR (path_fold >= ?2 AND path_fold < ?3)) ORDER BY id",
    "DELETE FROM reg_value WHERE key_id IN (SELECT id FROM reg_key"
    " WHERE path_fold = ?1 OR (path_fold >= ?2 AND path_fold < ?3))",
    "DELETE FROM reg_key WHERE path_fold = ?1 OR (path_fold >= ?2 AND path_fold < ?3)",
    "DELETE FROM reg_key WHERE path_fold >= ?2 AND path_fold < ?3",
};

// One open database with its prepared statements. `db` is declared first so
// the statements are finalised before the connection closes.
struct Conn {
  SqliteDb db;
  SqliteStmt stmts[kStmtCount];
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  unsigned fork_generation = 0;
  int busy_ms = 0;
  bool schema_ok = false;
  int txn_depth = 0;
  bool txn_failed = false;
};

thread_local std::unique_ptr<Conn> t_conn;

void OnForkChild() {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Names and paths

char FoldChar(char ch) {
  return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
}

std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = FoldChar(ch);
  return out;
}

// A key path split into its components. `fold` is the path_fold form.
struct KeyPath {
  std::vector<std::string_view> parts;
  std::string fold;
};

// Accepts "", "A", "A\B"; one leading and one trailing backslash are ignored.
// Empty components, control characters and over-long names are refused.
bool ParseKeyPath(std::string_view key, KeyPath* out) {
  out->parts.clear();
  out->fold.clear();
  if (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  if (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  if (key.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t end = key.find('\\', start);
    std::string_view part =
        key.substr(start, end == std::string_view::npos ? key.npos : end - start);
    if (part.empty() || part.size() > kMaxKeyNameLen) return false;
    // Control characters (NUL, line breaks) would make a key unreadable in
    // exports; Windows takes only printable characters either.
    for (char ch : part) {
      if (static_cast<unsigned char>(ch) < 0x20) return false;
    }
    out->parts.push_back(part);
    if (out->parts.size() > kMaxDepth) return false;
    out->fold.push_back('\\');
    out->fold += Fold(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

bool ValidValueName(std::string_view name) {
  return name.size() <= kMaxValueNameLen && name.find('\0') == name.npos;
}

bool KnownType(uint32_t type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_BINARY || type == REG_DWORD ||
         type == REG_MULTI_SZ;
}

uint64_t NowFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr uint64_t kEpochDelta = 116444736000000000ULL;  // 1601-01-01 to 1970-01-01
  return static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100 +
         kEpochDelta;
}

// ---------------------------------------------------------------------------
// Error reports

int ErrnoForSqlite(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return EBUSY;
    case SQLITE_NOMEM:
      return ENOMEM;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return EACCES;
    case SQLITE_FULL:
      return ENOSPC;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
    case SQLITE_ERROR:  // e.g. "no such table": not our database
      return EUCLEAN;
    case SQLITE_CANTOPEN:
      return ENOENT;
    case SQLITE_TOOBIG:
      return E2BIG;
    default:
      return EIO;
  }
}

// Reports one failure and returns 0. The extra text names the key, the value
// (after " : ") and, for database failures, SQLite's own explanation.
int Fail(uint32_t site, int err, std::string_view key, std::string_view name, const char* detail) {
  std::string extra(key);
  if (!name.empty()) {
    extra += " : ";
    extra += name;
  }
  if (detail != nullptr && *detail != '\0') {
    extra += " (";
    extra += detail;
    extra += ")";
  }
  errno = err;
  return ReportError(site, kReportDebug, nullptr, extra.c_str());
}

int DbFail(uint32_t site, Conn* c, int rc, std::string_view key, std::string_view name = {}) {
  const char* msg = c->db ? sqlite3_errmsg(c->db.get()) : sqlite3_errstr(rc);
  return Fail(site, ErrnoForSqlite(rc), key, name, msg);
}

// ---------------------------------------------------------------------------
// Statements

// Resets and unbinds a cached statement when the operation is done with it.
class StmtUse {
 public:
  StmtUse(Conn* c, StmtId id) {
    SqliteStmt& slot = c->stmts[id];
    if (!slot) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v3(c->db.get(), kStmtSql[id], -1, SQLITE_PREPARE_PERSISTENT, &s,
                             nullptr) != SQLITE_OK) {
        return;
      }
      slot = SqliteStmt(s);
    }
    s_ = slot.get();
  }
  ~StmtUse() {
    if (s_ != nullptr) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;

  sqlite3_stmt* get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }
  void Text(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void Int(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void Blob(int i, std::span<const uint8_t> v) {
    // A zero-length blob must still be a blob, not NULL (the column is NOT NULL).
    static const uint8_t kEmpty = 0;
    sqlite3_bind_blob(s_, i, v.empty() ? &kEmpty : v.data(), static_cast<int>(v.size()),
                      SQLITE_TRANSIENT);
  }
  int Step() { return sqlite3_step(s_); }
  std::string_view ColText(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p == nullptr ? std::string_view() : std::string_view(p, sqlite3_column_bytes(s_, i));
  }
  std::span<const uint8_t> ColBlob(int i) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, i));
    int n = sqlite3_column_bytes(s_, i);
    return p == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(p, n);
  }
  int64_t ColInt(int i) const { return sqlite3_column_int64(s_, i); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// The error code of a statement that could not be prepared.
int PrepareError(Conn* c) {
  int rc = sqlite3_errcode(c->db.get());
  return rc == SQLITE_OK ? SQLITE_ERROR : rc;
}

void FillValue(uint32_t type, std::span<const uint8_t> bytes, RegValue* out) {
  out->type = type;
  out->size = static_cast<uint32_t>(bytes.size());
  out->data.assign(bytes.begin(), bytes.end());
  if (out->data.size() < 4) out->data.resize(4, 0);
}

// ---------------------------------------------------------------------------
// Connections

// Reads the two header marks. 1 = ours, 2 = a fresh empty database, 0 = other
// (not ours, corrupt, unreadable); `*rc` gets SQLite's code on failure.
int SchemaState(sqlite3* db, int* rc) {
  // One statement reads one snapshot: separate reads of the two marks could
  // straddle another connection's creation of the store and see a mix of
  // before and after that no store ever had.
  SqliteStmt s = PrepareSqlite(db,
                               "SELECT (SELECT application_id FROM pragma_application_id),"
                               " (SELECT user_version FROM pragma_user_version),"
                               " (SELECT count(*) FROM sqlite_master)");
  if (!s) {
    *rc = sqlite3_errcode(db);
    return 0;
  }
  const int step = sqlite3_step(s.get());
  if (step != SQLITE_ROW) {
    *rc = step;
    return 0;
  }
  const int app = sqlite3_column_int(s.get(), 0);
  const int version = sqlite3_column_int(s.get(), 1);
  const int tables = sqlite3_column_int(s.get(), 2);
  if (app == kApplicationId && version == kSchemaVersion) return 1;
  // An empty file is fresh; a database with tables of its own is not ours.
  if (app == 0 && version == 0 && tables == 0) return 2;
  *rc = SQLITE_NOTADB;
  return 0;
}

int CreateSchema(sqlite3* db) {
  int rc = ExecSqlite(db, kSchemaSql);
  if (rc != SQLITE_OK) return rc;
  SqliteStmt s = PrepareSqlite(
      db, "INSERT INTO reg_key(id, parent, name, path_fold, last_write) VALUES(1, 0, '', '', ?1)");
  if (!s) return sqlite3_errcode(db);
  sqlite3_bind_int64(s.get(), 1, static_cast<int64_t>(NowFileTime()));
  rc = sqlite3_step(s.get());
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Turns an OpenSqlite failure message into an errno (the owner is gone, so
// the code is not at hand any more).
int ErrnoForOpenMessage(const std::string& msg) {
  if (msg.find("locked") != msg.npos || msg.find("busy") != msg.npos) return EBUSY;
  if (msg.find("not a database") != msg.npos || msg.find("malformed") != msg.npos) return EUCLEAN;
  if (msg.find("unable to open") != msg.npos || msg.find("readonly") != msg.npos) return EACCES;
  return EIO;
}

enum class OpenResult { kOk, kMissing, kError };

// This thread's connection to the registry database, (re)opened when the
// machine root changed, the file was replaced, or the process forked. A
// missing database (or one without our schema yet) is kMissing for readers;
// writers (`create`) make the directories, the file and the schema. Failures
// are reported with `key` as extra text.
OpenResult GetConn(bool create, std::string_view key, Conn** out) {
  static std::once_flag fork_hook;
  std::call_once(fork_hook, [] { pthread_atfork(nullptr, nullptr, OnForkChild); });
  Conn* c = t_conn.get();
  if (c != nullptr && c->fork_generation != g_fork_generation.load(std::memory_order_relaxed)) {
    // Inherited across fork: never touch it again, not even to close it.
    (void)t_conn.release();
    c = nullptr;
  }
  if (c != nullptr && c->txn_depth > 0) {
    *out = c;
    return OpenResult::kOk;
  }
  const std::string path = RegistryDbPath();
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (c != nullptr && (!exists || c->path != path || c->dev != st.st_dev || c->ino != st.st_ino)) {
    t_conn.reset();
    c = nullptr;
  }
  if (c == nullptr) {
    if (!exists) {
      if (!create) {
        errno = ENOENT;
        return OpenResult::kMissing;
      }
      std::string dir = path.substr(0, path.rfind('/'));
      if (MakeDirs(dir) == 0) {
        Fail(3001, errno != 0 ? errno : EACCES, key, {}, dir.c_str());
        return OpenResult::kError;
      }
    }
    const int busy = g_busy_timeout_ms.load(std::memory_order_relaxed);
    std::string err;
    SqliteDb db = OpenSqlite(path, create, busy, &err);
    // Switching a new file to WAL needs an exclusive lock, and SQLite answers
    // "locked" at once (without waiting) when two connections do it at the
    // same moment. Retry for up to the busy timeout.
    for (int waited = 0; !db && ErrnoForOpenMessage(err) == EBUSY && waited < busy; waited += 5) {
      ::usleep(5000);
      err.clear();
      db = OpenSqlite(path, create, busy, &err);
    }
    if (!db) {
      Fail(3002, ErrnoForOpenMessage(err), key, {}, (path + ": " + err).c_str());
      return OpenResult::kError;
    }
    if (::stat(path.c_str(), &st) != 0) {
      Fail(3003, errno, key, {}, path.c_str());
      return OpenResult::kError;
    }
    auto fresh = std::make_unique<Conn>();
    fresh->db = std::move(db);
    fresh->path = path;
    fresh->dev = st.st_dev;
    fresh->ino = st.st_ino;
    fresh->fork_generation = g_fork_generation.load(std::memory_order_relaxed);
    fresh->busy_ms = busy;
    t_conn = std::move(fresh);
    c = t_conn.get();
  }
  const int busy = g_busy_timeout_ms.load(std::memory_order_relaxed);
  if (c->busy_ms != busy) {
    sqlite3_busy_timeout(c->db.get(), busy);
    c->busy_ms = busy;
  }
  if (!c->schema_ok) {
    int rc = SQLITE_OK;
    int state = SchemaState(c->db.get(), &rc);
    if (state == 0) {
      DbFail(3004, c, rc, key, {});
      return OpenResult::kError;
    }
    if (state == 2) {
      if (!create) {
        errno = ENOENT;
        return OpenResult::kMissing;
      }
      // Several processes may create the store at once: decide again under
      // the write lock.
      rc = ExecSqlite(c->db.get(), "BEGIN IMMEDIATE");
      if (rc != SQLITE_OK) {
        DbFail(3005, c, rc, key, {});
        return OpenResult::kError;
      }
      state = SchemaState(c->db.get(), &rc);
      if (state == 2) rc = CreateSchema(c->db.get());
      if (state == 0 || rc != SQLITE_OK || (rc = ExecSqlite(c->db.get(), "COMMIT")) != SQLITE_OK) {
        DbFail(3006, c, rc == SQLITE_OK ? SQLITE_NOTADB : rc, key, {});
        ExecSqlite(c->db.get(), "ROLLBACK");
        return OpenResult::kError;
      }
    }
    c->schema_ok = true;
  }
  *out = c;
  return OpenResult::kOk;
}

// The site codes of OpenKey's checks, in the order it makes them.
struct OpenSites {
  uint32_t path;         // an invalid key path
  uint32_t name = 0;     // an invalid value name; 0: the routine takes none
  uint32_t missing = 0;  // no database for a reader; 0: the caller answers that
};

// How every public routine that names a key begins: `key` parsed into `*kp`,
// `name` checked (when sites.name is set), then this thread's connection in
// `*c`, created for a writer (`create`). A reader that finds no database gets
// kMissing, reported (ENOENT) only when sites.missing is set, else left to
// the caller with nothing reported. kError: the failure is reported.
OpenResult OpenKey(std::string_view key, std::string_view name, bool create, const OpenSites& sites,
                   KeyPath* kp, Conn** c) {
  if (!ParseKeyPath(key, kp)) {
    Fail(sites.path, EINVAL, key, name, "invalid key path");
    return OpenResult::kError;
  }
  if (sites.name != 0 && !ValidValueName(name)) {
    Fail(sites.name, EINVAL, key, name, "invalid value name");
    return OpenResult::kError;
  }
  const OpenResult r = GetConn(create, key, c);
  if (r == OpenResult::kMissing && sites.missing != 0) {
    Fail(sites.missing, ENOENT, key, name, "no registry database");
    return OpenResult::kError;
  }
  return r;
}

// A write transaction that joins an enclosing one of the same connection. An
// inner failure marks the whole transaction failed, so the outermost level
// rolls back instead of committing half of the work.
class WriteTxn {
 public:
  explicit WriteTxn(Conn* c) : c_(c) {}
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;
  ~WriteTxn() {
    if (!active_) return;
    --c_->txn_depth;
    if (outer_) {
      if (sqlite3_get_autocommit(c_->db.get()) == 0) ExecSqlite(c_->db.get(), "ROLLBACK");
    } else {
      c_->txn_failed = true;
    }
  }
  int Begin() {
    if (c_->txn_depth > 0) {
      ++c_->txn_depth;
      active_ = true;
      return SQLITE_OK;
    }
    int rc = ExecSqlite(c_->db.get(), "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return rc;
    c_->txn_depth = 1;
    c_->txn_failed = false;
    outer_ = true;
    active_ = true;
    return SQLITE_OK;
  }
  int Commit() {
    active_ = false;
    --c_->txn_depth;
    if (!outer_) return SQLITE_OK;
    int rc = c_->txn_failed ? SQLITE_ABORT : ExecSqlite(c_->db.get(), "COMMIT");
    if (rc != SQLITE_OK && sqlite3_get_autocommit(c_->db.get()) == 0) {
      ExecSqlite(c_->db.get(), "ROLLBACK");
    }
    return rc;
  }

 private:
  Conn* c_;
  bool outer_ = false;
  bool active_ = false;
};

// A read snapshot for multi-statement reads; a no-op inside a write
// transaction, which already is one.
class ReadTxn {
 public:
  explicit ReadTxn(Conn* c) : c_(c) {}
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;
  ~ReadTxn() {
    if (active_) ExecSqlite(c_->db.get(), "COMMIT");
  }
  int Begin() {
    if (sqlite3_get_autocommit(c_->db.get()) == 0) return SQLITE_OK;
    int rc = ExecSqlite(c_->db.get(), "BEGIN");
    active_ = rc == SQLITE_OK;
    return rc;
  }

 private:
  Conn* c_;
  bool active_ = false;
};

// ---------------------------------------------------------------------------
// Building blocks; each returns a SQLite code and leaves reporting to callers.

// SQLITE_ROW with `*id` set, SQLITE_DONE when the key is missing, or an error.
int FindKey(Conn* c, const std::string& fold, int64_t* id) {
  StmtUse s(c, kFindKey);
  if (!s) return PrepareError(c);
  s.Text(1, fold);
  int rc = s.Step();
  if (rc == SQLITE_ROW) *id = s.ColInt(0);
  return rc;
}

int TouchKey(Conn* c, int64_t id, uint64_t now) {
  StmtUse s(c, kTouchKey);
  if (!s) return PrepareError(c);
  s.Int(1, id);
  s.Int(2, static_cast<int64_t>(now));
  int rc = s.Step();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Finds or creates every component of `kp`; `*id` gets the last one's id.
int CreateChain(Conn* c, const KeyPath& kp, int64_t* id) {
  int64_t parent = kTopKeyId;
  std::string fold;
  const uint64_t now = NowFileTime();
  for (std::string_view part : kp.parts) {
    fold.push_back('\\');
    fold += Fold(part);
    int64_t found = 0;
    int rc = FindKey(c, fold, &found);
    if (rc == SQLITE_DONE) {
      StmtUse ins(c, kInsertKey);
      if (!ins) return PrepareError(c);
      ins.Int(1, parent);
      ins.Text(2, part);
      ins.Text(3, fold);
      ins.Int(4, static_cast<int64_t>(now));
      rc = ins.Step();
      if (rc != SQLITE_DONE) return rc;
      found = sqlite3_last_insert_rowid(c->db.get());
      if ((rc = TouchKey(c, parent, now)) != SQLITE_OK) return rc;
    } else if (rc != SQLITE_ROW) {
      return rc;
    }
    parent = found;
  }
  *id = parent;
  return SQLITE_OK;
}

int UpsertValue(Conn* c, int64_t key_id, std::string_view name, uint32_t type,
                std::span<const uint8_t> data) {
  StmtUse s(c, kUpsertValue);
  if (!s) return PrepareError(c);
  s.Int(1, key_id);
  s.Text(2, name);
  s.Text(3, Fold(name));
  s.Int(4, type);
  s.Blob(5, data);
  int rc = s.Step();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void BindSubtree(StmtUse& s, const std::string& fold) {
  s.Text(1, fold);
  s.Text(2, fold + "\\");
  s.Text(3, fold + "]");
}

// Deletes the whole sub-tree of `fold`, or (keep_top) everything in it but
// the top key itself, which stays with no values and no sub-keys.
int DeleteSubtree(Conn* c, const std::string& fold, bool keep_top) {
  {
    StmtUse s(c, kDeleteTreeValues);
    if (!s) return PrepareError(c);
    BindSubtree(s, fold);
    int rc = s.Step();
    if (rc != SQLITE_DONE) return rc;
  }
  StmtUse s(c, keep_top ? kDeleteSubKeys : kDeleteTreeKeys);
  if (!s) return PrepareError(c);
  BindSubtree(s, fold);
  int rc = s.Step();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Reads the sub-tree of `fold` depth-first. SQLITE_DONE when the top key is
// missing.
int ReadTreeIn(Conn* c, const std::string& fold, std::vector<RegTreeKey>* tree) {
  struct Node {
    int64_t id;
    int64_t parent;
    std::string name;
    std::vector<size_t> children;
    std::vector<RegNamedValue> values;
  };
  std::vector<Node> nodes;
  std::unordered_map<int64_t, size_t> index;
  {
    StmtUse s(c, kTreeKeys);
    if (!s) return PrepareError(c);
    BindSubtree(s, fold);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      Node n{s.ColInt(0), s.ColInt(1), std::string(s.ColText(2)), {}, {}};
      index.emplace(n.id, nodes.size());
      nodes.push_back(std::move(n));
    }
    if (rc != SQLITE_DONE) return rc;
  }
  if (nodes.empty()) return SQLITE_DONE;
  // Rows come in id order and a key is always created after its parent, so
  // the first row is the top key and every parent precedes its children.
  for (size_t i = 1; i < nodes.size(); ++i) {
    auto it = index.find(nodes[i].parent);
    if (it == index.end() || it->second >= i) return SQLITE_CORRUPT;
    nodes[it->second].children.push_back(i);
  }
  {
    StmtUse s(c, kTreeValues);
    if (!s) return PrepareError(c);
    BindSubtree(s, fold);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      auto it = index.find(s.ColInt(0));
      if (it == index.end()) continue;
      RegNamedValue v;
      v.name = std::string(s.ColText(1));
      FillValue(static_cast<uint32_t>(s.ColInt(2)), s.ColBlob(3), &v.value);
      nodes[it->second].values.push_back(std::move(v));
    }
    if (rc != SQLITE_DONE) return rc;
  }
  tree->clear();
  tree->reserve(nodes.size());
  // Depth-first, iteratively so a deep tree cannot exhaust the stack.
  std::vector<std::pair<size_t, std::string>> stack;
  stack.emplace_back(0, std::string());
  while (!stack.empty()) {
    auto [i, path] = std::move(stack.back());
    stack.pop_back();
    Node& n = nodes[i];
    for (auto ch = n.children.rbegin(); ch != n.children.rend(); ++ch) {
      stack.emplace_back(*ch, path.empty() ? nodes[*ch].name : path + "\\" + nodes[*ch].name);
    }
    tree->push_back(RegTreeKey{std::move(path), std::move(n.values)});
  }
  return SQLITE_OK;
}

// Joins a top key path and a path relative to it.
std::string JoinPath(std::string_view top, std::string_view rel) {
  std::string out(top);
  if (!rel.empty()) {
    if (!out.empty() && out.back() != '\\') out.push_back('\\');
    out += rel;
  }
  return out;
}

// Writes `tree` below `top` (created when missing). Reports its own failures
// (sites 3200-3219) with the key or value concerned; returns 1 or 0.
int WriteTreeIn(Conn* c, std::string_view top, const std::vector<RegTreeKey>& tree, bool replace) {
  KeyPath top_kp;
  if (!ParseKeyPath(top, &top_kp)) return Fail(3200, EINVAL, top, {}, "invalid key path");
  int64_t top_id = 0;
  int rc = CreateChain(c, top_kp, &top_id);
  if (rc != SQLITE_OK) return DbFail(3201, c, rc, top);
  if (replace) {
    rc = DeleteSubtree(c, top_kp.fold, true);
    if (rc != SQLITE_OK) return DbFail(3202, c, rc, top);
  }
  const uint64_t now = NowFileTime();
  for (const RegTreeKey& k : tree) {
    const std::string full = JoinPath(top, k.path);
    KeyPath kp;
    if (!ParseKeyPath(full, &kp)) return Fail(3203, EINVAL, full, {}, "invalid key path");
    int64_t id = 0;
    rc = CreateChain(c, kp, &id);
    if (rc != SQLITE_OK) return DbFail(3204, c, rc, full);
    for (const RegNamedValue& v : k.values) {
      if (!ValidValueName(v.name)) return Fail(3205, EINVAL, full, v.name, "invalid value name");
      if (!KnownType(v.value.type)) return Fail(3206, EINVAL, full, v.name, "unsupported type");
      if (v.value.size > v.value.data.size() || v.value.size > kMaxValueBytes ||
          (v.value.type == REG_DWORD && v.value.size != 4)) {
        return Fail(3207, EINVAL, full, v.name, "bad data size");
      }
      rc = UpsertValue(c, id, v.name, v.value.type,
                       std::span<const uint8_t>(v.value.data.data(), v.value.size));
      if (rc != SQLITE_OK) return DbFail(3208, c, rc, full, v.name);
    }
    if (!k.values.empty() && (rc = TouchKey(c, id, now)) != SQLITE_OK) {
      return DbFail(3209, c, rc, full);
    }
  }
  return 1;
}

// Opens a hive file. Hives are single self-contained files (rollback journal,
// not WAL) so they can be copied around like the Windows ones.
SqliteDb OpenHive(const std::string& path, bool create, std::string* err) {
  sqlite3* raw = nullptr;
  int flags = create ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    *err = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return {};
  }
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public routines

namespace {

// RegReadValue; with `missing_ok` a value that is not in its (existing) key
// gives 2 without a report.
int ReadValue(std::string_view key, std::string_view name, RegValue* out, bool missing_ok) {
  KeyPath kp;
  Conn* c = nullptr;
  if (OpenKey(key, name, false, {3010, 3011, 3012}, &kp, &c) != OpenResult::kOk) return 0;
  StmtUse s(c, kReadValue);
  if (!s) return DbFail(3013, c, PrepareError(c), key, name);
  s.Text(1, kp.fold);
  s.Text(2, Fold(name));
  int rc = s.Step();
  if (rc == SQLITE_ROW) {
    if (out != nullptr) FillValue(static_cast<uint32_t>(s.ColInt(0)), s.ColBlob(1), out);
    return 1;
  }
  if (rc != SQLITE_DONE) return DbFail(3014, c, rc, key, name);
  int64_t id = 0;
  rc = FindKey(c, kp.fold, &id);
  if (rc == SQLITE_ROW && missing_ok) {
    errno = ENOENT;
    return 2;
  }
  if (rc == SQLITE_ROW) return Fail(3015, ENOENT, key, name, "no such value");
  if (rc == SQLITE_DONE) return Fail(3016, ENOENT, key, name, "no such key");
  return DbFail(3017, c, rc, key, name);
}

int ReadString(std::string_view key, std::string_view name, std::string* value, bool missing_ok) {
  RegValue v;
  const int read = ReadValue(key, name, &v, missing_ok);
  if (read != 1) return read;
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) {
    return Fail(3025, EINVAL, key, name, "not a REG_SZ");
  }
  if (value != nullptr) {
    const char* p = reinterpret_cast<const char*>(v.data.data());
    value->assign(p, ::strnlen(p, v.size));
  }
  return 1;
}

}  // namespace

int RegReadValue(std::string_view key, std::string_view name, RegValue* out) {
  return ReadValue(key, name, out, false);
}

int RegReadDword(std::string_view key, std::string_view name, uint32_t* value) {
  RegValue v;
  if (RegReadValue(key, name, &v) == 0) return 0;
  // Another type counts as missing: never converted.
  if (v.type != REG_DWORD || v.size != 4) return Fail(3020, EINVAL, key, name, "not a REG_DWORD");
  if (value != nullptr) std::memcpy(value, v.data.data(), 4);
  return 1;
}

int RegReadOptionalDword(std::string_view key, std::string_view name, uint32_t* value) {
  RegValue v;
  const int read = ReadValue(key, name, &v, true);
  if (read != 1) return read;
  if (v.type != REG_DWORD || v.size != 4) return Fail(3026, EINVAL, key, name, "not a REG_DWORD");
  if (value != nullptr) std::memcpy(value, v.data.data(), 4);
  return 1;
}

int RegReadString(std::string_view key, std::string_view name, std::string* value) {
  return ReadString(key, name, value, false);
}

int RegReadOptionalString(std::string_view key, std::string_view name, std::string* value) {
  return ReadString(key, name, value, true);
}

int RegWriteValue(std::string_view key, std::string_view name, uint32_t type,
                  std::span<const uint8_t> data) {
  KeyPath kp;
  if (!ParseKeyPath(key, &kp)) return Fail(3030, EINVAL, key, name, "invalid key path");
  if (!ValidValueName(name)) return Fail(3031, EINVAL, key, name, "invalid value name");
  if (!KnownType(type)) return Fail(3032, EINVAL, key, name, "unsupported type");
  if (data.size() > kMaxValueBytes) return Fail(3033, E2BIG, key, name, "value too large");
  if (type == REG_DWORD && data.size() != 4) {
    return Fail(3034, EINVAL, key, name, "a REG_DWORD takes 4 bytes");
  }
  Conn* c = nullptr;
  if (GetConn(true, key, &c) != OpenResult::kOk) return 0;
  WriteTxn txn(c);
  int rc = txn.Begin();
  if (rc != SQLITE_OK) return DbFail(3035, c, rc, key, name);
  int64_t id = 0;
  rc = FindKey(c, kp.fold, &id);
  if (rc == SQLITE_DONE) return Fail(3036, ENOENT, key, name, "no such key");
  if (rc != SQLITE_ROW) return DbFail(3037, c, rc, key, name);
  if ((rc = UpsertValue(c, id, name, type, data)) != SQLITE_OK)
    return DbFail(3038, c, rc, key, name);
  if ((rc = TouchKey(c, id, NowFileTime())) != SQLITE_OK) return DbFail(3039, c, rc, key, name);
  if ((rc = txn.Commit()) != SQLITE_OK) return DbFail(3040, c, rc, key, name);
  return 1;
}

int RegWriteDword(std::string_view key, std::string_view name, uint32_t value) {
  uint8_t bytes[4];
  std::memcpy(bytes, &value, 4);
  return RegWriteValue(key, name, REG_DWORD, bytes);
}

int RegWriteString(std::string_view key, std::string_view name, std::string_view value) {
  std::vector<uint8_t> bytes(value.begin(), value.end());
  bytes.push_back(0);
  return RegWriteValue(key, name, REG_SZ, bytes);
}

int RegDeleteValue(std::string_view key, std::string_view name) {
  KeyPath kp;
  Conn* c = nullptr;
  const OpenResult opened = OpenKey(key, name, false, {3045, 3046}, &kp, &c);
  if (opened == OpenResult::kMissing) return 2;
  if (opened != OpenResult::kOk) return 0;
  WriteTxn txn(c);
  int rc = txn.Begin();
  if (rc != SQLITE_OK) return DbFail(3047, c, rc, key, name);
  int64_t id = 0;
  rc = FindKey(c, kp.fold, &id);
  if (rc == SQLITE_DONE) {
    txn.Commit();  // nothing changed; a nested caller must not see a failure
    return 2;
  }
  if (rc != SQLITE_ROW) return DbFail(3048, c, rc, key, name);
  {
    StmtUse s(c, kDeleteValue);
    if (!s) return DbFail(3049, c, PrepareError(c), key, name);
    s.Int(1, id);
    s.Text(2, Fold(name));
    if ((rc = s.Step()) != SQLITE_DONE) return DbFail(3050, c, rc, key, name);
  }
  if (sqlite3_changes(c->db.get()) == 0) {
    txn.Commit();  // nothing changed; a nested caller must not see a failure
    return 2;
  }
  if ((rc = TouchKey(c, id, NowFileTime())) != SQLITE_OK) return DbFail(3051, c, rc, key, name);
  if ((rc = txn.Commit()) != SQLITE_OK) return DbFail(3052, c, rc, key, name);
  return 1;
}

int RegKeyExists(std::string_view key) {
  KeyPath kp;
  Conn* c = nullptr;
  const OpenResult opened = OpenKey(key, {}, false, {3055}, &kp, &c);
  if (opened == OpenResult::kMissing) return kp.parts.empty() ? 1 : 2;
  if (opened != OpenResult::kOk) return 0;
  int64_t id = 0;
  int rc = FindKey(c, kp.fold, &id);
  if (rc == SQLITE_ROW) return 1;
  if (rc == SQLITE_DONE) return 2;
  return DbFail(3056, c, rc, key);
}

int RegCreateKey(std::string_view key) {
  KeyPath kp;
  Conn* c = nullptr;
  if (OpenKey(key, {}, true, {3060}, &kp, &c) != OpenResult::kOk) return 0;
  WriteTxn txn(c);
  int rc = txn.Begin();
  if (rc != SQLITE_OK) return DbFail(3061, c, rc, key);
  int64_t id = 0;
  if ((rc = CreateChain(c, kp, &id)) != SQLITE_OK) return DbFail(3062, c, rc, key);
  if ((rc = txn.Commit()) != SQLITE_OK) return DbFail(3063, c, rc, key);
  return 1;
}

int RegDeleteTree(std::string_view key) {
  KeyPath kp;
  Conn* c = nullptr;
  const OpenResult opened = OpenKey(key, {}, false, {3065}, &kp, &c);
  if (opened == OpenResult::kError) return 0;
  if (kp.parts.empty()) return Fail(3066, EINVAL, key, {}, "the top key cannot be deleted");
  if (opened == OpenResult::kMissing) return 2;
  WriteTxn txn(c);
  int rc = txn.Begin();
  if (rc != SQLITE_OK) return DbFail(3067, c, rc, key);
  int64_t parent = 0;
  {
    StmtUse s(c, kKeyInfo);
    if (!s) return DbFail(3068, c, PrepareError(c), key);
    s.Text(1, kp.fold);
    rc = s.Step();
    if (rc == SQLITE_DONE) {
      txn.Commit();  // nothing changed; a nested caller must not see a failure
      return 2;
    }
    if (rc != SQLITE_ROW) return DbFail(3069, c, rc, key);
    parent = s.ColInt(1);
  }
  if ((rc = DeleteSubtree(c, kp.fold, false)) != SQLITE_OK) return DbFail(3070, c, rc, key);
  if ((rc = TouchKey(c, parent, NowFileTime())) != SQLITE_OK) return DbFail(3071, c, rc, key);
  if ((rc = txn.Commit()) != SQLITE_OK) return DbFail(3072, c, rc, key);
  return 1;
}

int RegCopyTree(std::string_view src, std::string_view dst) {
  // The target is checked first: opening for the source creates the database.
  KeyPath src_kp, dst_kp;
  if (!ParseKeyPath(dst, &dst_kp)) return Fail(3076, EINVAL, dst, {}, "invalid key path");
  Conn* c = nullptr;
  if (OpenKey(src, {}, true, {3075}, &src_kp, &c) != OpenResult::kOk) return 0;
  WriteTxn txn(c);
  int rc = txn.Begin();
  if (rc != SQLITE_OK) return DbFail(3077, c, rc, src);
  // The source is read whole before anything is written, so copying a key
  // into its own sub-tree terminates.
  std::vector<RegTreeKey> tree;
  rc = ReadTreeIn(c, src_kp.fold, &tree);
  if (rc == SQLITE_DONE) return Fail(3078, ENOENT, src, {}, "no such key");
  if (rc != SQLITE_OK) return DbFail(3079, c, rc, src);
  if (WriteTreeIn(c, dst, tree, false) == 0) return 0;
  if ((rc = txn.Commit()) != SQLITE_OK) return DbFail(3080, c, rc, dst);
  return 1;
}

int RegKeyLastWriteTime(std::string_view key, uint64_t* file_time) {
  KeyPath kp;
  Conn* c = nullptr;
  if (OpenKey(key, {}, false, {3085, 0, 3086}, &kp, &c) != OpenResult::kOk) return 0;
  StmtUse s(c, kKeyInfo);
  if (!s) return DbFail(3087, c, PrepareError(c), key);
  s.Text(1, kp.fold);
  int rc = s.Step();
  if (rc == SQLITE_DONE) return Fail(3088, ENOENT, key, {}, "no such key");
  if (rc != SQLITE_ROW) return DbFail(3089, c, rc, key);
  if (file_time != nullptr) *file_time = static_cast<uint64_t>(s.ColInt(2));
  return 1;
}

int RegEnumSubKeys(std::string_view key, std::vector<std::string>* names) {
  KeyPath kp;
  Conn* c = nullptr;
  if (OpenKey(key, {}, false, {3090, 0, 3091}, &kp, &c) != OpenResult::kOk) return 0;
  ReadTxn snap(c);
  int rc = snap.Begin();
  if (rc != SQLITE_OK) return DbFail(3092, c, rc, key);
  int64_t id = 0;
  rc = FindKey(c, kp.fold, &id);
  if (rc == SQLITE_DONE) return Fail(3093, ENOENT, key, {}, "no such key");
  if (rc != SQLITE_ROW) return DbFail(3094, c, rc, key);
  StmtUse s(c, kEnumSubKeys);
  if (!s) return DbFail(3095, c, PrepareError(c), key);
  s.Int(1, id);
  std::vector<std::string> found;
  while ((rc = s.Step()) == SQLITE_ROW) found.emplace_back(s.ColText(0));
  if (rc != SQLITE_DONE) return DbFail(3096, c, rc, key);
  if (names != nullptr) *names = std::move(found);
  return 1;
}

int RegEnumValues(std::string_view key, std::vector<RegNamedValue>* values) {
  KeyPath kp;
  Conn* c = nullptr;
  if (OpenKey(key, {}, false, {3100, 0, 3101}, &kp, &c) != OpenResult::kOk) return 0;
  std::vector<RegNamedValue> found;
  int rc;
  {
    StmtUse s(c, kEnumValues);
    if (!s) return DbFail(3102, c, PrepareError(c), key);
    s.Text(1, kp.fold);
    while ((rc = s.Step()) == SQLITE_ROW) {
      RegNamedValue v;
      v.name = std::string(s.ColText(0));
      FillValue(static_cast<uint32_t>(s.ColInt(1)), s.ColBlob(2), &v.value);
      found.push_back(std::move(v));
    }
    if (rc != SQLITE_DONE) return DbFail(3103, c, rc, key);
  }
  if (found.empty()) {
    // No rows: either a key without values or no key at all.
    int64_t id = 0;
    rc = FindKey(c, kp.fold, &id);
    if (rc == SQLITE_DONE) return Fail(3104, ENOENT, key, {}, "no such key");
    if (rc != SQLITE_ROW) return DbFail(3105, c, rc, key);
  }
  if (values != nullptr) *values = std::move(found);
  return 1;
}

int RegReadTree(std::string_view key, std::vector<RegTreeKey>* tree) {
  KeyPath kp;
  Conn* c = nullptr;
  if (OpenKey(key, {}, false, {3110, 0, 3111}, &kp, &c) != OpenResult::kOk) return 0;
  ReadTxn snap(c);
  int rc = snap.Begin();
  if (rc != SQLITE_OK) return DbFail(3112, c, rc, key);
  std::vector<RegTreeKey> found;
  rc = ReadTreeIn(c, kp.fold, &found);
  if (rc == SQLITE_DONE) return Fail(3113, ENOENT, key, {}, "no such key");
  if (rc != SQLITE_OK) return DbFail(3114, c, rc, key);
  if (tree != nullptr) *tree = std::move(found);
  return 1;
}

int RegWriteTree(std::string_view key, const std::vector<RegTreeKey>& tree, bool replace) {
  KeyPath kp;
  Conn* c = nullptr;
  if (OpenKey(key, {}, true, {3120}, &kp, &c) != OpenResult::kOk) return 0;
  WriteTxn txn(c);
  int rc = txn.Begin();
  if (rc != SQLITE_OK) return DbFail(3121, c, rc, key);
  if (WriteTreeIn(c, key, tree, replace) == 0) return 0;
  if ((rc = txn.Commit()) != SQLITE_OK) return DbFail(3122, c, rc, key);
  return 1;
}

int RegRunTransaction(const std::function<int()>& body) {
  Conn* c = nullptr;
  if (GetConn(true, "", &c) != OpenResult::kOk) return 0;
  WriteTxn txn(c);
  int rc = txn.Begin();
  if (rc != SQLITE_OK) return DbFail(3125, c, rc, "");
  if (body() != 1) return 0;
  if ((rc = txn.Commit()) != SQLITE_OK) return DbFail(3126, c, rc, "");
  return 1;
}

void RegSetBusyTimeoutMs(int ms) {
  g_busy_timeout_ms.store(ms < 0 ? 0 : ms);
}

int RegSaveKey(std::string_view key, const std::string& hive_path) {
  std::vector<RegTreeKey> tree;
  if (RegReadTree(key, &tree) == 0) return 0;
  // Built beside the target and renamed over it, so a failed save leaves any
  // earlier hive intact and a reader never sees half a file.
  const std::string tmp = hive_path + ".tmp" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int ok = 0;
  {
    std::string err;
    Conn hive;
    hive.db = OpenHive(tmp, true, &err);
    if (!hive.db) {
      Fail(3130, ErrnoForOpenMessage(err), key, {}, (tmp + ": " + err).c_str());
    } else {
      int rc = ExecSqlite(hive.db.get(), "BEGIN IMMEDIATE");
      if (rc == SQLITE_OK) rc = CreateSchema(hive.db.get());
      if (rc != SQLITE_OK) {
        DbFail(3131, &hive, rc, key, hive_path);
      } else if (WriteTreeIn(&hive, "", tree, false) != 0) {
        rc = ExecSqlite(hive.db.get(), "COMMIT");
        if (rc != SQLITE_OK) {
          DbFail(3132, &hive, rc, key, hive_path);
        } else {
          ok = 1;
        }
      }
    }
  }
  if (ok == 1 && ::rename(tmp.c_str(), hive_path.c_str()) != 0) {
    ok = Fail(3133, errno, key, {}, hive_path.c_str());
  }
  if (ok == 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
  }
  return ok;
}

int RegRestoreKey(std::string_view key, const std::string& hive_path) {
  KeyPath kp;
  if (!ParseKeyPath(key, &kp)) return Fail(3140, EINVAL, key, {}, "invalid key path");
  if (kp.parts.empty()) return Fail(3145, EINVAL, key, {}, "the top key cannot be restored");
  std::vector<RegTreeKey> tree;
  {
    struct stat st {};
    if (::stat(hive_path.c_str(), &st) != 0) return Fail(3141, errno, key, {}, hive_path.c_str());
    std::string err;
    Conn hive;
    hive.db = OpenHive(hive_path, false, &err);
    if (!hive.db) {
      return Fail(3142, ErrnoForOpenMessage(err), key, {}, (hive_path + ": " + err).c_str());
    }
    int rc = SQLITE_OK;
    if (SchemaState(hive.db.get(), &rc) != 1) {
      return Fail(3143, EUCLEAN, key, {}, (hive_path + ": not a registry hive").c_str());
    }
    rc = ReadTreeIn(&hive, "", &tree);
    if (rc != SQLITE_OK) return DbFail(3144, &hive, rc, key, hive_path);
  }
  return RegWriteTree(key, tree, true);
}

}  // namespace nb
