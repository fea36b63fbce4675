/*
 * Keeps a registry tree in a SQLite file: the rows of `keys` form the tree by parent id, and
 * `vals` holds the values by key id. A key or value operation locks mu_, lets EnsureOpen open or
 * reuse the connection, and answers for a failed or missing store before running a statement.
 * Statements go through Use, which binds, steps and resets a cached one; writes are wrapped in
 * Transaction, so an early return undoes them. Names are matched by their folded form, while the
 * spelling first stored is kept.
 */
#include "platform/registry/RegistryHive.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/text/utf.h"

namespace win::internal {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// Shared by the hives of the process. EnsureOpen compares it with the value its connection was
// given, so a change takes effect at the next use of an open store.
std::atomic<int> g_busy_timeout_ms{kBusyTimeoutMs};
constexpr LSTATUS kErrorNotEnoughMemory = 8;
constexpr LSTATUS kErrorDiskFull = 112;

// Indexed by RegistryHive::Stmt.
const char* const kSql[] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2",
    "SELECT 1 FROM keys WHERE id = ?1",
    "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    "INSERT INTO keys(parent, name, fold, last_write) VALUES(?1, ?2, ?3, ?4)",
    "UPDATE keys SET last_write = ?2 WHERE id = ?1",
    "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2",
    "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM vals WHERE key = ?1 AND fold = ?2",
    "DELETE FROM keys WHERE id = ?1",
    "DELETE FROM vals WHERE key = ?1",
    "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent = ?1"
    " UNION ALL SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id)"
    " DELETE FROM vals WHERE key IN (SELECT id FROM sub)",
    "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent = ?1"
    " UNION ALL SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id)"
    " DELETE FROM keys WHERE id IN (SELECT id FROM sub)",
    "SELECT name, last_write FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2",
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY fold LIMIT 1 OFFSET ?2",
};

// AUTOINCREMENT: a deleted key's id is never given to a new key, so a handle
// on a deleted key cannot silently reach a newer one. The store's
// user_version says the schema is complete: it is written in the same
// transaction as the tables, and a store made before it was kept reads 0,
// so this runs there once more (every statement is idempotent).
constexpr int kSchemaVersion = 1;
// UNIQUE(parent, fold) allows one child per folded name and serves the child lookup. Row 1, with
// parent 0, is the top of the tree. The user_version written here has to keep step with
// kSchemaVersion: a lower number would make Configure run the schema at each writable open.
const char kSchema[] =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
    " name TEXT NOT NULL, fold TEXT NOT NULL, last_write INTEGER NOT NULL, UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold, last_write) VALUES(1, 0, '', '', 0);"
    "PRAGMA user_version = 1;"
    "COMMIT;";

uint64_t Now() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return FileTimeToUInt64(ft);
}

// HOME wins when set and not empty, then the account entry, then "/". pw_dir points into buf, so
// it is copied into the returned string before buf goes away.
std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home) return home;
  passwd pw;
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

std::string UserStorePath() {
  // XDG: a relative value is to be ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base = (xdg != nullptr && xdg[0] == '/') ? std::string(xdg) : HomeDir() + "/.config";
  return base + "/brevant/registry.sqlite";
}

std::string MachineStorePath() {
  const char* path = std::getenv("BREVANT_MACHINE_REGISTRY");
  return (path != nullptr && *path) ? std::string(path) : std::string("/etc/brevant/registry.sqlite");
}

