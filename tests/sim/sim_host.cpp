// One start of a simulated device: loads a fresh copy of the plug-in with
// dlopen as the device's agent does, runs the steps of one start of a life
// file against the stand-ins' fault hooks, and appends every event the
// oracle needs to a JSONL log: deliveries, requests (with the time send took
// them), answers, every call into the commands library and its done, timers
// armed, idle and unload measurements, and what this process saw go wrong.
// Each line is one write(2) on an O_APPEND descriptor, so a kill -9 loses at
// most the line being written.
//
//   zch_sim_host --life FILE --start N --store DB --log FILE --plugin SO --work DIR
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <jansson.h>
#include <link.h>
#include <malloc.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/standin.h"
#include "malloc_cache.h"
#include "open_fds.h"
#include "sanitized.h"
#include "zel/set_mgmt.h"
#include "zel_handler_api.h"
#include "zelagent/agent.h"
#include "zelutils/standin.h"

// An agent's thread held right after an unlock that returns into the
// plug-in's code, while the host unloads it: the host interposes the unlock.
// A callback's last act is a jump to the unlock of its count, so no such
// unlock comes after the count fell, and a copy unloaded meanwhile is one the
// count kept loaded. Not under a sanitizer (it owns the call), nor in an
// unoptimised build (no jump is made there).
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer)
#define ZCH_HOLD_RETURNS 1
#endif
#else
#define ZCH_HOLD_RETURNS 1
#endif
#endif

namespace return_hold {
std::atomic<bool> armed{false};
std::atomic<int> skip{0};
std::atomic<std::uintptr_t> lo{0};
std::atomic<std::uintptr_t> hi{0};
std::mutex mutex;
std::condition_variable changed;
bool held = false;
bool released = false;
thread_local bool t_agent = false;  // an agent's answering thread
thread_local bool t_inside = false;

void after_unlock(void* returns_to) {
  if (!armed.load(std::memory_order_relaxed) || !t_agent || t_inside) {
    return;
  }
  const auto at = reinterpret_cast<std::uintptr_t>(returns_to);
  if (at < lo.load() || at >= hi.load() || skip.fetch_sub(1) > 0) {
    return;
  }
  armed.store(false);
  t_inside = true;
  {
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(3), [] { return released; });
  }
  t_inside = false;
}
}  // namespace return_hold

#ifdef ZCH_HOLD_RETURNS
extern "C" int pthread_mutex_unlock(pthread_mutex_t* m) {
  using Real = int (*)(pthread_mutex_t*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_mutex_unlock"));
  const int result = real(m);
  return_hold::after_unlock(__builtin_return_address(0));
  return result;
}
#endif

namespace {

using Clock = std::chrono::steady_clock;
using JsonPtr = std::unique_ptr<json_t, void (*)(json_t*)>;
namespace cmd = zel::commands;
namespace store = zel::setMgmt;

using zel_test::kSanitized;

// Timers armed with a delay are logged up to this many per start: a timer
// that spins would otherwise fill the disk; the count goes on.
constexpr long kTimerLines = 20000;

const Clock::time_point g_epoch = Clock::now();
int g_log_fd = -1;
double g_scale = 0.001;
std::atomic<long> g_timer_calls{0};
std::atomic<long> g_timer_lines{0};
std::atomic<long> g_keep_lines{0};  // "Keeping the plug-in loaded" lines
// The fault armed answers inside send; and it struck on this thread.
std::atomic<bool> g_inline_armed{false};
thread_local bool t_inline_struck = false;

double ms_at(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - g_epoch).count();
}
double now_ms() { return ms_at(Clock::now()); }

// One event: fields are added to obj, which the call consumes.
void emit(const char* kind, json_t* obj) {
  JsonPtr line(obj != nullptr ? obj : json_object(), json_decref);
  json_object_set_new(line.get(), "e", json_string(kind));
  // A time taken by the caller, before what it measured, stays.
  if (json_object_get(line.get(), "t") == nullptr) {
    json_object_set_new(line.get(), "t", json_real(now_ms()));
  }
  char* text = json_dumps(line.get(), JSON_COMPACT | JSON_SORT_KEYS);
  if (text == nullptr) {
    return;
  }
  std::string out = text;
  free(text);
  out += '\n';
  ssize_t written = write(g_log_fd, out.data(), out.size());
  (void)written;
}

void violation(const std::string& what) {
  emit("violation", json_pack("{s:s}", "what", what.c_str()));
}

const char* text_of(json_t* obj, const char* key, const char* fallback = "") {
  const char* v = json_string_value(json_object_get(obj, key));
  return v != nullptr ? v : fallback;
}
long long int_of(json_t* obj, const char* key, long long fallback = 0) {
  json_t* v = json_object_get(obj, key);
  return json_is_integer(v) ? json_integer_value(v) : fallback;
}
double num_of(json_t* obj, const char* key, double fallback = 0) {
  json_t* v = json_object_get(obj, key);
  return json_is_number(v) ? json_number_value(v) : fallback;
}

// A crash says where, on stderr, which the driver keeps with the failure.
// Sanitizers have handlers of their own and are left alone.
void on_crash(int sig) {
  const char head[] = "zch_sim_host: crashed; backtrace:\n";
  ssize_t written = write(STDERR_FILENO, head, sizeof head - 1);
  (void)written;
  void* frames[64];
  backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
  signal(sig, SIG_DFL);
  raise(sig);
}

// In use, less the store's own page cache and statements: that grows with
// the store's use, not with loads.
long heap_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd) - static_cast<long>(sqlite3_memory_used());
}

// Descriptors that are no file (eventfd, timerfd, epoll): the plug-in's
// kinds. The store's journal, a file, comes and goes with a write on any
// thread (a copy kept loaded may be writing as another unloads).
int anon_fd_count() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      char link[64];
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t len = readlink(path.c_str(), link, sizeof link - 1);
      n += len > 11 && std::strncmp(link, "anon_inode:", 11) == 0 ? 1 : 0;
    }
    closedir(dir);
  }
  return n;
}

// How long the calling thread has waited, runnable, for a processor (ms):
// the host's own lateness, which a busy machine adds to any step. -1 where
// the kernel does not tell.
double run_queue_wait_ms() {
  const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  char buf[128];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  unsigned long long run_ns = 0;
  unsigned long long wait_ns = 0;
  if (n <= 0) {
    return -1;
  }
  buf[n] = '\0';
  if (std::sscanf(buf, "%llu %llu", &run_ns, &wait_ns) != 2) {
    return -1;
  }
  return static_cast<double>(wait_ns) / 1e6;
}

// The run-queue wait of every thread of the process now (ms): what a busy
// machine made the host wait, summed over the threads that are still there.
double process_run_queue_wait_ms() {
  double total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return 0;
  }
  while (dirent* entry = readdir(dir)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == "..") {
      continue;
    }
    if (FILE* f = std::fopen(("/proc/self/task/" + tid + "/schedstat").c_str(), "r")) {
      unsigned long long run_ns = 0;
      unsigned long long wait_ns = 0;
      if (std::fscanf(f, "%llu %llu", &run_ns, &wait_ns) == 2) {
        total += static_cast<double>(wait_ns) / 1e6;
      }
      std::fclose(f);
    }
  }
  closedir(dir);
  return total;
}

