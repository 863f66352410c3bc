// The settings store on SQLite: one table of (key, value), prepared
// statements with bound values only, one mutex around the connection.
//
// Subtrees are byte ranges, never LIKE patterns: the keys below k are those
// in [k + "/", k + "0"), since '0' follows '/' in byte order. So '%' and '_'
// in keys are plain characters, and /tasks/ab is no child of /tasks/a.
//
// A file store is owner-only (0600), in WAL mode with synchronous=FULL (a
// write that has returned survives a power cut), and checked on open: a file
// that fails the integrity check, or is no database at all, is moved aside as
// <file>.corrupt-<UTC time> (with its -wal and -shm) and a fresh store is
// made in its place, with a level-0 line. Data is never overwritten in place.
// A store that fails to open for any other reason (a lock, rights, a missing
// directory) is left alone and open() returns -1. An empty key is refused.
#include "zel/set_mgmt.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log_line.h"
#include "zelutils/bounded_record.h"
#include "zelutils/standin.h"

namespace zel {
namespace setMgmt {
namespace {

using testing::Op;

constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kOpCount = 5;

std::size_t op_index(Op op) { return static_cast<std::size_t>(op); }

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Resets a statement after use, whatever path leaves the scope.
class Use {
 public:
  explicit Use(sqlite3_stmt* statement) : statement_(statement) {}
  ~Use() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

bool bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    return false;
  }
  // SQLITE_STATIC: the text outlives the step.
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), nullptr) ==
         SQLITE_OK;
}

std::string column_text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  if (text == nullptr || size <= 0) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// k without trailing '/': "/tasks/" and "/tasks" name the same subtree.
std::string subtree_root(const std::string& key) {
  std::size_t end = key.size();
  while (end > 0 && key[end - 1] == '/') {
    --end;
  }
  return key.substr(0, end);
}

struct Range {
  std::string low;   // inclusive
  std::string high;  // exclusive
};

Range below(const std::string& key) {
  const std::string root = subtree_root(key);
  return Range{root + "/", root + "0"};
}

bool file_exists(const std::string& file) {
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0;
}

std::string utc_stamp() {
  const ::time_t now = ::time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char buffer[32];
  const std::size_t size = std::strftime(buffer, sizeof(buffer), "%Y%m%dT%H%M%SZ", &utc);
  return std::string(buffer, size);
}

// rename that never replaces an existing file.
bool move_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return false;
  }
  // A file system without RENAME_NOREPLACE: link refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return false;
  }
  return ::unlink(from.c_str()) == 0;
}

// Owner-only, created if missing; a wider mode left by someone else is fixed.
bool prepare_file(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    ZEL_STANDIN_LOG(0, "Cannot open settings file " + file + ": " + std::strerror(errno));
    return false;
  }
  struct stat info {};
  bool good = ::fstat(fd, &info) == 0;
  if (good && (info.st_mode & 0777) != 0600) {
    good = ::fchmod(fd, 0600) == 0;
  }
  ::close(fd);
  if (!good) {
    ZEL_STANDIN_LOG(0, "Cannot make settings file " + file + " owner-only");
    return false;
  }
  for (const char* companion : {"-wal", "-shm"}) {
    const std::string name = file + companion;
    if (file_exists(name)) {
      ::chmod(name.c_str(), 0600);
    }
  }
  return true;
}

enum class Check { kGood, kDamaged, kFailed };

// A non-empty file without the SQLite header is no database. Told before
// SQLite opens it, so that its -wal and -shm go aside untouched.
Check header_check(const std::string& file) {
  static const char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return Check::kFailed;
  }
  char header[sizeof(kMagic)] = {};
  ssize_t got = 0;
  do {
    got = ::read(fd, header, sizeof(header));
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got < 0) {
    return Check::kFailed;
  }
  if (got == 0) {
    return Check::kGood;  // an empty file is an empty database
  }
  return static_cast<std::size_t>(got) == sizeof(header) &&
                 std::memcmp(header, kMagic, sizeof(header)) == 0
             ? Check::kGood
             : Check::kDamaged;
}

