/*
 * Keeps the web host's configuration tree in SQLite: mb_keys has one row per key (canonical path,
 * parent path, last name) and mb_data has one row per property, keyed by key path and identifier.
 * Each public routine canonicalises its path, opens a fresh connection through OpenMb, runs its
 * statements and lets the connection close on return. Changes that span rows run under BEGIN
 * IMMEDIATE, so they land whole or not at all. The typed setters and getters turn values into
 * MbRecord bytes and go through MbSetData and MbGetData.
 */
#include "common/metabase.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/sqlite_db.h"

namespace nb {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// Reapplied on every open, which IF NOT EXISTS makes harmless. NOCASE on path and parent makes
// lookups ignore ASCII case, UNIQUE on path lets INSERT OR IGNORE skip keys already stored, and
// seq records creation order. The root "/" never gets a row.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS mb_keys("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " path TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    " parent TEXT NOT NULL COLLATE NOCASE,"
    " name TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS mb_keys_parent ON mb_keys(parent);"
    "CREATE TABLE IF NOT EXISTS mb_data("
    " path TEXT NOT NULL COLLATE NOCASE,"
    " mdid INTEGER NOT NULL,"
    " attributes INTEGER NOT NULL,"
    " user_type INTEGER NOT NULL,"
    " type INTEGER NOT NULL,"
    " value BLOB,"
    " PRIMARY KEY(path, mdid));";

// Creates the database's folder, opens the file and applies the schema. Each failure is reported
// with its own code and yields an empty SqliteDb, which every caller tests with !db before use.
SqliteDb OpenMb() {
  std::string path = MetabaseDbPath();
  std::string dir = path.substr(0, path.rfind('/'));
  if (MakeDirs(dir) != 1) {
    ReportError(4001, kReportDebug, nullptr, dir.c_str());
    return {};
  }
  std::string err;
  SqliteDb db = OpenSqlite(path, true, kBusyTimeoutMs, &err);
  if (!db) {
    ReportError(4002, kReportDebug, nullptr, (path + ": " + err).c_str());
    return {};
  }
  if (ExecSqlite(db.get(), kSchema) != SQLITE_OK) {
    ReportError(4003, kReportDebug, nullptr, sqlite3_errmsg(db.get()));
    return {};
  }
  return db;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only needs to outlive this call;
// passing the length means no terminating zero is needed.
void BindText(sqlite3_stmt* s, int i, std::string_view t) {
  sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

// "/LM/W3SVC" gives "/LM"; "/LM", whose only slash is at 0, gives "/".
std::string ParentOf(const std::string& canon) {
  size_t p = canon.rfind('/');
  if (p == 0 || p == std::string::npos) return "/";
  return canon.substr(0, p);
}

std::string NameOf(const std::string& canon) {
  size_t p = canon.rfind('/');
  return p == std::string::npos ? canon : canon.substr(p + 1);
}

// 1 exists, 2 missing, 0 error.
int KeyExistsIn(sqlite3* db, const std::string& canon) {
  // The root has no row, so it counts as existing without a query.
  if (canon == "/") return 1;
  SqliteStmt s = PrepareSqlite(db, "SELECT 1 FROM mb_keys WHERE path=?1");
  if (!s) return ReportError(4004, kReportDebug, nullptr, sqlite3_errmsg(db));
  BindText(s.get(), 1, canon);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) return 1;
  if (rc == SQLITE_DONE) return 2;
  return ReportError(4005, kReportDebug, nullptr, sqlite3_errmsg(db));
}

}  // namespace

// Example: "\LM\\W3SVC\1\" becomes "/LM/W3SVC/1". Backslashes become slashes, a slash after a
// slash is dropped and one trailing slash is trimmed; an empty path gives "/". Case is kept,
// because the NOCASE columns ignore it.
std::string MbCanonicalPath(std::string_view path) {
  std::string out = "/";
  for (char c : path) {
    char ch = c == '\\' ? '/' : c;
    if (ch == '/' && out.back() == '/') continue;
    out.push_back(ch);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

int MbKeyExists(std::string_view path) {
  SqliteDb db = OpenMb();
  if (!db) return 0;
  return KeyExistsIn(db.get(), MbCanonicalPath(path));
}

// Creating a key that already exists succeeds and changes nothing, because INSERT OR IGNORE skips
// each prefix already stored. The root returns 1 without opening the store.
int MbCreateKey(std::string_view path) {
  std::string canon = MbCanonicalPath(path);
  if (canon == "/") return 1;
  SqliteDb db = OpenMb();
  if (!db) return 0;
  if (ExecSqlite(db.get(), "BEGIN IMMEDIATE") != SQLITE_OK) {
    return ReportError(4006, kReportDebug, nullptr, sqlite3_errmsg(db.get()));
  }
  SqliteStmt ins = PrepareSqlite(
      db.get(), "INSERT OR IGNORE INTO mb_keys(path, parent, name) VALUES(?1, ?2, ?3)");
  if (!ins) {
    ExecSqlite(db.get(), "ROLLBACK");
    return ReportError(4007, kReportDebug, nullptr, sqlite3_errmsg(db.get()));
  }
  // Every prefix ending before a '/' is a parent to create first.
  for (size_t i = 1; i <= canon.size(); ++i) {
    // For "/LM/W3SVC/1" this stops at i=3 ("/LM"), i=9 ("/LM/W3SVC") and i=11 (the key itself);
    // starting at 1 skips the leading slash, so "/" is never inserted.
    if (i != canon.size() && canon[i] != '/') continue;
    std::string key = canon.substr(0, i);
    sqlite3_reset(ins.get());
    BindText(ins.get(), 1, key);
    BindText(ins.get(), 2, ParentOf(key));
    BindText(ins.get(), 3, NameOf(key));
    if (sqlite3_step(ins.get()) != SQLITE_DONE) {
      ExecSqlite(db.get(), "ROLLBACK");
      return ReportError(4008, kReportDebug, nullptr, key.c_str());
    }
  }
  // A failed COMMIT can leave the transaction open, so it is rolled back before the error is
  // reported.
  if (ExecSqlite(db.get(), "COMMIT") != SQLITE_OK) {
    ExecSqlite(db.get(), "ROLLBACK");
    return ReportError(4009, kReportDebug, nullptr, sqlite3_errmsg(db.get()));
  }
  return 1;
}

// The root is refused, and a missing key gives 2 before any transaction starts.
int MbDeleteKey(std::string_view path) {
  std::string canon = MbCanonicalPath(path);
  if (canon == "/") return ReportError(4010, kReportDebug, nullptr, "refusing to delete the root key");
  SqliteDb db = OpenMb();
  if (!db) return 0;
  int exists = KeyExistsIn(db.get(), canon);
  if (exists != 1) return exists;
  if (ExecSqlite(db.get(), "BEGIN IMMEDIATE") != SQLITE_OK) {
    return ReportError(4011, kReportDebug, nullptr, sqlite3_errmsg(db.get()));
  }
  // substr() keeps '%' and '_' in key names from acting as wildcards.
  static const char* const kDel[] = {
      "DELETE FROM mb_data WHERE path=?1 OR "
      "(length(path) > length(?1) AND substr(path, 1, length(?1) + 1) = ?1 || '/' COLLATE NOCASE)",
      "DELETE FROM mb_keys WHERE path=?1 OR "
      "(length(path) > length(?1) AND substr(path, 1, length(?1) + 1) = ?1 || '/' COLLATE NOCASE)",
  };
  // Both statements match the key itself and any path that starts with the key plus '/'. Deleting
  // "/LM/W3SVC/1" therefore takes "/LM/W3SVC/1/ROOT" but not "/LM/W3SVC/10". Properties go first,
  // then keys, in the same transaction.
  for (const char* sql : kDel) {
    SqliteStmt s = PrepareSqlite(db.get(), sql);
    if (!s) {
      ExecSqlite(db.get(), "ROLLBACK");
      return ReportError(4012, kReportDebug, nullptr, sqlite3_errmsg(db.get()));
    }
    BindText(s.get(), 1, canon);
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
      ExecSqlite(db.get(), "ROLLBACK");
      return ReportError(4013, kReportDebug, nullptr, canon.c_str());
    }
  }
  if (ExecSqlite(db.get(), "COMMIT") != SQLITE_OK) {
    ExecSqlite(db.get(), "ROLLBACK");
    return ReportError(4014, kReportDebug, nullptr, sqlite3_errmsg(db.get()));
  }
  return 1;
}

// A missing key yields no names and still returns 1. The list is cleared first, so after a failed
// step it holds the names read so far.
int MbChildKeys(std::string_view path, std::vector<std::string>* names) {
  names->clear();
  SqliteDb db = OpenMb();
  if (!db) return 0;
  SqliteStmt s = PrepareSqlite(db.get(), "SELECT name FROM mb_keys WHERE parent=?1 ORDER BY seq");
  if (!s) return ReportError(4015, kReportDebug, nullptr, sqlite3_errmsg(db.get()));
  BindText(s.get(), 1, MbCanonicalPath(path));
  int rc = 0;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    names->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
  }
  if (rc != SQLITE_DONE) return ReportError(4016, kReportDebug, nullptr, sqlite3_errmsg(db.get()));
  return 1;
}

// A missing key is reported as a failure, not returned as 2. INSERT OR REPLACE overwrites an
// earlier value of the same identifier, including its type and attributes.
int MbSetData(std::string_view path, const MbRecord& rec) {
  std::string canon = MbCanonicalPath(path);
  SqliteDb db = OpenMb();
  if (!db) return 0;
  int exists = KeyExistsIn(db.get(), canon);
  if (exists != 1) {
    return ReportError(4017, kReportDebug, nullptr, ("key not found: " + canon).c_str());
  }
  SqliteStmt s = PrepareSqlite(db.get(),
                               "INSERT OR REPLACE INTO mb_data(path, mdid, attributes, user_type, "
                               "type, value) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  if (!s) return ReportError(4018, kReportDebug, nullptr, sqlite3_errmsg(db.get()));
  BindText(s.get(), 1, canon);
  sqlite3_bind_int64(s.get(), 2, rec.id);
  sqlite3_bind_int64(s.get(), 3, rec.attributes);
  sqlite3_bind_int64(s.get(), 4, rec.user_type);
  sqlite3_bind_int64(s.get(), 5, rec.type);
  sqlite3_bind_blob(s.get(), 6, rec.data.data(), static_cast<int>(rec.data.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    return ReportError(4019, kReportDebug, nullptr, sqlite3_errmsg(db.get()));
  }
  return 1;
}

// Only mb_data is queried, so a missing key and a missing property both give 2. A null out turns
// the call into a presence test.
int MbGetData(std::string_view path, uint32_t id, MbRecord* out) {
  SqliteDb db = OpenMb();
  if (!db) return 0;
  SqliteStmt s = PrepareSqlite(
      db.get(), "SELECT attributes, user_type, type, value FROM mb_data WHERE path=?1 AND mdid=?2");
  if (!s) return ReportError(4020, kReportDebug, nullptr, sqlite3_errmsg(db.get()));
  BindText(s.get(), 1, MbCanonicalPath(path));
  sqlite3_bind_int64(s.get(), 2, id);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_DONE) return 2;
  if (rc != SQLITE_ROW) return ReportError(4021, kReportDebug, nullptr, sqlite3_errmsg(db.get()));
  if (out != nullptr) {
    out->id = id;
    out->attributes = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 0));
    out->user_type = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 1));
    out->type = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 2));
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s.get(), 3));
    int n = sqlite3_column_bytes(s.get(), 3);
    // A NULL or empty value comes back as a null pointer, so the length is forced to 0 and data
    // ends up empty.
    out->data.assign(p, p + (p != nullptr ? n : 0));
  }
  return 1;
}