// Context switches of every thread but the main one (which waits out the
// idle phase itself).
long other_threads_switches() {
  long total = 0;
  const std::string main_tid = std::to_string(getpid());
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return -1;
  }
  while (dirent* entry = readdir(dir)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == ".." || tid == main_tid) {
      continue;
    }
    if (FILE* f = std::fopen(("/proc/self/task/" + tid + "/status").c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        long n = 0;
        if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
            std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1) {
          total += n;
        }
      }
      std::fclose(f);
    }
  }
  closedir(dir);
  return total;
}

// Epoll sets the process holds: the plug-in's tasks thread makes the only
// one, so after an unload none may be left beyond those before the first load,
// whether or not the copy stayed mapped.
int epoll_set_count() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  while (dirent* entry = readdir(dir)) {
    char target[64];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
    if (size > 0) {
      target[size] = '\0';
      n += std::strcmp(target, "anon_inode:[eventpoll]") == 0 ? 1 : 0;
    }
  }
  closedir(dir);
  return n;
}

zel::sim::testing::FaultAt fault_at(const std::string& name) {
  using zel::sim::testing::FaultAt;
  if (name == "create") return FaultAt::kCreateRequest;
  if (name == "release") return FaultAt::kReleaseResponse;
  if (name == "delivery") return FaultAt::kDelivery;
  return FaultAt::kSend;
}

zel::sim::testing::FaultMode fault_mode(const std::string& name) {
  using zel::sim::testing::FaultMode;
  if (name == "throws_before") return FaultMode::kThrowsBefore;
  if (name == "throws_after") return FaultMode::kThrowsAfter;
  if (name == "inline") return FaultMode::kAnswersInsideSend;
  if (name == "null") return FaultMode::kNullAnswer;
  if (name == "twice") return FaultMode::kAnswersTwice;
  if (name == "never") return FaultMode::kNeverAnswers;
  if (name == "after_uninit") return FaultMode::kAnswersAfterUninit;
  if (name == "again_later") return FaultMode::kAnswersAgainLater;
  return FaultMode::kFails;
}

store::testing::Op store_op(const std::string& name) {
  using store::testing::Op;
  if (name == "get") return Op::kGet;
  if (name == "getvalue") return Op::kGetValue;
  if (name == "delete") return Op::kDelete;
  if (name == "enum") return Op::kEnum;
  return Op::kSet;
}

// The task names of a life: one per task id, so that run_task's name tells
// the command; reset_wifi keeps the other setter in use.
cmd::testing::Map sim_map() {
  cmd::testing::Map map = cmd::testing::default_map();
  for (int i = 0; i < 64; ++i) {
    map["task_" + std::to_string(i)] = {cmd::Commands::kNone, cmd::CommandType::kTask};
  }
  return map;
}

// The stored ledger's newest entry again after it, with another status: the
// newest status is the one a lookup answers with.
void ledger_dup(const std::string& suffix) {
  std::string text;
  if (store::getKey("/commands/finished", text) != 0) {
    return;
  }
  JsonPtr ledger(json_loads(text.c_str(), JSON_ALLOW_NUL, nullptr), json_decref);
  const std::size_t n = json_array_size(ledger.get());
  json_t* last = json_array_get(ledger.get(), n == 0 ? 0 : n - 1);
  const char* id = json_string_value(json_array_get(last, 0));
  const char* status = json_string_value(json_array_get(last, 1));
  if (id == nullptr || status == nullptr) {
    return;
  }
  const std::string again = std::string(status) + suffix;
  json_array_append_new(ledger.get(), json_pack("[s,s]", id, again.c_str()));
  char* dumped = json_dumps(ledger.get(), JSON_COMPACT | JSON_ENCODE_ANY);
  if (dumped != nullptr && store::setKey("/commands/finished", dumped) == 0) {
    emit("ledger_dup", json_pack("{s:s,s:s}", "id", id, "status", again.c_str()));
  }
  free(dumped);
}

// The task records the store lists, before an init and at the end.
void list_records(const char* when) {
  std::vector<std::string> names;
  json_t* listed = json_array();
  if (store::enumSubkeys("/tasks", names) == 0) {
    for (const std::string& name : names) {
      json_array_append_new(listed, json_string(name.c_str()));
    }
  }
  emit("records", json_pack("{s:s,s:o}", "when", when, "names", listed));
}

class Host {
 public:
  Host(std::string plugin, std::string work) : plugin_(std::move(plugin)), work_(std::move(work)) {}

  int run(json_t* pre, json_t* steps);

 private:
  std::unique_ptr<zel::sim::Agent> make_agent();
  bool load();
  void unload(const char* why);
  bool init();
  void uninit();
  void step(json_t* s);
  bool settle(double scaled_s);
  void idle(double scaled_s);
  void deliver(json_t* s);
  void check_agent_counts();
  bool more_step(const std::string& op, json_t* s);
  void uninit_on_agent();
  void reload_returning(int skip);
  void uninit_here_if_asked();
  void deliver_in_init(const zel::sim::Registration& reg);
  void unload_without_uninit(double gap_s);
  void unload_at_answer();

  // Each copy loaded in this process: where its code lies, so that an answer
  // kept back is given only where its callback still lands in that code.
  struct Copy {
    std::string path;
    std::uintptr_t base = 0;
    std::uintptr_t lo = 0;
    std::uintptr_t hi = 0;
    bool gone = false;  // unloaded and not kept loaded
  };
  std::uintptr_t tag_of(zel::zelnc::Callback cb);
  // Whether an answer tagged tag lands in mapped code; a copy found mapped
  // is held open (in held) until the answer has been given.
  bool lands(std::uintptr_t tag, std::vector<void*>& held);

  std::string plugin_;
  std::string work_;
  int copies_ = 0;
  int agents_made_ = 0;
  std::mutex copies_mutex_;  // the tagger runs on the sending threads
  std::vector<Copy> loaded_;
  std::size_t current_ = 0;  // its place in loaded_, while handle_ is set
  void* handle_ = nullptr;
  std::string loaded_path_;
  ZelHandlerAPI* api_ = nullptr;
  bool inited_ = false;
  bool ever_pinned_ = false;
  bool exits_judged_ = false;  // runner exits held since no runner ran
  std::size_t exits_copy_ = 0;
  std::unique_ptr<zel::sim::Agent> agent_;
  std::vector<std::unique_ptr<zel::sim::Agent>> old_agents_;
  int baseline_fds_ = -1;
  int baseline_epolls_ = -1;
  std::size_t seen_agent_misuse_ = 0;
  std::size_t seen_called_again_ = 0;
  long first_unload_heap_ = -1;
  // Before the current load: the heap, what the agents held then, the
  // descriptors open. What the agents hold is theirs, not the load's.
  long load_heap_ = 0;
  long load_held_ = 0;
  int load_fds_ = 0;
  int load_anon_fds_ = 0;
  long agent_bytes_ = 0;  // an agent of its own, as the first one took
  bool heap_exact_ = false;
  long held_bytes() const;
  bool quiet() const;
  std::size_t requests_seen() const;
  // A send that throws before the agent took it may have been taken: the
  // plug-in counts its callback out for good (README), so the pins of a
  // load in which one threw are not judged.
  std::size_t sends_thrown() const;
  std::size_t load_sends_thrown_ = 0;
  // A command the agent hands over inside the next connect_register that
  // lists it, on init's thread; and whether the next init meets a fault
  // armed for it.
  JsonPtr init_delivery_{nullptr, json_decref};
  std::string init_cmd_;
  std::string init_id_;
  bool init_taken_ = false;
  bool init_fault_ = false;
  // uninit asked of the agent's answering thread, and whether it is done.
  std::mutex agent_uninit_mutex_;
  std::condition_variable agent_uninit_cv_;
  bool agent_uninit_asked_ = false;
  bool agent_uninit_done_ = false;
};