bool damaged_code(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

Check integrity(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  int code = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &raw, nullptr);
  Statement statement(raw);
  if (code != SQLITE_OK) {
    return damaged_code(code) ? Check::kDamaged : Check::kFailed;
  }
  bool ok = false;
  int rows = 0;
  while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
    ++rows;
    ok = rows == 1 && column_text(statement.get(), 0) == "ok";
  }
  if (code != SQLITE_DONE) {
    return damaged_code(code) ? Check::kDamaged : Check::kFailed;
  }
  return ok && rows == 1 ? Check::kGood : Check::kDamaged;
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Runs a pragma that answers with one row and returns that row's text.
std::string pragma_value(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::string();
  }
  Statement statement(raw);
  std::string value;
  if (sqlite3_step(statement.get()) == SQLITE_ROW) {
    value = column_text(statement.get(), 0);
  }
  return value;
}

class Store {
 public:
  std::mutex mutex;

  // Everything below runs with mutex held.
  int open_locked(const std::string& file);
  void close_locked();
  bool ensure_open_locked() { return db_ != nullptr || open_locked(std::string()) == 0; }
  bool fails_locked(Op op, const std::string& key);
  // Counts a write call; true when it is the one fail_write_at chose.
  bool write_fails_locked();

  int set(const std::string& key, const std::string& value);
  int get(const std::string& key, std::string& value);
  int remove(const std::string& key);
  // Keys and values of key itself (when with_key) and of everything below it.
  int select(const std::string& key, bool with_key, std::map<std::string, std::string>& rows);
  // The keys below key, in key order; values are not read.
  int keys_below(const std::string& key, std::vector<std::string>& keys);

  std::function<void(const std::string&)> read_hook;
  std::function<void(const std::string&)> write_hook;
  bool synchronous = true;  // synchronous=FULL at the next open of a file
  std::array<int, kOpCount> fail_counts{};
  std::vector<std::pair<Op, std::string>> fail_prefixes;
  int fail_write_index = -1;  // write calls left before the one that fails; -1: none
  int lost_writes = 0;        // setKey calls left that succeed and store nothing
  std::vector<testing::Write> writes;
  bool keep_writes = true;

 private:
  bool open_connection(const std::string& name, Check* check);
  bool prepare_statements();
  void log_error(const char* what, const std::string& key);

  sqlite3* db_ = nullptr;

 public:
  sqlite3* db() const { return db_; }

 private:
  Statement set_;
  Statement get_;
  Statement delete_;
  Statement range_;
  Statement keys_;
};

// Never destroyed: other libraries' threads may still use the store while the
// process exits. Closer below closes the connection at exit instead.
Store& store() {
  static Store* instance = new Store;
  return *instance;
}

struct Closer {
  ~Closer() { standin::close(); }
};
Closer g_closer;

void Store::log_error(const char* what, const std::string& key) {
  // Keys only: values can hold secrets.
  ZEL_STANDIN_LOG(0, std::string(what) + " of key " + key +
                         " failed: " + (db_ != nullptr ? sqlite3_errmsg(db_) : "no store"));
}

bool Store::open_connection(const std::string& name, Check* check) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                    (name.empty() ? SQLITE_OPEN_MEMORY : SQLITE_OPEN_NOFOLLOW);
  const char* target = name.empty() ? ":memory:" : name.c_str();
  const int code = sqlite3_open_v2(target, &db_, flags, nullptr);
  if (code != SQLITE_OK) {
    *check = damaged_code(code) ? Check::kDamaged : Check::kFailed;
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  *check = name.empty() ? Check::kGood : integrity(db_);
  if (*check != Check::kGood) {
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  return true;
}

bool Store::prepare_statements() {
  const std::pair<Statement*, const char*> statements[] = {
      {&set_,
       "INSERT INTO settings(key, value) VALUES(?1, ?2) "
       "ON CONFLICT(key) DO UPDATE SET value = excluded.value"},
      {&get_, "SELECT value FROM settings WHERE key = ?1"},
      {&delete_, "DELETE FROM settings WHERE key = ?1 OR key = ?2 OR (key >= ?3 AND key < ?4)"},
      {&range_,
       "SELECT key, value FROM settings WHERE key = ?1 OR (key >= ?2 AND key < ?3) "
       "ORDER BY key"},
      // Keys alone: the primary key's index answers it without the table.
      {&keys_, "SELECT key FROM settings WHERE key >= ?1 AND key < ?2 ORDER BY key"},
  };
  for (const auto& entry : statements) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, entry.second, -1, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return false;
    }
    entry.first->reset(raw);
  }
  return true;
}

