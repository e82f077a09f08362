#include "common/sqlite_db.h"

#include <chrono>
#include <thread>

namespace nb {

SqliteDb OpenSqlite(const std::string& path, bool create, int busy_timeout_ms, std::string* err) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    if (err != nullptr) *err = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return {};
  }
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  sqlite3_extended_result_codes(raw, 1);
  // journal_mode returns a row; read it rather than exec so errors surface.
  // Two processes creating the database at once make the switch to WAL fail
  // at once with "locked" (the busy handler is not consulted for it), so the
  // switch is retried for as long as the busy timeout allows.
  for (int waited_ms = 0;; waited_ms += 10) {
    SqliteStmt wal = PrepareSqlite(raw, "PRAGMA journal_mode=WAL");
    int step = wal ? sqlite3_step(wal.get()) : sqlite3_errcode(raw);
    if (step == SQLITE_ROW) break;
    const int primary = step & 0xff;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || waited_ms >= busy_timeout_ms) {
      if (err != nullptr) *err = sqlite3_errmsg(raw);
      return {};
    }
    wal.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ExecSqlite(raw, "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;") != SQLITE_OK) {
    if (err != nullptr) *err = sqlite3_errmsg(raw);
    return {};
  }
  return db;
}

SqliteStmt PrepareSqlite(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    return {};
  }
  return SqliteStmt(s);
}

int ExecSqlite(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

}  // namespace nb