// Each agent numbers its requests from 1: events name the agent too.
std::unique_ptr<zel::sim::Agent> Host::make_agent() {
  const int n = agents_made_++;
  auto agent = std::make_unique<zel::sim::Agent>("dev", "ra", "rb", "rc");
  agent->set_keep_records(false);
  agent->set_latency_scale(g_scale);
  agent->set_on_request([n](const zel::sim::RequestRecord& r) {
    emit("req", json_pack("{s:i,s:I,s:s,s:s,s:s,s:f}", "agent", n, "seq",
                          static_cast<json_int_t>(r.seq), "service", r.service.c_str(), "method",
                          r.method.c_str(), "body", r.body.c_str(), "sent", ms_at(r.sent_at)));
  });
  agent->set_on_answer([this, n](const zel::sim::AnswerRecord& a) {
    return_hold::t_agent = true;
    emit("ans", json_pack("{s:i,s:I,s:s,s:i,s:b}", "agent", n, "seq",
                          static_cast<json_int_t>(a.seq), "method", a.method.c_str(), "status",
                          static_cast<int>(a.status), "flushed", a.flushed));
    uninit_here_if_asked();
  });
  // An answer given inside send reaches no observer of the agent: the host
  // logs it on the sending thread, between the strike and send's return.
  agent->testing_on_strike([] {
    if (g_inline_armed.load()) {
      t_inline_struck = true;
    }
  });
  agent->set_on_send([n](const zel::sim::RequestRecord& r) {
    if (t_inline_struck) {
      t_inline_struck = false;
      emit("ans",
           json_pack("{s:i,s:I,s:s,s:i,s:b,s:b}", "agent", n, "seq", static_cast<json_int_t>(r.seq),
                     "method", r.method.c_str(), "status", 0, "flushed", false, "inline", true));
    }
  });
  agent->testing_set_keep_tagger([this](zel::zelnc::Callback cb) { return tag_of(cb); });
  agent->testing_on_register([this](const zel::sim::Registration& reg) { deliver_in_init(reg); });
  agent->set_on_refusal([](const zel::sim::Refusal& r) {
    emit("refused", json_pack("{s:b,s:s,s:s}", "at_create", r.at_create, "method", r.method.c_str(),
                              "body", r.body.c_str()));
  });
  return agent;
}

// What the agents hold now: their unanswered requests and records, and
// each agent made after the first (an init with a new agent).
long Host::held_bytes() const {
  long total = static_cast<long>(agent_->testing_held_bytes());
  for (const auto& old : old_agents_) {
    total += static_cast<long>(old->testing_held_bytes()) + agent_bytes_;
  }
  return total;
}

// A fresh copy of the file for every load, so that a copy pinned by an
// earlier load is never handed back by dlopen.
bool Host::load() {
  load_sends_thrown_ = sends_thrown();
  load_heap_ = heap_bytes();
  load_held_ = held_bytes();
  load_fds_ = zel_test::open_fd_count();
  load_anon_fds_ = anon_fd_count();
  const std::string path =
      work_ + "/plugin." + std::to_string(getpid()) + "." + std::to_string(copies_++) + ".so";
  {
    std::FILE* in = std::fopen(plugin_.c_str(), "rb");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    bool ok = in != nullptr && out != nullptr;
    char buf[65536];
    while (ok) {
      const std::size_t n = std::fread(buf, 1, sizeof buf, in);
      if (n == 0) break;
      ok = std::fwrite(buf, 1, n, out) == n;
    }
    if (in != nullptr) std::fclose(in);
    if (out != nullptr) std::fclose(out);
    if (!ok) {
      violation("cannot copy the plug-in to " + path);
      return false;
    }
  }
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    violation(std::string("dlopen: ") + dlerror());
    return false;
  }
  auto get = reinterpret_cast<ZelHandlerAPI* (*)()>(dlsym(handle_, "get_handler_api"));
  api_ = get != nullptr ? get() : nullptr;
  loaded_path_ = path;
  Copy copy;
  copy.path = path;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* c = static_cast<Copy*>(data);
        if (info->dlpi_name == nullptr || c->path != info->dlpi_name) {
          return 0;
        }
        c->base = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const std::uintptr_t from = info->dlpi_addr + ph.p_vaddr;
          c->lo = c->lo == 0 ? from : std::min(c->lo, from);
          c->hi = std::max(c->hi, from + ph.p_memsz);
        }
        return 1;
      },
      &copy);
  {
    std::lock_guard<std::mutex> lock(copies_mutex_);
    loaded_.push_back(copy);
    current_ = loaded_.size() - 1;
  }
  emit("load", json_pack("{s:s}", "path", path.c_str()));
  return api_ != nullptr;
}

// The copy whose code holds cb, the latest first (an address may be reused
// by a later copy); 0 where none does.
std::uintptr_t Host::tag_of(zel::zelnc::Callback cb) {
  const auto at = reinterpret_cast<std::uintptr_t>(cb);
  std::lock_guard<std::mutex> lock(copies_mutex_);
  for (std::size_t i = loaded_.size(); i-- > 0;) {
    if (!loaded_[i].gone && at >= loaded_[i].lo && at < loaded_[i].hi) {
      return i + 1;
    }
  }
  return 0;
}