bool MachineWriteWanted() {
  const char* v = std::getenv("BREVANT_MACHINE_REGISTRY_WRITABLE");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the missing folders of `dir` with `mode`; existing ones stay as
// they are.
bool MakeDirs(const std::string& dir, mode_t mode) {
  // Starts at 1 so that a leading "/" makes no empty part. For "/a/b" it creates "/a" at end = 2
  // and "/a/b" at end = 4.
  for (size_t end = 1; end <= dir.size(); ++end) {
    if (end != dir.size() && dir[end] != '/') continue;
    std::string part = dir.substr(0, end);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  // EEXIST also comes from a plain file of that name, so the result is checked to be a folder.
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// SQLite would create the file 0644; making it first fixes its mode, and the
// -wal and -shm files take the mode of the database file.
bool CreateStoreFile(const std::string& path, mode_t mode) {
  // No O_TRUNC and no O_EXCL: an existing store keeps its contents and mode, and a second process
  // arriving here at the same time succeeds too.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The first column of the first row of `sql` as text; false when it fails.
bool ReadPragma(sqlite3* db, const char* sql, std::string* text) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* value = sqlite3_column_text(statement, 0);
    text->assign(value == nullptr ? "" : reinterpret_cast<const char*>(value));
  }
  sqlite3_finalize(statement);
  return rc == SQLITE_ROW;
}

// A stored name (UTF-8 text in column 0) as the caller's UTF-16.
void ColumnName(sqlite3_stmt* statement, std::u16string* name) {
  // The text is fetched before its byte count, as the fetch may convert the value and change the
  // count. The count, not a NUL, sets the length.
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  name->clear();
  nimbrel::text::AppendUtf8AsUtf16(
      std::string_view(text == nullptr ? "" : text, static_cast<size_t>(sqlite3_column_bytes(statement, 0))), name);
}

}  // namespace

// A prepared statement for one use: reset on scope exit, so that no read
// transaction stays open behind a finished call.
class RegistryHive::Use {
 public:
  // Statements are cached one per Stmt, so two live Use objects for the same Stmt would share
  // bindings and cursor. If preparing failed, s_ is null and SQLite answers the binds and the step
  // with SQLITE_MISUSE, which callers treat like other failures.
  Use(RegistryHive* hive, Stmt which) : s_(hive->Prepared(which)) {}
  ~Use() {
    if (s_ == nullptr) return;
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  Use& Int(int index, int64_t value) {
    sqlite3_bind_int64(s_, index, value);
    return *this;
  }
  // SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the text has to stay alive
  // and unchanged until the statement has been stepped. The same holds for the bytes given to
  // Blob.
  Use& Text(int index, const std::string& text) {
    sqlite3_bind_text64(s_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    return *this;
  }
  Use& Blob(int index, const uint8_t* data, uint32_t size) {
    // A null pointer would bind NULL; an empty value is an empty blob.
    if (size == 0) {
      sqlite3_bind_zeroblob(s_, index, 0);
    } else {
      sqlite3_bind_blob64(s_, index, data, size, SQLITE_STATIC);
    }
    return *this;
  }
  int Step() { return sqlite3_step(s_); }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// BEGIN IMMEDIATE takes the write lock at once (waiting up to the busy
// time-out), so a write never fails half-way on a lock; rolled back unless
// committed.
class RegistryHive::Transaction {
 public:
  explicit Transaction(RegistryHive* hive) : hive_(hive) {
    begin_rc_ = Use(hive, kBegin).Step();
    active_ = begin_rc_ == SQLITE_DONE;
  }
  // Covers the early returns. Use objects declared after the transaction are destroyed before it,
  // so their statements are already reset when the rollback runs.
  ~Transaction() {
    if (active_) Use(hive_, kRollback).Step();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool ok() const { return active_; }
  int begin_rc() const { return begin_rc_; }
  // A failed commit leaves active_ set, so that the destructor still rolls back.
  int Commit() {
    int rc = Use(hive_, kCommit).Step();
    if (rc == SQLITE_DONE) active_ = false;
    return rc;
  }

 private:
  RegistryHive* hive_;
  int begin_rc_;
  bool active_;
};

RegistryHive::Name RegistryHive::MakeName(const char16_t* name) {
  return MakeName(name == nullptr ? std::u16string_view() : std::u16string_view(name));
}

// `text` keeps the caller's spelling and `fold` is the lookup form. Only a to z are raised:
// "Größe" folds to "GRößE". Bytes of multi-byte UTF-8 characters are above 0x7F, so the byte-wise
// loop leaves them whole.
RegistryHive::Name RegistryHive::MakeName(std::u16string_view name) {
  Name out;
  nimbrel::text::AppendUtf16AsUtf8(name, &out.text);
  out.fold = out.text;
  for (char& c : out.fold) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

RegistryHive::RegistryHive(Kind kind) : kind_(kind) {}

void RegistryHive::SetBusyTimeout(uint32_t ms) {
  const int value = ms == 0 || ms > INT32_MAX ? kBusyTimeoutMs : static_cast<int>(ms);
  g_busy_timeout_ms.store(value, std::memory_order_relaxed);
}

RegistryHive::~RegistryHive() { Close(); }

// The hive stays usable: the next call that needs the store opens it again.
void RegistryHive::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  Drop(true);
}

// Callers hold mu_. With `finalize` the statements go before the connection they belong to. The
// fields are cleared either way, so EnsureOpen starts afresh.
void RegistryHive::Drop(bool finalize) {
  if (finalize) {
    for (sqlite3_stmt*& s : stmts_) sqlite3_finalize(s);
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  // A connection inherited through fork() belongs to the parent: closing it
  // here could disturb the parent's locks, so it is only forgotten.
  for (sqlite3_stmt*& s : stmts_) s = nullptr;
  db_ = nullptr;
  writable_ = false;
}

// Logs SQLite's message and maps the code. The message is that of the connection's latest call, so
// Fail has to come before another SQLite call on db_. `writing` picks the status for codes not
// listed, such as SQLITE_BUSY.
LSTATUS RegistryHive::Fail(int rc, bool writing, const char* what) {
  std::string line = std::string("registry: ") + what + ": " +
                     (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  OutputDebugStringA(line.c_str());
  // The low byte is the primary code: the extended code 1032 (SQLITE_READONLY_DBMOVED) gives 1032
  // & 0xFF = 8, SQLITE_READONLY.
  switch (rc & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
      return kErrorDiskFull;
    case SQLITE_NOMEM:
      return kErrorNotEnoughMemory;
    default:
      return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
}

bool RegistryHive::OpenAt(const std::string& path, bool want_write) {
  int flags = (want_write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
              SQLITE_OPEN_NOMUTEX;  // mu_ serialises every use
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    if (db != nullptr) {
      OutputDebugStringA((std::string("registry: cannot open store: ") + sqlite3_errmsg(db)).c_str());
    }
    // SQLite can hand back a connection even when opening fails, and it must be closed; closing
    // null does nothing.
    sqlite3_close_v2(db);
    return false;
  }
  db_ = db;
  // SQLite falls back to read-only when the file cannot be written.
  writable_ = want_write && sqlite3_db_readonly(db, "main") == 0;
  return true;
}

bool RegistryHive::Configure(bool* schema_missing) {
  *schema_missing = false;
  busy_timeout_ms_ = g_busy_timeout_ms.load(std::memory_order_relaxed);
  sqlite3_busy_timeout(db_, busy_timeout_ms_);
  if (writable_) {
    // Opening a store that is already set up only reads it: every process
    // that starts opens the store, and a write lock here would make them
    // wait for each other. Two first opens at once both find the schema
    // missing and write it in turn; the second's statements change nothing.
    std::string version, journal;
    if (!ReadPragma(db_, "PRAGMA user_version", &version) || !ReadPragma(db_, "PRAGMA journal_mode", &journal)) {
      Fail(sqlite3_errcode(db_), false, "schema");
      return false;
    }
    // WAL lets readers and the writer of the user's store work at once; the
    // machine store keeps a rollback journal, which a reader that cannot
    // write the folder can still use.
    const bool wal = kind_ == Kind::kUser;
    // The mode is compared first because changing it can write to the store. A failed change is
    // just logged, and the store is used in its present mode.
    if (journal != (wal ? "wal" : "delete")) {
      const char* mode = wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE";
      if (sqlite3_exec(db_, mode, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sqlite3_errcode(db_), true, mode);
    }
    // With WAL this setting may lose the latest commits on a power cut but does not damage the
    // store. It belongs to the connection, so it is set at each open.
    if (wal) sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // A newer schema than this one is left as it is.
    if (std::atoi(version.c_str()) < kSchemaVersion &&
        sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
      // kSchema opens its own transaction, and a failing statement can leave it open, hence the
      // ROLLBACK. The message is logged first, as ROLLBACK would replace it.
      Fail(sqlite3_errcode(db_), true, "schema");
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
  } else {
    // A read-only connection cannot create the schema, so it just checks that both tables are
    // there.
    sqlite3_stmt* check = nullptr;
    int rc = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('keys', 'vals')",
                                -1, &check, nullptr);
    int tables = 0;
    if (rc == SQLITE_OK && (rc = sqlite3_step(check)) == SQLITE_ROW) tables = sqlite3_column_int(check, 0);
    sqlite3_finalize(check);
    if (rc != SQLITE_ROW) {
      Fail(rc, false, "schema");
      return false;
    }
    if (tables != 2) {
      *schema_missing = true;
      return false;
    }
  }
  return true;
}

// Compiles a statement at its first use and keeps it for the life of the connection. A failure is
// not remembered: the slot stays null and the next use tries again.
sqlite3_stmt* RegistryHive::Prepared(Stmt which) {
  if (stmts_[which] == nullptr &&
      sqlite3_prepare_v3(db_, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &stmts_[which], nullptr) != SQLITE_OK) {
    Fail(sqlite3_errcode(db_), false, kSql[which]);
    stmts_[which] = nullptr;
  }
  return stmts_[which];
}

// Has to be called under mu_ before db_ or writable_ is used. kOpen means a connection whose
// schema is in place; kMissing is answered just for the machine store, which enumeration then
// shows as empty; kFailed is an error. Neither of the last two is remembered, so the next call
// tries again.
RegistryHive::State RegistryHive::EnsureOpen() {
  // After fork() the child must not use the parent's connection; the changed pid reveals it, and
  // the child opens its own below.
  if (db_ != nullptr && owner_pid_ != getpid()) Drop(false);
  if (db_ != nullptr) {
    if (const int ms = g_busy_timeout_ms.load(std::memory_order_relaxed); ms != busy_timeout_ms_) {
      busy_timeout_ms_ = ms;
      sqlite3_busy_timeout(db_, ms);
    }
    return State::kOpen;
  }

  bool opened = false;
  std::string path;
  if (kind_ == Kind::kUser) {
    path = UserStorePath();
    opened = MakeDirs(ParentDir(path), 0700) && CreateStoreFile(path, 0600) && OpenAt(path, true);
    // When the store cannot be created or opened for writing, an existing one may still open for
    // reading; writable_ is then false and writes are refused.
    if (!opened && !(Exists(path) && OpenAt(path, false))) return State::kFailed;
  } else {
    path = MachineStorePath();
    if (MachineWriteWanted()) {
      // Readable by every user, written by whoever may.
      opened = MakeDirs(ParentDir(path), 0755) && CreateStoreFile(path, 0644) && OpenAt(path, true);
    }
    // Not cached: the store may be made later by another process.
    if (!opened && !Exists(path)) return State::kMissing;
    if (!opened && !OpenAt(path, false)) return State::kFailed;
  }
  bool schema_missing = false;
  if (!Configure(&schema_missing)) {
    Drop(true);
    // A read-only machine store without its tables counts as no store at all; the user's store in
    // that state is a failure.
    return schema_missing && kind_ == Kind::kMachine ? State::kMissing : State::kFailed;
  }
  owner_pid_ = getpid();
  return State::kOpen;
}

bool RegistryHive::Writable() {
  std::lock_guard<std::mutex> lock(mu_);
  return EnsureOpen() == State::kOpen && writable_;
}

LSTATUS RegistryHive::Step(Stmt which, bool writing) {
  int rc = Use(this, which).Step();
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : Fail(rc, writing, kSql[which]);
}

// The root needs no row. For another id, no row means the key was deleted, and ERROR_KEY_DELETED
// tells such a stale handle from a path that does not exist.
LSTATUS RegistryHive::KeyExists(int64_t id) {
  if (id == kRootId) return ERROR_SUCCESS;
  Use use(this, kKeyExists);
  int rc = use.Int(1, id).Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  return Fail(rc, false, "key lookup");
}

LSTATUS RegistryHive::FindChild(int64_t parent, const Name& name, int64_t* child) {
  Use use(this, kFindChild);
  int rc = use.Int(1, parent).Text(2, name.fold).Step();
  if (rc == SQLITE_ROW) {
    *child = sqlite3_column_int64(use.get(), 0);
    return ERROR_SUCCESS;
  }
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  return Fail(rc, false, "key lookup");
}

// Follows the path one level at a time; an empty path gives `from` itself. `from` is checked first
// so that a deleted start key is reported as such and not as a missing child. *id is written on
// success only.
LSTATUS RegistryHive::Walk(int64_t from, const std::vector<Name>& path, int64_t* id) {
  if (LSTATUS rc = KeyExists(from); rc != ERROR_SUCCESS) return rc;
  int64_t current = from;
  for (const Name& level : path) {
    if (LSTATUS rc = FindChild(current, level, &current); rc != ERROR_SUCCESS) return rc;
  }
  *id = current;
  return ERROR_SUCCESS;
}

// Stamps the key and doubles as the existence check of a write: no changed row means the key is
// gone.
LSTATUS RegistryHive::Touch(int64_t id, bool* found) {
  Use use(this, kTouchKey);
  int rc = use.Int(1, id).Int(2, static_cast<int64_t>(Now())).Step();
  if (rc != SQLITE_DONE) return Fail(rc, true, "key update");
  *found = sqlite3_changes(db_) > 0;
  return ERROR_SUCCESS;
}

LSTATUS RegistryHive::OpenKey(int64_t from, const std::vector<Name>& path, int64_t* id) {
  std::lock_guard<std::mutex> lock(mu_);
  switch (EnsureOpen()) {
    case State::kFailed:
      return ERROR_CANTOPEN;
    case State::kMissing:
      // Without a store the root still opens, as an empty key; anything below it is missing.
      if (from != kRootId || !path.empty()) return ERROR_FILE_NOT_FOUND;
      *id = kRootId;
      return ERROR_SUCCESS;
    case State::kOpen:
      break;
  }
  return Walk(from, path, id);
}

LSTATUS RegistryHive::CreateKey(int64_t from, const std::vector<Name>& path, bool may_create, int64_t* id,
                                bool* created) {
  std::lock_guard<std::mutex> lock(mu_);
  *created = false;
  switch (EnsureOpen()) {
    case State::kFailed:
      return ERROR_CANTOPEN;
    case State::kMissing:
      if (from != kRootId || !path.empty()) return ERROR_ACCESS_DENIED;
      *id = kRootId;
      return ERROR_SUCCESS;
    case State::kOpen:
      break;
  }
  // Most calls find the key: only a missing level takes the write lock.
  LSTATUS found = Walk(from, path, id);
  if (found != ERROR_FILE_NOT_FOUND) return found;
  if (!writable_) return ERROR_ACCESS_DENIED;
  Transaction txn(this);
  if (!txn.ok()) return Fail(txn.begin_rc(), true, "begin");
  // Another process may have added or deleted keys between Walk and the lock, so the start and
  // each level are looked up again. For A\B\C with A present, A is found and B and C are inserted,
  // both stamped `now`.
  if (LSTATUS rc = KeyExists(from); rc != ERROR_SUCCESS) return rc;
  int64_t current = from;
  const int64_t now = static_cast<int64_t>(Now());
  bool made = false;
  for (const Name& level : path) {
    int64_t child = 0;
    LSTATUS rc = FindChild(current, level, &child);
    if (rc == ERROR_FILE_NOT_FOUND) {
      if (!may_create) return ERROR_ACCESS_DENIED;
      Use insert(this, kInsertKey);
      int step = insert.Int(1, current).Text(2, level.text).Text(3, level.fold).Int(4, now).Step();
      if (step != SQLITE_DONE) return Fail(step, true, "key insert");
      // This is the connection's last insert, and mu_ keeps other threads from inserting in
      // between.
      child = sqlite3_last_insert_rowid(db_);
      made = true;
    } else if (rc != ERROR_SUCCESS) {
      return rc;
    }
    current = child;
  }
  // If another process made the missing levels meanwhile, there is nothing to keep and the
  // destructor ends the transaction.
  if (made) {
    if (int rc = txn.Commit(); rc != SQLITE_DONE) return Fail(rc, true, "commit");
  }
  *id = current;
  *created = made;
  return ERROR_SUCCESS;
}

LSTATUS RegistryHive::QueryValue(int64_t key, const Name& name, uint32_t* type, uint8_t* data, uint32_t* cb_data) {
  std::lock_guard<std::mutex> lock(mu_);
  switch (EnsureOpen()) {
    case State::kFailed:
      return ERROR_CANTOPEN;
    case State::kMissing:
      return ERROR_FILE_NOT_FOUND;
    case State::kOpen:
      break;
  }
  Use use(this, kGetValue);
  int rc = use.Int(1, key).Text(2, name.fold).Step();
  if (rc == SQLITE_DONE) {
    // No value row: a second look tells a missing value from a deleted key.
    LSTATUS exists = KeyExists(key);
    return exists == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : exists;
  }
  if (rc != SQLITE_ROW) return Fail(rc, false, "value lookup");
  if (type != nullptr) *type = static_cast<uint32_t>(sqlite3_column_int64(use.get(), 0));
  const void* blob = sqlite3_column_blob(use.get(), 1);
  const uint32_t size = static_cast<uint32_t>(sqlite3_column_bytes(use.get(), 1));
  // For a 10-byte value, *cb_data = 4 copies nothing, sets *cb_data to 10 and returns
  // ERROR_MORE_DATA; a null `data` asks for type and size alone. With a non-null `data`, cb_data
  // must be non-null too. The blob belongs to the statement, so it is copied before `use` resets
  // it.
  if (data != nullptr) {
    if (*cb_data < size) {
      *cb_data = size;
      return ERROR_MORE_DATA;
    }
    if (size > 0) std::memcpy(data, blob, size);
  }
  if (cb_data != nullptr) *cb_data = size;
  return ERROR_SUCCESS;
}

LSTATUS RegistryHive::SetValue(int64_t key, const Name& name, uint32_t type, const uint8_t* data, uint32_t cb_data) {
  std::lock_guard<std::mutex> lock(mu_);
  State state = EnsureOpen();
  if (state == State::kFailed) return ERROR_CANTOPEN;
  if (state == State::kMissing || !writable_) return ERROR_ACCESS_DENIED;
  Transaction txn(this);
  if (!txn.ok()) return Fail(txn.begin_rc(), true, "begin");
  bool found = false;
  // Touch comes first so that a deleted key stops the write; the stamp and the value then commit
  // together.
  if (LSTATUS rc = Touch(key, &found); rc != ERROR_SUCCESS) return rc;
  if (!found) return ERROR_KEY_DELETED;
  Use use(this, kSetValue);
  // Inserts or, when the folded name exists, replaces type and data alone: writing "PATH" over
  // "Path" keeps the spelling "Path".
  int rc = use.Int(1, key).Text(2, name.text).Text(3, name.fold).Int(4, type).Blob(5, data, cb_data).Step();
  if (rc != SQLITE_DONE) return Fail(rc, true, "value write");
  if (rc = txn.Commit(); rc != SQLITE_DONE) return Fail(rc, true, "commit");
  return ERROR_SUCCESS;
}

LSTATUS RegistryHive::DeleteValue(int64_t key, const Name& name) {
  std::lock_guard<std::mutex> lock(mu_);
  State state = EnsureOpen();
  if (state == State::kFailed) return ERROR_CANTOPEN;
  if (state == State::kMissing || !writable_) return ERROR_ACCESS_DENIED;
  Transaction txn(this);
  if (!txn.ok()) return Fail(txn.begin_rc(), true, "begin");
  {
    Use use(this, kDeleteValue);
    int rc = use.Int(1, key).Text(2, name.fold).Step();
    if (rc != SQLITE_DONE) return Fail(rc, true, "value delete");
  }
  // sqlite3_changes reports the latest write, so it is read before Touch runs its own update. When
  // nothing was deleted, the return rolls back.
  if (sqlite3_changes(db_) == 0) {
    LSTATUS exists = KeyExists(key);
    return exists == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : exists;
  }
  bool found = false;
  if (LSTATUS rc = Touch(key, &found); rc != ERROR_SUCCESS) return rc;
  if (int rc = txn.Commit(); rc != SQLITE_DONE) return Fail(rc, true, "commit");
  return ERROR_SUCCESS;
}

LSTATUS RegistryHive::DeleteKey(int64_t from, const std::vector<Name>& path) {
  std::lock_guard<std::mutex> lock(mu_);
  State state = EnsureOpen();
  if (state == State::kMissing) return ERROR_FILE_NOT_FOUND;
  if (state != State::kOpen) return ERROR_CANTOPEN;
  // The path is walked even on a read-only store, so a missing key gives ERROR_FILE_NOT_FOUND and
  // not ERROR_ACCESS_DENIED.
  if (!writable_) {
    int64_t id = 0;
    LSTATUS rc = Walk(from, path, &id);
    return rc == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : rc;
  }
  Transaction txn(this);
  if (!txn.ok()) return Fail(txn.begin_rc(), true, "begin");
  int64_t target = 0;
  if (LSTATUS rc = Walk(from, path, &target); rc != ERROR_SUCCESS) return rc;
  if (target == kRootId) return ERROR_ACCESS_DENIED;
  {
    Use use(this, kHasChildren);
    int rc = use.Int(1, target).Step();
    // A key with subkeys is refused, as they would be left without a parent; DeleteTree handles
    // that case.
    if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (rc != SQLITE_DONE) return Fail(rc, false, "subkey lookup");
  }
  {
    // The schema has no foreign keys, so the values have to be deleted explicitly.
    Use use(this, kDeleteKeyValues);
    if (int rc = use.Int(1, target).Step(); rc != SQLITE_DONE) return Fail(rc, true, "key delete");
  }
  {
    Use use(this, kDeleteKeyRow);
    if (int rc = use.Int(1, target).Step(); rc != SQLITE_DONE) return Fail(rc, true, "key delete");
  }
  if (int rc = txn.Commit(); rc != SQLITE_DONE) return Fail(rc, true, "commit");
  return ERROR_SUCCESS;
}

// Empties the key at `path` and, when `path` is not empty, removes the key itself. With an empty
// path the start key stays and is stamped as changed.
LSTATUS RegistryHive::DeleteTree(int64_t from, const std::vector<Name>& path) {
  std::lock_guard<std::mutex> lock(mu_);
  State state = EnsureOpen();
  if (state == State::kMissing) return path.empty() ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  if (state != State::kOpen) return ERROR_CANTOPEN;
  if (!writable_) {
    int64_t id = 0;
    LSTATUS rc = Walk(from, path, &id);
    return rc == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : rc;
  }
  Transaction txn(this);
  if (!txn.ok()) return Fail(txn.begin_rc(), true, "begin");
  int64_t target = 0;
  if (LSTATUS rc = Walk(from, path, &target); rc != ERROR_SUCCESS) return rc;
  // Subtree values go before subtree keys because the subtree is found through the rows of `keys`;
  // once these are gone, the values below could no longer be reached.
  for (Stmt which : {kDeleteSubtreeValues, kDeleteSubtreeKeys, kDeleteKeyValues}) {
    Use use(this, which);
    if (int rc = use.Int(1, target).Step(); rc != SQLITE_DONE) return Fail(rc, true, "tree delete");
  }
  if (!path.empty()) {
    Use use(this, kDeleteKeyRow);
    if (int rc = use.Int(1, target).Step(); rc != SQLITE_DONE) return Fail(rc, true, "tree delete");
  } else {
    bool found = false;
    if (LSTATUS rc = Touch(target, &found); rc != ERROR_SUCCESS) return rc;
  }
  if (int rc = txn.Commit(); rc != SQLITE_DONE) return Fail(rc, true, "commit");
  return ERROR_SUCCESS;
}

// `index` counts subkeys in folded-name order, and each call is a query of its own. A key added or
// removed between two calls shifts later indexes, so a caller may see one twice or miss one.
LSTATUS RegistryHive::EnumKey(int64_t key, uint32_t index, std::u16string* name, uint64_t* last_write) {
  std::lock_guard<std::mutex> lock(mu_);
  switch (EnsureOpen()) {
    case State::kFailed:
      return ERROR_CANTOPEN;
    case State::kMissing:
      return ERROR_NO_MORE_ITEMS;
    case State::kOpen:
      break;
  }
  Use use(this, kEnumKey);
  int rc = use.Int(1, key).Int(2, index).Step();
  if (rc == SQLITE_DONE) {
    LSTATUS exists = KeyExists(key);
    return exists == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : exists;
  }
  if (rc != SQLITE_ROW) return Fail(rc, false, "key enumeration");
  ColumnName(use.get(), name);
  *last_write = static_cast<uint64_t>(sqlite3_column_int64(use.get(), 1));
  return ERROR_SUCCESS;
}

// Orders like EnumKey and treats the buffer like QueryValue. name and type are filled before the
// size check, so they are set with ERROR_MORE_DATA too; calling again with the same index and a
// larger buffer reads the value.
LSTATUS RegistryHive::EnumValue(int64_t key, uint32_t index, std::u16string* name, uint32_t* type, uint8_t* data,
                                uint32_t* cb_data) {
  std::lock_guard<std::mutex> lock(mu_);
  switch (EnsureOpen()) {
    case State::kFailed:
      return ERROR_CANTOPEN;
    case State::kMissing:
      return ERROR_NO_MORE_ITEMS;
    case State::kOpen:
      break;
  }
  Use use(this, kEnumValue);
  int rc = use.Int(1, key).Int(2, index).Step();
  if (rc == SQLITE_DONE) {
    LSTATUS exists = KeyExists(key);
    return exists == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : exists;
  }
  if (rc != SQLITE_ROW) return Fail(rc, false, "value enumeration");
  ColumnName(use.get(), name);
  if (type != nullptr) *type = static_cast<uint32_t>(sqlite3_column_int64(use.get(), 1));
  const void* blob = sqlite3_column_blob(use.get(), 2);
  const uint32_t size = static_cast<uint32_t>(sqlite3_column_bytes(use.get(), 2));
  if (data != nullptr) {
    if (*cb_data < size) {
      *cb_data = size;
      return ERROR_MORE_DATA;
    }
    if (size > 0) std::memcpy(data, blob, size);
  }
  if (cb_data != nullptr) *cb_data = size;
  return ERROR_SUCCESS;
}

}  // namespace win::internal