int Store::open_locked(const std::string& file) {
  close_locked();
  Check check = Check::kGood;
  if (!file.empty()) {
    if (!prepare_file(file)) {
      return -1;
    }
    check = header_check(file);
    if (check != Check::kGood || !open_connection(file, &check)) {
      if (check != Check::kDamaged) {
        ZEL_STANDIN_LOG(0, "Cannot open settings store " + file);
        return -1;
      }
      // Keep the damaged file for a post-mortem; never write over it.
      std::string aside = file + ".corrupt-" + utc_stamp();
      for (int n = 1; file_exists(aside) || file_exists(aside + "-wal"); ++n) {
        aside = file + ".corrupt-" + utc_stamp() + "-" + std::to_string(n);
      }
      if (!move_no_replace(file, aside)) {
        ZEL_STANDIN_LOG(0, "Settings store " + file +
                               " is damaged and cannot be moved aside: " + std::strerror(errno));
        return -1;
      }
      for (const char* companion : {"-wal", "-shm"}) {
        if (file_exists(file + companion)) {
          move_no_replace(file + companion, aside + companion);
        }
      }
      ZEL_STANDIN_LOG(0, "Settings store " + file + " is damaged; moved aside to " + aside +
                             " and started empty");
      if (!prepare_file(file) || !open_connection(file, &check)) {
        ZEL_STANDIN_LOG(0, "Cannot recreate settings store " + file);
        return -1;
      }
    }
    if (pragma_value(db_, "PRAGMA journal_mode=WAL") != "wal" ||
        !exec(db_, synchronous ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF")) {
      ZEL_STANDIN_LOG(0, "Cannot set WAL and synchronous=FULL on " + file);
      close_locked();
      return -1;
    }
  } else if (!open_connection(file, &check)) {
    ZEL_STANDIN_LOG(0, "Cannot open the in-memory settings store");
    return -1;
  }
  if (!exec(db_,
            "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY NOT NULL, value TEXT)") ||
      !prepare_statements()) {
    ZEL_STANDIN_LOG(0, std::string("Cannot prepare the settings store: ") + sqlite3_errmsg(db_));
    close_locked();
    return -1;
  }
  return 0;
}

void Store::close_locked() {
  set_.reset();
  get_.reset();
  delete_.reset();
  range_.reset();
  keys_.reset();
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

bool Store::fails_locked(Op op, const std::string& key) {
  int& count = fail_counts[op_index(op)];
  if (count > 0) {
    --count;
    return true;
  }
  for (const auto& entry : fail_prefixes) {
    if (entry.first == op && key.compare(0, entry.second.size(), entry.second) == 0) {
      return true;
    }
  }
  return false;
}

bool Store::write_fails_locked() {
  if (fail_write_index < 0) {
    return false;
  }
  return fail_write_index-- == 0;
}

int Store::set(const std::string& key, const std::string& value) {
  Use use(set_.get());
  if (!bind_text(use.get(), 1, key) || !bind_text(use.get(), 2, value) ||
      sqlite3_step(use.get()) != SQLITE_DONE) {
    log_error("Write", key);
    return -1;
  }
  return 0;
}

int Store::get(const std::string& key, std::string& value) {
  Use use(get_.get());
  if (!bind_text(use.get(), 1, key)) {
    return -1;
  }
  const int code = sqlite3_step(use.get());
  if (code == SQLITE_ROW) {
    value = column_text(use.get(), 0);
    return 0;
  }
  if (code != SQLITE_DONE) {
    log_error("Read", key);
  }
  return -1;
}

int Store::remove(const std::string& key) {
  const Range range = below(key);
  Use use(delete_.get());
  if (!bind_text(use.get(), 1, key) || !bind_text(use.get(), 2, subtree_root(key)) ||
      !bind_text(use.get(), 3, range.low) || !bind_text(use.get(), 4, range.high) ||
      sqlite3_step(use.get()) != SQLITE_DONE) {
    log_error("Delete", key);
    return -1;
  }
  return 0;
}

int Store::select(const std::string& key, bool with_key, std::map<std::string, std::string>& rows) {
  const Range range = below(key);
  Use use(range_.get());
  // Without with_key, ?1 stays NULL, which equals no key.
  if ((with_key && !bind_text(use.get(), 1, key)) || !bind_text(use.get(), 2, range.low) ||
      !bind_text(use.get(), 3, range.high)) {
    return -1;
  }
  int code = SQLITE_ROW;
  while ((code = sqlite3_step(use.get())) == SQLITE_ROW) {
    rows.emplace(column_text(use.get(), 0), column_text(use.get(), 1));
  }
  if (code != SQLITE_DONE) {
    log_error("Listing", key);
    return -1;
  }
  return 0;
}

int Store::keys_below(const std::string& key, std::vector<std::string>& keys) {
  const Range range = below(key);
  Use use(keys_.get());
  if (!bind_text(use.get(), 1, range.low) || !bind_text(use.get(), 2, range.high)) {
    return -1;
  }
  int code = SQLITE_ROW;
  while ((code = sqlite3_step(use.get())) == SQLITE_ROW) {
    keys.push_back(column_text(use.get(), 0));
  }
  if (code != SQLITE_DONE) {
    log_error("Listing", key);
    return -1;
  }
  return 0;
}

// Strict decimal: the whole text, an optional '-', digits, within int.
bool parse_int(const std::string& text, int& out) {
  if (text.empty()) {
    return false;
  }
  const char* first = text.data();
  const char* last = first + text.size();
  int value = 0;
  const auto result = std::from_chars(first, last, value, 10);
  if (result.ec != std::errc() || result.ptr != last) {
    return false;
  }
  out = value;
  return true;
}

// Whether a read hook is set: reads without one take no extra lock.
std::atomic<bool> g_has_read_hook{false};

// The test's read hook, run outside the store's lock.
void run_read_hook(const std::string& key) {
  if (!g_has_read_hook.load(std::memory_order_acquire)) {
    return;
  }
  std::function<void(const std::string&)> hook;
  {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    hook = s.read_hook;
  }
  if (hook) {
    hook(key);
  }
}

// Whether a write hook is set, as for reads.
std::atomic<bool> g_has_write_hook{false};

void run_write_hook(const std::string& key) {
  if (!g_has_write_hook.load(std::memory_order_acquire)) {
    return;
  }
  std::function<void(const std::string&)> hook;
  {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    hook = s.write_hook;
  }
  if (hook) {
    hook(key);
  }
}

}  // namespace

int setKey(const std::string& key, const std::string& value) {
  try {
    run_write_hook(key);
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.write_fails_locked() || s.fails_locked(Op::kSet, key) || key.empty() ||
        !s.ensure_open_locked()) {
      return -1;
    }
    if (s.lost_writes > 0) {
      --s.lost_writes;
      return 0;
    }
    if (s.set(key, value) != 0) {
      return -1;
    }
    if (s.keep_writes) {
      zel::standin::keep_record(s.writes, testing::Write{Op::kSet, key, value});
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

int getKey(const std::string& key, std::string& value) {
  try {
    run_read_hook(key);
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fails_locked(Op::kGet, key) || key.empty() || !s.ensure_open_locked()) {
      return -1;
    }
    return s.get(key, value);
  } catch (...) {
    return -1;
  }
}

int getKeyValue(const std::string& key, int fallback) {
  try {
    run_read_hook(key);
    std::string text;
    {
      Store& s = store();
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.fails_locked(Op::kGetValue, key) || key.empty() || !s.ensure_open_locked() ||
          s.get(key, text) != 0) {
        return fallback;
      }
    }
    int value = 0;
    return parse_int(text, value) ? value : fallback;
  } catch (...) {
    return fallback;
  }
}

int deleteKey(const std::string& key) {
  try {
    run_write_hook(key);
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.write_fails_locked() || s.fails_locked(Op::kDelete, key) || key.empty() ||
        !s.ensure_open_locked() || s.remove(key) != 0) {
      return -1;
    }
    if (s.keep_writes) {
      zel::standin::keep_record(s.writes, testing::Write{Op::kDelete, key, std::string()});
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

int enumSubkeys(const std::string& key, std::vector<std::string>& names) {
  try {
    std::vector<std::string> keys;
    {
      Store& s = store();
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.fails_locked(Op::kEnum, key) || key.empty() || !s.ensure_open_locked() ||
          s.keys_below(key, keys) != 0) {
        return -1;
      }
    }
    const std::size_t skip = subtree_root(key).size() + 1;
    std::vector<std::string> found;
    for (const std::string& child : keys) {
      const std::size_t end = child.find('/', skip);
      std::string name =
          child.substr(skip, end == std::string::npos ? std::string::npos : end - skip);
      if (!name.empty()) {
        found.push_back(std::move(name));
      }
    }
    // Rows come in key order, which is not name order ("a!" < "a/x" < "a0").
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    names = std::move(found);
    return 0;
  } catch (...) {
    return -1;
  }
}

namespace standin {

int open(const std::string& file) {
  try {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.open_locked(file);
  } catch (...) {
    return -1;
  }
}

void close() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.close_locked();
}

}  // namespace standin

namespace testing {

void set_synchronous(bool full) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.synchronous = full;
}

void fail_next(Op op, int count) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fail_counts[op_index(op)] = count > 0 ? count : 0;
}