// On the main thread: whether an answer for the copy tagged lands in code.
bool Host::lands(std::uintptr_t tag, std::vector<void*>& held) {
  if (tag == 0 || tag > loaded_.size()) {
    return false;
  }
  const Copy& copy = loaded_[tag - 1];
  // Kept open: a copy let go goes at the exit of its last thread with a
  // thread-exit hook, which may come between this look and the answer.
  void* still = dlopen(copy.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (still != nullptr) {
    held.push_back(still);
    return true;
  }
  return handle_ != nullptr && loaded_[current_].base == copy.base;
}

bool Host::init() {
  list_records("init");
  std::vector<std::string> cmds;
  const auto from = Clock::now();
  inited_ = api_ != nullptr && api_->init(agent_.get(), cmds);
  emit("init", json_pack("{s:b,s:f,s:b}", "ok", inited_, "ms", ms_at(Clock::now()) - ms_at(from),
                         "fault", init_fault_));
  init_fault_ = false;
  if (init_delivery_ != nullptr && init_taken_) {
    emit("delivered", json_pack("{s:s,s:s,s:b,s:b}", "cmd", init_cmd_.c_str(), "id",
                                init_id_.c_str(), "taken", true, "in_init", true));
    init_delivery_.reset();
  }
  return inited_;
}

// As an agent that hands a command over as soon as its list is registered:
// on init's thread, before connect_register returns.
void Host::deliver_in_init(const zel::sim::Registration& reg) {
  if (init_delivery_ == nullptr || init_taken_ || reg.commands == nullptr ||
      std::find(reg.commands->begin(), reg.commands->end(), init_cmd_) == reg.commands->end()) {
    return;
  }
  init_taken_ = true;
  reg.callback(init_delivery_.get());
}

// As the device's agent does before it stops a plug-in: no new event, and
// none still being handed over. Answers are not flushed: they come when they come.
void Host::uninit() {
  agent_->clear_registrations();
  // With nothing out from before to after the call, no callback was out at
  // it, and a copy that pins itself there stays loaded for good for nothing.
  // The count first: a request sent after it shows, one sent before it is
  // still out or answered.
  const std::size_t seen = requests_seen();
  const bool quiet_before = quiet();
  const long keeps = g_keep_lines.load();
  if (api_ != nullptr) {
    api_->uninit();
  }
  const bool quiet_after = quiet() && requests_seen() == seen;
  inited_ = false;
  const bool thrown = sends_thrown() != load_sends_thrown_;
  emit("uninit", json_pack("{s:b,s:b}", "quiet", quiet_before && quiet_after && !thrown, "pinned",
                           g_keep_lines.load() > keeps));
}

// A reload while an agent's thread is held right after an unlock that
// returns into this copy's code (the skip-th such unlock from now).
void Host::reload_returning(int skip) {
#ifdef ZCH_HOLD_RETURNS
  if (handle_ == nullptr) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(return_hold::mutex);
    return_hold::held = false;
    return_hold::released = false;
  }
  {
    std::lock_guard<std::mutex> lock(copies_mutex_);
    return_hold::lo.store(loaded_[current_].lo);
    return_hold::hi.store(loaded_[current_].hi);
  }
  return_hold::skip.store(skip);
  return_hold::armed.store(true);
  bool held = false;
  {
    std::unique_lock<std::mutex> lock(return_hold::mutex);
    held = return_hold::changed.wait_for(lock, std::chrono::seconds(1),
                                         [] { return return_hold::held; });
  }
  return_hold::armed.store(false);
  emit("returning", json_pack("{s:b}", "held", held));
  if (held) {
    uninit();
    unload("returning");
  }
  {
    std::lock_guard<std::mutex> lock(return_hold::mutex);
    return_hold::released = true;
    return_hold::changed.notify_all();
  }
  if (held) {
    // Before the next copy is mapped, perhaps where this one was.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (load()) {
      init();
    }
  }
#else
  (void)skip;
#endif
}

// No callback of the plug-in's can be out: every agent holds no answer and
// calls nothing, and every runner has ended and dropped its callbacks.
bool Host::quiet() const {
  bool quiet = agent_->testing_quiet();
  for (const auto& old : old_agents_) {
    quiet = quiet && old->testing_quiet();
  }
  return quiet && cmd::testing::wait_runners(std::chrono::milliseconds(0));
}

std::size_t Host::sends_thrown() const {
  std::size_t thrown = agent_->testing_sends_thrown();
  for (const auto& old : old_agents_) {
    thrown += old->testing_sends_thrown();
  }
  return thrown;
}

std::size_t Host::requests_seen() const {
  std::size_t seen = agent_->testing_requests_seen();
  for (const auto& old : old_agents_) {
    seen += old->testing_requests_seen();
  }
  return seen;
}

// dlclose; the unload is real when the copy is gone afterwards, and then the
// process's descriptors and heap are where they were before the first load.
void Host::unload(const char* why) {
  if (handle_ == nullptr) {
    return;
  }
  api_ = nullptr;
  dlclose(handle_);
  handle_ = nullptr;
  void* still = dlopen(loaded_path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
  const bool pinned = still != nullptr;
  if (still != nullptr) {
    dlclose(still);
  }
  // A copy kept loaded keeps what it holds: only a process in which no
  // copy stayed is compared, its heap with that after its first unload (the
  // store's page cache and the stand-ins' tables have grown by then).
  ever_pinned_ = ever_pinned_ || pinned;
  if (!pinned) {
    std::lock_guard<std::mutex> lock(copies_mutex_);
    loaded_[current_].gone = true;
  }
  const int fds = zel_test::open_fd_count();
  const long heap = heap_bytes();
  if (first_unload_heap_ < 0 && !ever_pinned_) {
    first_unload_heap_ = heap;
  }
  const long held = held_bytes();
  json_t* e = json_pack("{s:s,s:b,s:b,s:i,s:i,s:I,s:I,s:b}", "why", why, "pinned", pinned,
                        "ever_pinned", ever_pinned_, "fds", fds, "base_fds", baseline_fds_, "heap",
                        static_cast<json_int_t>(heap), "base_heap",
                        static_cast<json_int_t>(first_unload_heap_), "check_heap",
                        !kSanitized && !ever_pinned_);
  // This load's own: the heap and descriptors before it, what the agents
  // held then and now.
  json_object_set_new(e, "copy", json_integer(static_cast<json_int_t>(current_)));
  json_object_set_new(e, "load_fds", json_integer(load_fds_));
  json_object_set_new(e, "anon_fds", json_integer(anon_fd_count()));
  json_object_set_new(e, "load_anon_fds", json_integer(load_anon_fds_));
  json_object_set_new(e, "load_heap", json_integer(load_heap_));
  json_object_set_new(e, "held", json_integer(held));
  json_object_set_new(e, "load_held", json_integer(load_held_));
  json_object_set_new(e, "check_load_heap", json_boolean(!kSanitized && heap_exact_));
  emit("unload", e);
  // A runner thread still running after it dropped this copy's callback
  // keeps the copy mapped until it ends.
  if (exits_judged_ && exits_copy_ == current_) {
    emit("exits_held",
         json_pack("{s:i,s:b}", "count", static_cast<int>(cmd::testing::runner_exits_held()),
                   "pinned", pinned));
  }
  exits_judged_ = false;
  // Pinned or not: a copy let go keeps no epoll set (its uninit closed it;
  // a pinned copy's kept tasks keep only their own descriptors).
  emit("epoll_sets", json_pack("{s:i,s:i,s:b}", "open", epoll_set_count(), "before",
                               baseline_epolls_, "pinned", pinned));
  // The copy stays until the life's directory goes: a sanitizer's report
  // of a crash at exit reads its symbols from it.
}

bool Host::settle(double scaled_s) {
  const auto start = Clock::now();
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(scaled_s * g_scale));
  // The bound is scaled time; the margin is for a slow or instrumented build,
  // and it grows by what the host's threads waited for a processor meanwhile.
  const auto margin = std::chrono::milliseconds(kSanitized ? 1500 : 300);
  const double waited_before = process_run_queue_wait_ms();
  double waited = 0;
  bool ok = false;
  Clock::time_point quiet_since{};
  for (;;) {
    waited = process_run_queue_wait_ms() - waited_before;
    const auto deadline = start + limit + margin +
                          std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double, std::milli>(std::max(0.0, waited)));
    if (Clock::now() >= deadline) {
      break;
    }
    std::vector<std::string> tasks;
    // The agents of earlier inits still answer what they hold.
    bool agent_idle = agent_->wait_idle(std::chrono::milliseconds(20));
    for (const auto& old : old_agents_) {
      agent_idle =
          agent_idle && old->wait_idle(std::chrono::milliseconds(0)) && old->testing_kept() == 0;
    }
    const bool runners = cmd::testing::wait_runners(std::chrono::milliseconds(0));
    // A record under a name that is no task command stays, as documented.
    const bool listed = store::enumSubkeys("/tasks", tasks) == 0;
    const bool no_tasks =
        listed && std::none_of(tasks.begin(), tasks.end(), [](const std::string& name) {
          return name.compare(0, 5, "task_") == 0;
        });
    // Quiet twice, 20 scaled seconds apart: a task whose record could not be
    // saved is seen only by its requests, and between two steps it has none.
    if (agent_idle && runners && no_tasks && agent_->testing_kept() == 0) {
      if (quiet_since == Clock::time_point{}) {
        quiet_since = Clock::now();
      } else if (Clock::now() - quiet_since >= std::chrono::duration<double>(20 * g_scale)) {
        ok = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(5 * g_scale));
    } else {
      quiet_since = Clock::time_point{};
    }
  }
  emit("settled", json_pack("{s:b,s:f,s:f,s:f}", "ok", ok, "ms", ms_at(Clock::now()) - ms_at(start),
                            "bound_ms", scaled_s * g_scale * 1000, "host_wait_ms", waited));
  return ok;
}