int MbDeleteData(std::string_view path, uint32_t id) {
  SqliteDb db = OpenMb();
  if (!db) return 0;
  SqliteStmt s = PrepareSqlite(db.get(), "DELETE FROM mb_data WHERE path=?1 AND mdid=?2");
  if (!s) return ReportError(4022, kReportDebug, nullptr, sqlite3_errmsg(db.get()));
  BindText(s.get(), 1, MbCanonicalPath(path));
  sqlite3_bind_int64(s.get(), 2, id);
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    return ReportError(4023, kReportDebug, nullptr, sqlite3_errmsg(db.get()));
  }
  // If no row changed, the property was not there, which gives 2.
  return sqlite3_changes(db.get()) > 0 ? 1 : 2;
}

// Four bytes in the host's byte order, which MbGetDword reads back the same way.
int MbSetDword(std::string_view path, uint32_t id, uint32_t value) {
  MbRecord r;
  r.id = id;
  r.type = kMbDword;
  r.data.resize(4);
  std::memcpy(r.data.data(), &value, 4);
  return MbSetData(path, r);
}

int MbSetString(std::string_view path, uint32_t id, std::string_view value) {
  MbRecord r;
  r.id = id;
  r.type = kMbString;
  r.data.assign(value.begin(), value.end());
  r.data.push_back(0);
  return MbSetData(path, r);
}

