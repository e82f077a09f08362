// Move-only owners of a SQLite connection and statement, shared by the
// registry store and the metabase store. Both databases are opened in WAL
// mode with a busy timeout so several processes can use them at once.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace nb {

class SqliteStmt {
 public:
  SqliteStmt() = default;
  explicit SqliteStmt(sqlite3_stmt* s) : s_(s) {}
  SqliteStmt(SqliteStmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  SqliteStmt& operator=(SqliteStmt&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;
  ~SqliteStmt() { reset(); }

  sqlite3_stmt* get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }
  void reset() {
    if (s_ != nullptr) sqlite3_finalize(s_);
    s_ = nullptr;
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

class SqliteDb {
 public:
  SqliteDb() = default;
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  SqliteDb(SqliteDb&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  SqliteDb& operator=(SqliteDb&& o) noexcept {
    if (this != &o) {
      reset();
      db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
  }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb() { reset(); }

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  void reset() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Opens (creating when `create` is set) a database file in WAL mode with the
// given busy timeout. Returns an empty owner on failure; `*err` (optional)
// receives SQLite's message.
SqliteDb OpenSqlite(const std::string& path, bool create, int busy_timeout_ms,
                    std::string* err = nullptr);

// Prepares one statement; empty owner on failure.
SqliteStmt PrepareSqlite(sqlite3* db, std::string_view sql);

// Runs statements that return no rows. Returns SQLITE_OK or the error code.
int ExecSqlite(sqlite3* db, const char* sql);

}  // namespace nb