void Host::idle(double scaled_s) {
  const bool settled = settle(1000);
  const long timers = g_timer_calls.load();
  const long switches = other_threads_switches();
  const auto real = std::chrono::duration<double>(scaled_s * g_scale);
  // One sleep on this thread: what is measured is the others'.
  std::this_thread::sleep_for(real);
  emit("idle", json_pack("{s:b,s:f,s:I,s:I,s:b}", "settled", settled, "scaled_s", scaled_s,
                         "timer_calls", static_cast<json_int_t>(g_timer_calls.load() - timers),
                         "switches", static_cast<json_int_t>(other_threads_switches() - switches),
                         "count_switches", !kSanitized));
}

void Host::deliver(json_t* s) {
  JsonPtr params(json_object(), json_decref);
  const bool nul = json_is_true(json_object_get(s, "cmd_nul"));
  const std::string name = std::string(text_of(s, "cmd")) + (nul ? std::string("\0x", 2) : "");
  json_object_set_new(params.get(), "command", json_stringn(name.data(), name.size()));
  if (json_object_get(s, "id") != nullptr) {
    json_object_set_new(params.get(), "command_id", json_string(text_of(s, "id")));
  }
  // Parameters of another shape where the step gives them (a JSON text), or none.
  json_t* given = json_object_get(s, "params");
  if (json_is_string(given)) {
    json_t* shaped = json_loads(json_string_value(given), JSON_DECODE_ANY, nullptr);
    json_object_set_new(params.get(), "command_params", shaped != nullptr ? shaped : json_null());
  } else if (!json_is_true(json_object_get(s, "no_params"))) {
    json_object_set_new(params.get(), "command_params", json_pack("{s:s}", "password", "pw"));
  }
  JsonPtr event(json_pack("{s:{s:O}}", "app_fields", "event_params", params.get()), json_decref);
  const bool taken = agent_->deliver(event.get());
  emit("delivered", json_pack("{s:s,s:s,s:b,s:b}", "cmd", text_of(s, "cmd"), "id", text_of(s, "id"),
                              "taken", taken, "nul_name", nul));
}

