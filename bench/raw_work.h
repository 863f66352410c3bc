// The raw pieces the baselines are made of: threads that wake each other
// through eventfd and epoll, a bare SQLite table, building a JSON value, and
// a whole task course done by hand with them.
#pragma once

#include <jansson.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "course_profile.h"
#include "json_util.h"

namespace zchbench {

void notify(int fd);
void drain(int fd);
int add_to(int epoll_fd, int fd);

// One thread blocked in epoll_wait on its eventfd; each wake-up reads the
// eventfd and calls the step given to start.
class Waiter {
 public:
  Waiter()
      : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)),
        event_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        stop_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        timer_fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    // Like the tasks thread's set: a stop eventfd and an unarmed retry timer too.
    add_to(epoll_fd_, event_fd_);
    add_to(epoll_fd_, stop_fd_);
    add_to(epoll_fd_, timer_fd_);
  }
  ~Waiter() {
    if (thread_.joinable()) {
      notify(stop_fd_);
      thread_.join();
    }
    close(timer_fd_);
    close(stop_fd_);
    close(event_fd_);
    close(epoll_fd_);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void start(std::function<void()> step) {
    thread_ = std::thread([this, step = std::move(step)] {
      tid_.store(current_tid());
      epoll_event events[3];
      for (;;) {
        const int n = epoll_wait(epoll_fd_, events, 3, -1);
        for (int i = 0; i < n; ++i) {
          if (events[i].data.fd == stop_fd_) {
            return;
          }
          drain(events[i].data.fd);
          step();
        }
      }
    });
  }
  int event_fd() const { return event_fd_; }
  int epoll_fd() const { return epoll_fd_; }
  // The thread's id, once it runs.
  pid_t tid() const {
    spin_until([this] { return tid_.load() != 0; });
    return tid_.load();
  }

 private:
  std::atomic<pid_t> tid_{0};
  int epoll_fd_;
  int event_fd_;
  int stop_fd_;
  int timer_fd_;
  std::thread thread_;
};

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// A bare SQLite table of (key, value) in memory or in a WAL file with
// synchronous=FULL, as the store keeps it.
class RawStore {
 public:
  RawStore(StoreKind kind, const std::string& file) {
    const char* name = kind == StoreKind::kMemory ? ":memory:" : file.c_str();
    if (sqlite3_open_v2(name, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      return;
    }
    if (kind == StoreKind::kWal &&
        (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=FULL"))) {
      return;
    }
    ok_ = exec("CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY NOT NULL, value TEXT)") &&
          prepare(upsert_,
                  "INSERT INTO settings(key, value) VALUES(?1, ?2) "
                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value") &&
          prepare(remove_, "DELETE FROM settings WHERE key = ?1 OR (key >= ?2 AND key < ?3)") &&
          prepare(get_, "SELECT value FROM settings WHERE key = ?1") &&
          prepare(range_, "SELECT key FROM settings WHERE key >= ?1 AND key < ?2 ORDER BY key");
  }
  ~RawStore() {
    upsert_.reset();
    remove_.reset();
    get_.reset();
    range_.reset();
    sqlite3_close(db_);
  }
  RawStore(const RawStore&) = delete;
  RawStore& operator=(const RawStore&) = delete;

  bool ok() const { return ok_; }

  bool upsert(const std::string& key, const std::string& value) {
    sqlite3_stmt* s = upsert_.get();
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    const bool good = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return good;
  }
  bool remove(const std::string& key) {
    const std::string low = key + "/";
    const std::string high = key + "0";
    sqlite3_stmt* s = remove_.get();
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, low.data(), static_cast<int>(low.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 3, high.data(), static_cast<int>(high.size()), SQLITE_STATIC);
    const bool good = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return good;
  }
  bool get(const std::string& key, std::string& value) {
    sqlite3_stmt* s = get_.get();
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const bool found = sqlite3_step(s) == SQLITE_ROW;
    if (found) {
      value.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                   static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    }
    sqlite3_reset(s);
    return found;
  }
  // Names of the keys directly below prefix ("/tasks").
  std::vector<std::string> children(const std::string& prefix) {
    const std::string low = prefix + "/";
    const std::string high = prefix + "0";
    sqlite3_stmt* s = range_.get();
    sqlite3_bind_text(s, 1, low.data(), static_cast<int>(low.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, high.data(), static_cast<int>(high.size()), SQLITE_STATIC);
    std::vector<std::string> names;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const std::string key(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
      const std::string name = key.substr(low.size(), key.find('/', low.size()) - low.size());
      if (names.empty() || names.back() != name) {
        names.push_back(name);
      }
    }
    sqlite3_reset(s);
    return names;
  }

 private:
  bool exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  bool prepare(Statement& statement, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    const bool good = sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) == SQLITE_OK;
    statement.reset(raw);
    return good;
  }

  sqlite3* db_ = nullptr;
  bool ok_ = false;
  Statement upsert_;
  Statement remove_;
  Statement get_;
  Statement range_;
};

// A fresh value with the shape of model, built member by member.
json_t* build_like(const json_t* model);

// The recorded course done by hand, each piece of work at the wake-up where
// the plug-in does it: the admitting thread copies the parameters, makes the
// task's own eventfd and timerfd and registers them in the worker's set (as
// epoll_set_fd does), and writes the first 3 values; the worker then makes
// its 14 wake-ups, writing the state (and the dumped detailed status) after
// each answer, building and dumping each request's body before it wakes the
// agent's thread, and at the end takes the two descriptors out of its set,
// closes them and deletes the record.
class RawCourse {
 public:
  // profile: the recorded course to repeat; kept by reference.
  RawCourse(const CourseProfile& profile, StoreKind kind, const std::string& file);
  ~RawCourse();
  RawCourse(const RawCourse&) = delete;
  RawCourse& operator=(const RawCourse&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // One course, from the admission to the record's deletion.
  bool run_once() { return start_once() && wait_once(); }
  // The same in two halves: the admitting thread's work, then the wait for
  // the worker's last step (which the instruction counts leave out).
  bool start_once();
  bool wait_once();
  bool finished() const { return done_.load(std::memory_order_acquire); }
  pid_t worker_tid() const { return worker_.tid(); }
  pid_t agent_tid() const { return agent_.tid(); }

 private:
  void step();
  bool write(const zel::setMgmt::testing::Write& w);

  const CourseProfile& profile_;
  RawStore store_;
  std::string error_;
  std::vector<zch::JsonPtr> bodies_;
  zch::JsonPtr params_;
  // Orders the admission's writes before the worker's first step: the
  // eventfd between them is no ordering the memory model knows of.
  std::atomic<unsigned> admitted_{0};
  std::atomic<bool> done_{false};
  std::atomic<bool> failed_{false};
  // The task's own descriptors: made at admission, closed by the worker.
  int task_event_fd_ = -1;
  int task_timer_fd_ = -1;
  // The worker's own.
  int step_ = 0;
  std::size_t next_ = 0;
  zch::JsonPtr status_;
  Waiter agent_;
  Waiter worker_;
};

// A direct command's hops by hand: a thread started for the runner, which
// builds and dumps the "complete" body and wakes the agent's thread, whose
// answer wakes the caller; then the runner thread is joined.
class RawDirect {
 public:
  RawDirect();
  ~RawDirect();
  RawDirect(const RawDirect&) = delete;
  RawDirect& operator=(const RawDirect&) = delete;

  bool run_once() { return start_once() && wait_once(); }
  // on_runner, if given, runs on the runner's thread before the report is
  // handed to the agent, where the plug-in writes its ledger.
  bool start_once(std::function<void()> on_runner = {});
  bool wait_once();

 private:
  int answered_;
  Waiter agent_;
  std::thread runner_;
};

// Recovery of count records by hand: a thread started on an epoll set, the
// subtree listed, each record's 4 values read and its 2 JSON values parsed,
// the parameters copied, then under a mutex the record written back and an
// eventfd and a timerfd made, added to the set and the eventfd notified.
// Like the tasks thread, the thread wakes for each notified eventfd and
// reads it under the same mutex, so that admissions and wake-ups meet as
// they do in the plug-in.
class RawRecovery {
 public:
  explicit RawRecovery(int count);
  ~RawRecovery();
  RawRecovery(const RawRecovery&) = delete;
  RawRecovery& operator=(const RawRecovery&) = delete;

  bool ok() const { return store_.ok(); }
  // Untimed: the records written.
  void prepare();
  // The timed part.
  bool run_once();
  // Untimed: the thread stopped and joined.
  void stop();
  // Untimed: stop, then the descriptors closed and the records removed.
  void finish();

 private:
  int count_;
  RawStore store_;
  std::vector<int> fds_;
  int epoll_fd_ = -1;
  int stop_fd_ = -1;
  std::mutex mutex_;
  std::thread worker_;
};

}  // namespace zchbench