// {"a","b"} is stored as a\0b\0\0 and an empty list as \0\0, so a reader always finds the closing
// double zero.
int MbSetMultiSz(std::string_view path, uint32_t id, std::span<const std::string> values) {
  MbRecord r;
  r.id = id;
  r.type = kMbMultiSz;
  for (const std::string& v : values) {
    if (v.empty()) continue;  // an empty entry would end the list early
    r.data.insert(r.data.end(), v.begin(), v.end());
    r.data.push_back(0);
  }
  if (r.data.empty()) r.data.push_back(0);
  r.data.push_back(0);
  return MbSetData(path, r);
}

// A value of another type, or with a length other than 4, counts as missing (2).
int MbGetDword(std::string_view path, uint32_t id, uint32_t* value) {
  MbRecord r;
  int rc = MbGetData(path, id, &r);
  if (rc != 1) return rc;
  if (r.type != kMbDword || r.data.size() != 4) return 2;
  std::memcpy(value, r.data.data(), 4);
  return 1;
}

// Plain and expandable strings are both accepted. strnlen stops at the first zero or at the end of
// the data, so a value without its terminator still reads.
int MbGetString(std::string_view path, uint32_t id, std::string* value) {
  MbRecord r;
  int rc = MbGetData(path, id, &r);
  if (rc != 1) return rc;
  if (r.type != kMbString && r.type != kMbExpandSz) return 2;
  const char* p = reinterpret_cast<const char*>(r.data.data());
  value->assign(p, strnlen(p, r.data.size()));
  return 1;
}