void fail_keys(Op op, const std::string& prefix) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fail_prefixes.emplace_back(op, prefix);
}

void fail_write_at(int index) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fail_write_index = index < 0 ? -1 : index;
}

void lose_next_writes(int count) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.lost_writes = count > 0 ? count : 0;
}

bool fail_write_pending() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.fail_write_index >= 0;
}

void set_read_hook(std::function<void(const std::string& key)> hook) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.read_hook = std::move(hook);
  g_has_read_hook.store(static_cast<bool>(s.read_hook), std::memory_order_release);
}

void set_write_hook(std::function<void(const std::string& key)> hook) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.write_hook = std::move(hook);
  g_has_write_hook.store(static_cast<bool>(s.write_hook), std::memory_order_release);
}

void clear_failures() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fail_counts.fill(0);
  s.fail_prefixes.clear();
  s.fail_write_index = -1;
  s.lost_writes = 0;
}

std::map<std::string, std::string> dump(const std::string& prefix) {
  std::map<std::string, std::string> rows;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!prefix.empty() && s.ensure_open_locked()) {
    s.select(prefix, true, rows);
  }
  return rows;
}

void keep_writes(bool keep) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.keep_writes = keep;
}

std::vector<Write> writes() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.writes;
}

void clear_writes() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.writes.clear();
}

// Back to a fresh in-memory store; a file store is closed, never emptied.
void reset() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.open_locked(std::string());
  s.read_hook = nullptr;
  g_has_read_hook.store(false, std::memory_order_release);
  s.write_hook = nullptr;
  g_has_write_hook.store(false, std::memory_order_release);
  s.writes.clear();
  s.fail_counts.fill(0);
  s.fail_prefixes.clear();
  s.fail_write_index = -1;
  s.lost_writes = 0;
}

std::string pragma(const std::string& name) {
  // Never SQL from outside text: the name must be a plain identifier.
  if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos) {
    return std::string();
  }
  const std::string sql = "PRAGMA " + name;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.ensure_open_locked() ? pragma_value(s.db(), sql.c_str()) : std::string();
}

}  // namespace testing
}  // namespace setMgmt
}  // namespace zel