// Misuse the stand-ins counted since the last look, over every agent of the
// process: after each step, and after the last (uninit, the unload and the
// runners' end).
void Host::check_agent_counts() {
  std::size_t agent_misuse = agent_->testing_misuse();
  for (const auto& old : old_agents_) {
    agent_misuse += old->testing_misuse();
  }
  if (agent_misuse > seen_agent_misuse_) {
    violation("the agents saw " + std::to_string(agent_misuse - seen_agent_misuse_) +
              " responses handed back null, twice or not their own");
    seen_agent_misuse_ = agent_misuse;
  }
  if (cmd::testing::misuse() > seen_called_again_) {
    violation("the commands library saw " +
              std::to_string(cmd::testing::misuse() - seen_called_again_) +
              " continuations called again");
    seen_called_again_ = cmd::testing::misuse();
  }
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// One entry the plug-in never writes put first in the stored ledger: its
// other entries stay as they were.
void ledger_entry(const std::string& kind) {
  std::string text;
  if (store::getKey("/commands/finished", text) != 0 || text.size() < 2 || text[0] != '[') {
    return;
  }
  std::string entry;
  if (kind == "not_utf8") {
    entry = "[\"\xff\xfe\", \"done\"]";
  } else if (kind == "deep") {
    entry = "[\"deep\", " + std::string(40, '[') + std::string(40, ']') + "]";
  } else {
    entry = "[\"" + std::string(300, 'l') + "\", \"done\"]";
  }
  const bool empty = text.find_first_not_of(" \t\n", 1) == text.find(']');
  store::setKey("/commands/finished", "[" + entry + (empty ? "" : ",") + text.substr(1));
}

// A store whose writes of the ledger take ms (0: as fast as it is), so
// that one copy reads the ledger while the other's write is on its way.
std::atomic<int> g_slow_ledger_ms{0};
void slow_ledger(int ms) { g_slow_ledger_ms.store(std::max(ms, 0)); }

// Every write of a task's record, with its thread: the oracle tells by them
// whose timer a descriptor is (the first record written on the thread that
// made it) and where a task's state ends (each step's end writes its
// record), so that it knows each back-off's place in its state's sequence.
std::atomic<long> g_write_lines{0};
void on_store_write(const std::string& key) {
  if (key.compare(0, 7, "/tasks/") == 0 && g_write_lines.fetch_add(1) < kTimerLines) {
    const std::string name = key.substr(7, key.find('/', 7) - 7);
    emit("write", json_pack("{s:s,s:i}", "task", name.c_str(), "tid", static_cast<int>(gettid())));
  }
  const int ms = g_slow_ledger_ms.load();
  if (ms > 0 && key == "/commands/finished") {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

// One record's first read held until another record is deleted: a kept
// task that ends while init's recovery reads the records listed before it.
struct StoreHooks {
  std::mutex mutex;
  std::condition_variable deleted;
  std::string held;     // "/tasks/<name>/": its next read waits
  std::string awaited;  // "/tasks/<name>": for this delete
  bool seen = false;
};

StoreHooks& store_hooks() {
  static auto* hooks = new StoreHooks;
  return *hooks;
}

void install_store_hooks() {
  store::testing::set_write_hook([](const std::string& key) {
    on_store_write(key);
    StoreHooks& h = store_hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.awaited.empty() && key == h.awaited) {
      h.seen = true;
      h.deleted.notify_all();
    }
  });
  store::testing::set_read_hook([](const std::string& key) {
    StoreHooks& h = store_hooks();
    std::unique_lock<std::mutex> lock(h.mutex);
    if (h.held.empty() || key.compare(0, h.held.size(), h.held) != 0) {
      return;
    }
    h.held.clear();
    const bool seen = h.deleted.wait_for(lock, std::chrono::milliseconds(kSanitized ? 3000 : 1000),
                                         [&h] { return h.seen; });
    lock.unlock();
    if (seen) {
      // The hook runs before the delete: let it and the task's end finish.
      std::this_thread::sleep_for(std::chrono::milliseconds(kSanitized ? 100 : 20));
    }
  });
}

// A record whose first read waits for another record's delete.
void gone_watch(const std::string& held, const std::string& awaited) {
  store::setKey("/tasks/" + held + "/state", "x");
  StoreHooks& h = store_hooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.held = "/tasks/" + held + "/";
  h.awaited = "/tasks/" + awaited;
  h.seen = false;
}

// As an agent that stops the plug-in from one of its own threads: uninit
// on the thread that answers requests, between two answers.
void Host::uninit_here_if_asked() {
  std::unique_lock<std::mutex> lock(agent_uninit_mutex_);
  if (!agent_uninit_asked_) {
    return;
  }
  agent_uninit_asked_ = false;
  lock.unlock();
  if (api_ != nullptr) {
    api_->uninit();
  }
  lock.lock();
  agent_uninit_done_ = true;
  agent_uninit_cv_.notify_all();
}

// The next answer's thread uninits; without an answer within a (real)
// second, this thread does. Then init again, as after any uninit.
void Host::uninit_on_agent() {
  agent_->clear_registrations();
  bool on_agent = false;
  {
    std::unique_lock<std::mutex> lock(agent_uninit_mutex_);
    agent_uninit_asked_ = true;
    agent_uninit_done_ = false;
    on_agent = agent_uninit_cv_.wait_for(lock, std::chrono::seconds(1),
                                         [this] { return agent_uninit_done_; });
    agent_uninit_asked_ = false;
  }
  if (!on_agent && api_ != nullptr) {
    api_->uninit();
  }
  inited_ = false;
  emit("uninit", json_pack("{s:b}", "on_agent", on_agent));
  init();
}

// A host that unloads without uninit. Its contract is uninit first: only
// uninit pins a copy with a callback out, so an unload without it while one
// is out would be the host's own crash. With nothing out (settled, quiet)
// the plug-in's object is destroyed with the copy, which stops its tasks
// thread and closes what it opened; otherwise the host unloads as usual.
void Host::unload_without_uninit(double gap_s) {
  agent_->clear_registrations();
  const bool settled = settle(1000) && quiet();
  emit("unload_no_uninit", json_pack("{s:b}", "settled", settled));
  if (settled) {
    inited_ = false;
  } else {
    uninit();
  }
  unload(settled ? "no_uninit" : "reload");
  std::this_thread::sleep_for(std::chrono::duration<double>(gap_s * g_scale));
  if (load()) {
    init();
  }
}

// A reload as the agent gives a late "complete" its answer: the callback
// may be running, or returning, as uninit reads the count and dlclose
// unmaps. Builds without tail calls (the sanitizers') leave the callback's
// return open by design: there the reload waits for the answer.
void Host::unload_at_answer() {
  const auto bound = Clock::now() + std::chrono::seconds(kSanitized ? 10 : 3);
  Clock::time_point due{};
  while (due == Clock::time_point{} && Clock::now() < bound) {
    for (const auto& answer : agent_->pending_answers()) {
      if (answer.method == "complete") {
        due = answer.due;
      }
    }
    if (due == Clock::time_point{}) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  if (due != Clock::time_point{} && !kSanitized) {
    std::this_thread::sleep_until(due - std::chrono::microseconds(100));
  } else if (due != Clock::time_point{}) {
    agent_->wait_idle(std::chrono::seconds(10));
  }
  emit("unload_at_answer", json_pack("{s:b}", "due", due != Clock::time_point{}));
  uninit();
  unload("reload");
  if (load()) {
    init();
  }
}

// The second vocabulary's steps; false for an op it does not have.
bool Host::more_step(const std::string& op, json_t* s) {
  if (op == "run_throw") {
    const std::string when = text_of(s, "when");
    if (when == "after") {
      cmd::testing::throw_after_next_run();
    } else {
      cmd::testing::throw_from_next_run(when == "before");
    }
  } else if (op == "hold_exits") {
    const bool on = json_is_true(json_object_get(s, "on"));
    // Judged at this copy's unload only when no runner ran before: every
    // thread held then dropped a callback of this copy.
    exits_judged_ = on && cmd::testing::wait_runners(std::chrono::milliseconds(0));
    exits_copy_ = current_;
    cmd::testing::hold_runner_exits(on);
  } else if (op == "timer_fault") {
    const int count = static_cast<int>(int_of(s, "count", 1));
    if (std::string(text_of(s, "kind")) == "init") {
      zel::time::testing::fail_next_init(count);
      init_fault_ = true;
    } else {
      zel::time::testing::fail_next_start(count, static_cast<std::int32_t>(int_of(s, "from")),
                                          static_cast<std::int32_t>(int_of(s, "to")));
    }
  } else if (op == "init_delivery") {
    JsonPtr params(json_pack("{s:s,s:s,s:{s:s}}", "command", text_of(s, "cmd"), "command_id",
                             text_of(s, "id"), "command_params", "password", "pw"),
                   json_decref);
    init_delivery_.reset(json_pack("{s:{s:O}}", "app_fields", "event_params", params.get()));
    init_cmd_ = text_of(s, "cmd");
    init_id_ = text_of(s, "id");
    init_taken_ = false;
  } else if (op == "runner_status") {
    const auto map = cmd::testing::default_map();
    const auto found = map.find(text_of(s, "cmd"));
    if (found != map.end()) {
      cmd::testing::set_runner_status(found->second.first, from_hex(text_of(s, "hex")));
    }
  } else if (op == "odd_record" || op == "bad_record") {
    // Each member given is written as it is; the id from its bytes in hex.
    const std::string record = std::string("/tasks/") + text_of(s, "name");
    store::setKey(record + "/command_id", from_hex(text_of(s, "id_hex")));
    for (const char* member : {"params", "detailed_status", "state"}) {
      const std::string value = text_of(s, member);
      if (!value.empty()) {
        store::setKey(record + "/" + member, value);
      }
    }
  } else if (op == "ledger_entry") {
    ledger_entry(text_of(s, "kind"));
  } else if (op == "reload_returning") {
    reload_returning(static_cast<int>(int_of(s, "skip")));
  } else if (op == "gone_watch") {
    gone_watch(text_of(s, "held"), text_of(s, "awaited"));
  } else if (op == "ledger_dup") {
    ledger_dup(text_of(s, "suffix"));
  } else if (op == "slow_ledger") {
    slow_ledger(static_cast<int>(int_of(s, "ms")));
  } else if (op == "die") {
    // As the power cut or the watchdog does: no exit, no uninit.
    emit("dying", nullptr);
    raise(SIGKILL);
  } else if (op == "uninit_on_agent") {
    uninit_on_agent();
  } else if (op == "unload_no_uninit") {
    unload_without_uninit(num_of(s, "gap_s"));
  } else if (op == "unload_at_answer") {
    unload_at_answer();
  } else if (op == "init_again") {
    // A second init without uninit: refused or harmless.
    list_records("init");
    std::vector<std::string> cmds;
    const bool ok = api_ != nullptr && api_->init(agent_.get(), cmds);
    emit("init_again", json_pack("{s:b}", "ok", ok));
  } else if (op == "uninit_again") {
    uninit();
    uninit();
    init();
  } else {
    return false;
  }
  return true;
}

void Host::step(json_t* s) {
  const std::string op = text_of(s, "op");
  emit("step", json_deep_copy(s));
  if (more_step(op, s)) {
    return;
  }
  if (op == "deliver") {
    deliver(s);
  } else if (op == "expire") {
    JsonPtr c(json_pack("{s:s,s:s}", "command", text_of(s, "cmd"), "command_id", text_of(s, "id")),
              json_decref);
    const bool ok = api_ != nullptr && api_->handle_cmd(c.get());
    emit("expired", json_pack("{s:s,s:b}", "id", text_of(s, "id"), "ok", ok));
  } else if (op == "agent_fault") {
    g_inline_armed.store(std::string(text_of(s, "mode")) == "inline");
    agent_->testing_inject({fault_at(text_of(s, "at")), fault_mode(text_of(s, "mode")),
                            static_cast<int>(int_of(s, "skip"))});
  } else if (op == "rule") {
    zel::sim::Rule rule;
    rule.service = text_of(s, "service");
    rule.method = text_of(s, "method");
    rule.status = static_cast<std::uint32_t>(int_of(s, "status"));
    rule.latency_ms = static_cast<int>(int_of(s, "latency_ms"));
    rule.count = static_cast<int>(int_of(s, "count", -1));
    rule.refuse_send = json_is_true(json_object_get(s, "refuse_send"));
    rule.refuse_create = json_is_true(json_object_get(s, "refuse_create"));
    agent_->add_rule(rule);
  } else if (op == "deliver_kept") {
    // An answer given again after its library was unloaded lands in code
    // only where a library is mapped: the device's agent calls each callback
    // once, and the plug-in cannot pin for a call it was never promised.
    // Each is given only when the copy that sent its request is still there
    // or a new one sits in its place; the others stay kept.
    // Judged before: the agent asks under its lock, where no dlopen may run.
    std::vector<bool> landing(loaded_.size() + 1, false);
    std::vector<void*> held;
    for (std::size_t tag = 1; tag < landing.size(); ++tag) {
      landing[tag] = lands(tag, held);
    }
    const std::size_t kept = agent_->testing_kept();
    const std::vector<std::uint64_t> given = agent_->testing_deliver_kept(
        [&landing](std::uintptr_t tag) { return tag < landing.size() && landing[tag]; });
    if (given.size() < kept) {
      emit("withheld", json_pack("{s:I}", "count", static_cast<json_int_t>(kept - given.size())));
    }
    // Given before the next step: an answer the copy never asked for (an
    // echo into a copy loaded in its place) is one no plug-in can pin for, so
    // the host must not unload under it.
    agent_->wait_idle(std::chrono::milliseconds(kSanitized ? 5000 : 2000), {},
                      [&given](std::uint64_t seq) {
                        return std::find(given.begin(), given.end(), seq) != given.end();
                      });
    for (void* copy : held) {
      dlclose(copy);
    }
  } else if (op == "runner_delay") {
    cmd::testing::set_runner_delay(
        std::chrono::milliseconds(static_cast<long>(num_of(s, "scaled_s") * g_scale * 1000)));
  } else if (op == "runner_end") {
    const std::string end = text_of(s, "end");
    const int completions = end == "never" ? 0 : end == "twice" ? 2 : 1;
    cmd::testing::set_runner_completions(completions);
    // Runs between the step's line and this one may have either setting.
    emit("runners", json_pack("{s:i}", "completions", completions));
  } else if (op == "setter_result") {
    cmd::testing::set_setter_result(text_of(s, "setter"), text_of(s, "json"));
  } else if (op == "run_task_result") {
    cmd::testing::set_run_task_result(text_of(s, "name"), static_cast<int>(int_of(s, "result")));
  } else if (op == "abort_run_task") {
    cmd::testing::set_abort_in_run_task(text_of(s, "name"));
  } else if (op == "abort_setter") {
    cmd::testing::set_abort_in_setter(text_of(s, "name"));
  } else if (op == "throw_run_task") {
    cmd::testing::set_throw_in_run_task(text_of(s, "name"));
  } else if (op == "throw_setter") {
    cmd::testing::set_throw_in_setter(text_of(s, "name"));
  } else if (op == "store_fault") {
    const std::string kind = text_of(s, "kind");
    if (kind == "fail_keys") {
      store::testing::fail_keys(store_op(text_of(s, "store_op")), text_of(s, "prefix"));
    } else if (kind == "fail_next") {
      store::testing::fail_next(store_op(text_of(s, "store_op")),
                                static_cast<int>(int_of(s, "count", 1)));
    } else if (kind == "fail_write_at") {
      store::testing::fail_write_at(static_cast<int>(int_of(s, "index")));
    } else if (kind == "lose_writes") {
      store::testing::lose_next_writes(static_cast<int>(int_of(s, "count", 1)));
    }
  } else if (op == "odd") {
    std::string value = text_of(s, "value");
    if (json_is_true(json_object_get(s, "hex"))) {
      std::string bytes;
      for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
      }
      value = bytes;
    }
    store::setKey(text_of(s, "key"), value);
  } else if (op == "fail_register") {
    agent_->fail_register(static_cast<int>(int_of(s, "count", 1)));
    init_fault_ = true;
  } else if (op == "run_throws") {
    cmd::testing::throw_from_next_run(json_is_true(json_object_get(s, "std")));
  } else if (op == "thread_fail") {
    cmd::testing::fail_next_thread_start(static_cast<int>(int_of(s, "count", 1)));
  } else if (op == "timer_init_fail") {
    zel::time::testing::fail_next_init(static_cast<int>(int_of(s, "count", 1)));
    init_fault_ = true;
  } else if (op == "clear_faults") {
    agent_->testing_clear_fault();
    agent_->clear_rules();
    store::testing::clear_failures();
    cmd::testing::set_runner_delay(std::chrono::milliseconds(0));
    cmd::testing::set_runner_completions(1);
    cmd::testing::hold_runner_exits(false);
    exits_judged_ = false;
    zel::time::testing::fail_next_start(0, 0, 0);
    slow_ledger(0);
    for (const auto& entry : cmd::testing::default_map()) {
      if (entry.second.second == cmd::CommandType::kDirect) {
        cmd::testing::set_runner_status(entry.second.first, "done");
      }
    }
    emit("runners", json_pack("{s:i}", "completions", 1));
    for (const char* setter : {"config_enable_wifi", "config_reset_password"}) {
      cmd::testing::set_setter_result(setter, "{\"status\": \"ok\"}");
    }
  } else if (op == "wait") {
    std::this_thread::sleep_for(std::chrono::duration<double>(num_of(s, "scaled_s") * g_scale));
  } else if (op == "settle") {
    settle(num_of(s, "scaled_s", 1000));
  } else if (op == "idle") {
    idle(num_of(s, "scaled_s", 3600));
  } else if (op == "reinit") {
    uninit();
    if (json_is_true(json_object_get(s, "new_agent"))) {
      // The old agent may still answer what it holds: kept until the process ends.
      old_agents_.push_back(std::move(agent_));
      agent_ = make_agent();
    }
    init();
  } else if (op == "reload") {
    uninit();
    unload("reload");
    std::this_thread::sleep_for(std::chrono::duration<double>(num_of(s, "gap_s") * g_scale));
    if (load()) {
      init();
    }
  } else if (op == "exit") {
    // The process ends with work outstanding, with or without uninit. The
    // agent stops its own deliveries first: an event handed over during
    // exit would read the commands library's map as it is destroyed, which
    // is the host's doing. Answers still come.
    if (json_is_true(json_object_get(s, "uninit"))) {
      uninit();
    } else {
      agent_->clear_registrations();
    }
    emit("exit", nullptr);
    std::exit(0);
  }
}

int Host::run(json_t* pre, json_t* steps) {
  zel::time::set_scale(g_scale);
  zel::time::testing::keep_armed(false);
  zel::time::testing::set_start_hook([](const zel::time::testing::Armed& a, double) {
    g_timer_calls.fetch_add(1);
    // A delay of 0 too: the oracle sees a back-off stopped before its end.
    if (a.seconds >= 0 && g_timer_lines.fetch_add(1) < kTimerLines) {
      // When it was armed: reading the thread's wait from /proc may itself
      // take milliseconds on a busy machine, and a back-off's length is
      // measured from here (seed 23 under ASan: 2.4 ms late, a 2 s back-off
      // "lasted 0.44 s").
      const double armed_at = now_ms();
      emit("timer", json_pack("{s:i,s:i,s:i,s:f,s:b,s:f}", "fd", a.fd, "s", a.seconds, "tid",
                              static_cast<int>(gettid()), "wait_ms", run_queue_wait_ms(), "failed",
                              a.failed, "t", armed_at));
    }
  });
  zel::time::testing::set_init_hook([](int fd) {
    if (g_timer_lines.fetch_add(1) < kTimerLines) {
      emit("timer_new", json_pack("{s:i,s:i}", "fd", fd, "tid", static_cast<int>(gettid())));
    }
  });
  cmd::testing::keep_calls(false);
  cmd::testing::set_map(sim_map());
  cmd::testing::set_call_hook([](const cmd::testing::Call& c) {
    emit("call", json_pack("{s:s,s:s,s:s}", "fn", c.fn.c_str(), "id", c.command_id.c_str(), "arg",
                           c.arg.c_str()));
  });
  store::testing::keep_writes(false);
  install_store_hooks();
  zel::log::set_threshold(1);
  zel::log::testing::set_sink([](int, int level, const std::string& text) {
    if (text.find("Keeping the plug-in loaded") != std::string::npos) {
      g_keep_lines.fetch_add(1);
    }
    emit("log", json_pack("{s:i,s:s}", "level", level, "text", text.c_str()));
  });
  heap_exact_ = !kSanitized && zel_test::thread_cache_off();
  const long before_agent = heap_bytes();
  agent_ = make_agent();
  agent_bytes_ = heap_bytes() - before_agent;
  // The descriptors of the process before any load: the stand-ins and the store.
  baseline_fds_ = zel_test::open_fd_count();
  baseline_epolls_ = epoll_set_count();
  emit("begin",
       json_pack("{s:i,s:b}", "pid", static_cast<int>(getpid()), "heap_exact", heap_exact_));
  // What the store holds, or fails at, before the plug-in is loaded.
  for (std::size_t i = 0; i < json_array_size(pre); ++i) {
    step(json_array_get(pre, i));
  }
  if (load()) {
    init();
  }
  for (std::size_t i = 0; i < json_array_size(steps); ++i) {
    step(json_array_get(steps, i));
    check_agent_counts();
  }
  cmd::testing::hold_runner_exits(false);
  exits_judged_ = false;
  uninit();
  unload("end");
  list_records("end");
  // The device's agent outlives the plug-in: runners still going may report
  // through it, so it is never destroyed, only stopped from answering.
  const bool runners = cmd::testing::wait_runners(std::chrono::seconds(kSanitized ? 60 : 20));
  check_agent_counts();
  emit("end", json_pack("{s:b,s:I}", "runners_done", runners, "dropped_uncalled",
                        static_cast<json_int_t>(cmd::testing::dropped_uncalled())));
  agent_->drop_pending();
  for (auto& agent : old_agents_) {
    agent->drop_pending();
  }
  static auto* kept = new std::vector<std::unique_ptr<zel::sim::Agent>>;
  kept->push_back(std::move(agent_));
  for (auto& agent : old_agents_) {
    kept->push_back(std::move(agent));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string life_file;
  std::string db;
  std::string log_file;
  std::string plugin;
  std::string work;
  int start = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--life")
      life_file = value;
    else if (flag == "--start")
      start = std::atoi(value);
    else if (flag == "--store")
      db = value;
    else if (flag == "--log")
      log_file = value;
    else if (flag == "--plugin")
      plugin = value;
    else if (flag == "--work")
      work = value;
  }
  if (life_file.empty() || db.empty() || log_file.empty() || plugin.empty() || work.empty()) {
    std::fprintf(stderr,
                 "usage: zch_sim_host --life FILE --start N --store DB --log FILE --plugin SO "
                 "--work DIR\n");
    return 2;
  }
  json_error_t error{};
  JsonPtr life(json_load_file(life_file.c_str(), 0, &error), json_decref);
  json_t* starts = json_object_get(life.get(), "starts");
  json_t* this_start = json_array_get(starts, static_cast<std::size_t>(start));
  if (this_start == nullptr) {
    std::fprintf(stderr, "zch_sim_host: no start %d in %s: %s\n", start, life_file.c_str(),
                 error.text);
    return 2;
  }
  g_scale = num_of(life.get(), "scale", 0.001);
  zel::time::testing::set_zero_disarms(json_is_true(json_object_get(life.get(), "zero_disarms")));
  if (!kSanitized) {
    signal(SIGSEGV, on_crash);
    signal(SIGBUS, on_crash);
  }
  g_log_fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Hosts are killed, the machine is not: each write reaches the file without
  // a sync, so that a busy disk does not make the plug-in's steps late.
  store::testing::set_synchronous(false);
  if (g_log_fd < 0 || store::standin::open(db) != 0) {
    std::fprintf(stderr, "zch_sim_host: cannot open %s or %s\n", log_file.c_str(), db.c_str());
    return 2;
  }
  Host host(plugin, work);
  return host.run(json_object_get(this_start, "pre"), json_object_get(this_start, "steps"));
}