// The loop ends at an empty string (the list's second zero) or at the end of the data: a\0b\0\0
// gives {"a","b"}.
int MbGetMultiSz(std::string_view path, uint32_t id, std::vector<std::string>* values) {
  values->clear();
  MbRecord r;
  int rc = MbGetData(path, id, &r);
  if (rc != 1) return rc;
  if (r.type != kMbMultiSz) return 2;
  const char* p = reinterpret_cast<const char*>(r.data.data());
  size_t n = r.data.size();
  size_t i = 0;
  while (i < n && p[i] != '\0') {
    size_t len = strnlen(p + i, n - i);
    values->emplace_back(p + i, len);
    i += len + 1;
  }
  return 1;
}

std::string MbSitePath(uint32_t site_id) { return std::string(kMbW3svc) + "/" + std::to_string(site_id); }

std::string MbSiteRootPath(uint32_t site_id) { return MbSitePath(site_id) + "/ROOT"; }

// Only names of 1 to 9 digits count, so keys like "Filters" are skipped and std::stoul can neither
// throw nor exceed uint32_t. Sorting turns creation order into numeric order.
int MbListSiteIds(std::vector<uint32_t>* ids) {
  ids->clear();
  std::vector<std::string> names;
  if (MbChildKeys(kMbW3svc, &names) != 1) return 0;
  for (const std::string& n : names) {
    if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) continue;
    ids->push_back(static_cast<uint32_t>(std::stoul(n)));
  }
  std::sort(ids->begin(), ids->end());
  return 1;
}

// Only a service with no site gets site 1. Creating ROOT also creates the site key, which must
// exist before its properties are set. The chain stops at the first failing step, with one report
// for the whole site.
int MbEnsureDefaults() {
  std::vector<uint32_t> ids;
  if (MbCreateKey(kMbW3svc) != 1 || MbListSiteIds(&ids) != 1) return 0;
  if (!ids.empty()) return 1;
  const std::string site = MbSitePath(1);
  const std::string root = MbSiteRootPath(1);
  const std::string bindings[] = {":80:"};
  // The service-wide script maps exist (empty) as on any web server, so a
  // wildcard extension added for all sites has its list to go into.
  if (MbSetMultiSz(kMbW3svc, kMdScriptMaps, std::span<const std::string>()) != 1 ||
      MbCreateKey(root) != 1 || MbSetString(site, kMdServerComment, "Default Web Site") != 1 ||
      MbSetDword(site, kMdServerState, kMbStateRunning) != 1 ||
      MbSetMultiSz(site, kMdServerBindings, bindings) != 1 ||
      MbSetString(root, kMdVrPath, "/var/www/html") != 1) {
    return ReportError(4024, kReportDebug, nullptr, "default site");
  }
  return 1;
}

}  // namespace nb
