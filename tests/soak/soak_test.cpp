// Guards a long run of one loaded plug-in: direct commands and task courses
// arrive as events through the agent's registered callback, with refused
// reports, non-zero answers and duplicate commands, and back-off delays scaled
// down. Every 1,000 direct commands (and 100 task courses) the run is let
// settle and the process's RSS, heap in use and open descriptors are sampled.
// After the warm-up the descriptor count must stay exactly where it was and
// memory must stay within a small bound; at the end every admitted command
// must have reached the cloud's commands service and /tasks must be empty.
//
//   soak_test [--commands N] [--seconds S] [--plot] [--emulated]
// N direct commands (default 100,000; task courses are N / 10); S > 0 stops
// sending after S seconds (the short run in CTest). --plot adds an ASCII plot.
// --emulated: the process runs under an emulator, whose own memory is what
// RSS shows, so RSS is sampled but not bounded.
#include <dlfcn.h>
#include <jansson.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/standin.h"
#include "malloc_cache.h"
#include "open_fds.h"
#include "sanitized.h"
#include "zel/set_mgmt.h"
#include "zel_handler_api.h"
#include "zelagent/agent.h"
#include "zelutils/standin.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSampleEvery = 1000;  // direct commands between samples
constexpr int kTaskEvery = 10;      // one task course per this many direct commands
constexpr int kNames = 32;          // task command names, each runs once at a time
constexpr int kWarmupSamples = 5;   // samples before the bounds apply
constexpr int kInFlight = 256;      // direct commands sent but not yet completed
constexpr int kDirectDuplicateEvery = 50;
constexpr int kTaskDuplicateEvery = 20;
// Bounds after the warm-up (docs/TESTING.md says why these). A leak of one
// small block per command or per task course exceeds the heap bound within
// the short run; the RSS bound leaves room for page-granular allocator and
// thread-stack cache growth, which settles early.
constexpr long kHeapBoundKiB = 64;
constexpr long kRssBoundKiB = 1024;
// glibc makes arenas lazily as threads contend, up to 8 per core on 64-bit
// hosts: the count of a quad-core 32-bit device (2 per core), fixed before
// any thread starts, so that RSS shows the program and not this host's cores.
constexpr int kMallocArenas = 8;
// glibc's per-thread caches hold freed blocks that mallinfo2 counts as in
// use, and what they hold depends on scheduling: under load it moved the
// figure by tens of KiB. glibc reads this only at start, hence the re-exec.
constexpr const char* kNoThreadCache = "glibc.malloc.tcache_count=0";
constexpr std::chrono::seconds kSettleDeadline{60};

using zel_test::kSanitized;

struct Sample {
  int direct = 0;
  int tasks = 0;
  double seconds = 0;
  long rss_kib = 0;
  long heap_kib = 0;
  int fds = 0;
};

long rss_kib() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
      resident = 0;
    }
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs this program again with the per-thread caches off, unless they are.
// On failure it goes on and says so: the heap figure then includes them.
void exec_without_thread_cache(char** argv) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const std::string current = tunables != nullptr ? tunables : "";
  if (current.find(kNoThreadCache) != std::string::npos) {
    return;
  }
  const std::string wanted = current.empty() ? kNoThreadCache : current + ":" + kNoThreadCache;
  if (setenv("GLIBC_TUNABLES", wanted.c_str(), 1) == 0) {
    execv("/proc/self/exe", argv);
  }
  std::printf("soak: could not turn off the per-thread caches (%s); heap in use includes them\n",
              std::strerror(errno));
}

// Says whether the re-exec took effect: a glibc that ignores the tunable
// (an older one, or a secure-mode start) runs on with the caches.
void report_thread_cache() {
  if (kSanitized) {
    std::printf("soak: per-thread caches not probed: the sanitizer's allocator is in use\n");
  } else if (zel_test::thread_cache_off()) {
    std::printf("soak: per-thread caches off (%s)\n", kNoThreadCache);
  } else {
    std::printf(
        "soak: per-thread caches still on: %s did not take effect; heap in use includes them\n",
        kNoThreadCache);
  }
}

long heap_kib() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// The number after the prefix in a request body's command id, or -1.
long id_number(const std::string& body, char prefix) {
  const std::string key = std::string("\"command_id\": \"") + prefix;
  const auto at = body.find(key);
  return at == std::string::npos ? -1 : std::strtol(body.c_str() + at + key.size(), nullptr, 10);
}

// What reached the cloud, counted per command without allocating as it goes.
class Tally {
 public:
  Tally(int direct, int tasks)
      : direct_(new std::atomic<unsigned char>[static_cast<std::size_t>(direct)]()),
        tasks_(new std::atomic<unsigned char>[static_cast<std::size_t>(tasks)]()),
        duplicates_(new std::atomic<unsigned char>[static_cast<std::size_t>(tasks)]()),
        direct_count_(direct),
        task_count_(tasks) {}

  void on_request(const zel::sim::RequestRecord& r) {
    if (r.method == "complete") {
      bump(direct_.get(), direct_count_, id_number(r.body, 'd'));
      bump(tasks_.get(), task_count_, id_number(r.body, 't'));
      bump(duplicates_.get(), task_count_, id_number(r.body, 'u'));
      if (id_number(r.body, 'd') >= 0) {
        completed_direct_.fetch_add(1);
        changed();
      }
    } else if (r.method == "report_status" && r.body.find("\"idle\"") != std::string::npos) {
      const auto at = r.body.find("\"task_name\": \"soak");
      if (at != std::string::npos) {
        const long name = std::strtol(r.body.c_str() + at + 18, nullptr, 10);
        if (name >= 0 && name < kNames) {
          idle_seen_[name].store(true);
          changed();
        }
      }
    }
  }

  int completed_direct() const { return completed_direct_.load(); }
  unsigned direct(int i) const { return direct_[static_cast<std::size_t>(i)].load(); }
  unsigned task(int i) const { return tasks_[static_cast<std::size_t>(i)].load(); }
  unsigned duplicate(int i) const { return duplicates_[static_cast<std::size_t>(i)].load(); }
  bool idle_seen(int name) const { return idle_seen_[name].load(); }
  void forget_idle(int name) { idle_seen_[name].store(false); }

  // Waits for pred, woken by each counted request; polls at most every ms.
  bool wait(const std::function<bool()>& pred, std::chrono::seconds deadline = kSettleDeadline) {
    const auto until = Clock::now() + deadline;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!pred()) {
      if (Clock::now() > until) {
        return false;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  static void bump(std::atomic<unsigned char>* counts, int size, long i) {
    if (i >= 0 && i < size) {
      counts[i].fetch_add(1);
    }
  }
  void changed() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv_.notify_all();
  }

  std::unique_ptr<std::atomic<unsigned char>[]> direct_;
  std::unique_ptr<std::atomic<unsigned char>[]> tasks_;
  std::unique_ptr<std::atomic<unsigned char>[]> duplicates_;
  std::atomic<bool> idle_seen_[kNames] = {};
  std::atomic<int> completed_direct_{0};
  int direct_count_;
  int task_count_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

std::string name_of(int i) { return "soak" + std::to_string(i); }

bool name_free(const Tally& tally, int name) {
  return tally.idle_seen(name) &&
         zel::setMgmt::getKeyValue("/tasks/" + name_of(name) + "/state", -1) == -1;
}

bool deliver(zel::sim::Agent& agent, const std::string& command, const std::string& id) {
  const std::string text = R"({"app_fields": {"event_params": {"command": ")" + command +
                           R"(", "command_id": ")" + id +
                           R"(", "command_params": {"password": "pw"}}}})";
  std::unique_ptr<json_t, void (*)(json_t*)> event(json_loads(text.c_str(), 0, nullptr),
                                                   json_decref);
  return agent.deliver(event.get());
}

// The cloud's misbehaviour for the next segment: refused reports and
// non-zero answers. Rules are replaced, so that their list stays short.
void script_cloud(zel::sim::Agent& agent) {
  agent.clear_rules();
  zel::sim::Rule busy;
  busy.status = 7;
  busy.text = "busy";
  busy.count = 20;
  agent.add_rule(busy);
  zel::sim::Rule refuse;
  refuse.service = "connect/tasks_mgmt";
  refuse.refuse_send = true;
  refuse.count = 10;
  agent.add_rule(refuse);
}

const char* const kDirect[] = {"key_generation",   "tunnel_initiate",  "tunnel_disband",
                               "investigate_vant", "restart_services", "reboot"};

void print_plot(const std::vector<Sample>& samples) {
  constexpr int kRows = 12;
  constexpr int kCols = 60;
  long lo = samples.front().rss_kib;
  long hi = lo;
  for (const auto& s : samples) {
    lo = std::min(lo, s.rss_kib);
    hi = std::max(hi, s.rss_kib);
  }
  if (hi == lo) {
    hi = lo + 1;
  }
  std::vector<std::string> grid(kRows, std::string(kCols, ' '));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const int col =
        samples.size() == 1 ? 0 : static_cast<int>(i * (kCols - 1) / (samples.size() - 1));
    const int row = static_cast<int>((samples[i].rss_kib - lo) * (kRows - 1) / (hi - lo));
    grid[static_cast<std::size_t>(kRows - 1 - row)][static_cast<std::size_t>(col)] = '*';
  }
  std::printf("\nRSS (KiB) over direct commands\n");
  for (int r = 0; r < kRows; ++r) {
    const long value = hi - (hi - lo) * r / (kRows - 1);
    std::printf("%8ld |%s\n", value, grid[static_cast<std::size_t>(r)].c_str());
  }
  std::printf("         +%s\n          0%*d\n", std::string(kCols, '-').c_str(), kCols - 1,
              samples.back().direct);
}

}  // namespace

int main(int argc, char** argv) {
  exec_without_thread_cache(argv);
  report_thread_cache();
  int commands = 100000;
  double seconds = 0;
  bool plot = false;
  bool emulated = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--commands") == 0 && i + 1 < argc) {
      commands = std::max(kSampleEvery, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--plot") == 0) {
      plot = true;
    } else if (std::strcmp(argv[i], "--emulated") == 0) {
      emulated = true;
    } else {
      std::fprintf(stderr, "usage: soak_test [--commands N] [--seconds S] [--plot] [--emulated]\n");
      return 2;
    }
  }
  commands -= commands % kSampleEvery;
  mallopt(M_ARENA_MAX, kMallocArenas);
  const int tasks = commands / kTaskEvery;

  std::atomic<long> level0{0};
  std::atomic<long> refused_tasks{0};
  zel::log::set_threshold(0);
  zel::log::testing::set_sink([&](int, int, const std::string& text) {
    level0.fetch_add(1);
    if (text.find("Task is already running") != std::string::npos) {
      refused_tasks.fetch_add(1);
    }
  });
  zel::time::set_scale(0.001);
  // Every request arms a timer; a record of them would grow with the run.
  zel::time::testing::keep_armed(false);
  zel::commands::testing::Map map = zel::commands::testing::default_map();
  for (int i = 0; i < kNames; ++i) {
    map[name_of(i)] = {zel::commands::Commands::kNone, zel::commands::CommandType::kTask};
  }
  zel::commands::testing::set_map(map);

  void* library = dlopen(ZCH_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  auto get = library != nullptr
                 ? reinterpret_cast<ZelHandlerAPI* (*)()>(dlsym(library, "get_handler_api"))
                 : nullptr;
  if (get == nullptr) {
    std::fprintf(stderr, "soak: cannot load %s: %s\n", ZCH_PLUGIN_PATH, dlerror());
    return 1;
  }
  ZelHandlerAPI* plugin = get();
  Tally tally(commands, tasks);
  int failures = 0;
  {
    zel::sim::Agent agent("dev", "ra", "rb", "rc");
    agent.set_on_request([&tally](const zel::sim::RequestRecord& r) { tally.on_request(r); });
    std::vector<std::string> cmds;
    if (!plugin->init(&agent, cmds)) {
      std::fprintf(stderr, "soak: init failed\n");
      return 1;
    }
    for (int i = 0; i < kNames; ++i) {
      tally.forget_idle(i);
    }
    std::vector<bool> busy(kNames, false);
    std::vector<Sample> samples;
    samples.reserve(static_cast<std::size_t>(commands / kSampleEvery) + 1);
    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    int sent_direct = 0;
    int expected_direct = 0;
    int sent_tasks = 0;
    int duplicates = 0;
    int next_name = 0;

    // Every command settled, every task gone, the stand-ins' records emptied.
    auto settle = [&]() {
      const bool done = tally.wait([&] { return tally.completed_direct() >= expected_direct; }) &&
                        tally.wait([&] {
                          for (int i = 0; i < kNames; ++i) {
                            if (busy[static_cast<std::size_t>(i)] && !name_free(tally, i)) {
                              return false;
                            }
                          }
                          return true;
                        }) &&
                        zel::commands::testing::wait_runners(kSettleDeadline) &&
                        agent.wait_idle(kSettleDeadline);
      std::fill(busy.begin(), busy.end(), false);
      agent.clear_records();
      zel::commands::testing::clear_calls();
      zel::setMgmt::testing::clear_writes();
      zel::time::testing::clear_armed();
      return done;
    };

    if (!settle()) {
      std::fprintf(stderr, "soak: the start did not settle\n");
      return 1;
    }
    samples.push_back({0, 0, 0, rss_kib(), heap_kib(), zel_test::open_fd_count()});
    while (sent_direct < commands && (seconds <= 0 || elapsed() < seconds)) {
      script_cloud(agent);
      for (int j = 0; j < kSampleEvery; ++j, ++sent_direct) {
        if (!tally.wait([&] { return sent_direct - tally.completed_direct() < kInFlight; })) {
          std::fprintf(stderr, "soak: direct commands stopped completing\n");
          return 1;
        }
        const std::string id = "d" + std::to_string(sent_direct);
        const char* command = kDirect[sent_direct % 6];
        deliver(agent, command, id);
        ++expected_direct;
        if (sent_direct % kDirectDuplicateEvery == 0) {
          // The cloud sent it twice: not run again, answered by the first
          // delivery (in flight) or from the ledger (finished meanwhile).
          deliver(agent, command, id);
        }
        if (sent_direct % kTaskEvery != 0) {
          continue;
        }
        const int name = next_name;
        next_name = (next_name + 1) % kNames;
        if (busy[static_cast<std::size_t>(name)] &&
            !tally.wait([&] { return name_free(tally, name); })) {
          std::fprintf(stderr, "soak: task %s never finished\n", name_of(name).c_str());
          return 1;
        }
        tally.forget_idle(name);
        busy[static_cast<std::size_t>(name)] = true;
        deliver(agent, name_of(name), "t" + std::to_string(sent_tasks));
        if (sent_tasks % kTaskDuplicateEvery == 0) {
          deliver(agent, name_of(name), "u" + std::to_string(sent_tasks));
          ++duplicates;
        }
        ++sent_tasks;
      }
      agent.clear_rules();
      if (!settle()) {
        std::fprintf(stderr, "soak: a segment did not settle\n");
        return 1;
      }
      samples.push_back(
          {sent_direct, sent_tasks, elapsed(), rss_kib(), heap_kib(), zel_test::open_fd_count()});
    }
    const double run_seconds = elapsed();

    std::printf("%8s %8s %8s %10s %10s %5s\n", "direct", "tasks", "s", "RSS KiB", "heap KiB",
                "fds");
    for (const auto& s : samples) {
      std::printf("%8d %8d %8.1f %10ld %10ld %5d\n", s.direct, s.tasks, s.seconds, s.rss_kib,
                  s.heap_kib, s.fds);
    }
    if (plot && samples.size() > 1) {
      print_plot(samples);
    }

    // Bounds after the warm-up.
    const int checked = static_cast<int>(samples.size()) - 1 - kWarmupSamples;
    if (checked < 1) {
      std::printf("soak: FAILED too short: %zu samples, the warm-up alone is %d\n",
                  samples.size() - 1, kWarmupSamples);
      ++failures;
    } else {
      const Sample& base = samples[static_cast<std::size_t>(kWarmupSamples)];
      const Sample& last = samples.back();
      long rss_max = 0;
      long heap_max = 0;
      for (std::size_t i = static_cast<std::size_t>(kWarmupSamples); i < samples.size(); ++i) {
        rss_max = std::max(rss_max, samples[i].rss_kib - base.rss_kib);
        heap_max = std::max(heap_max, samples[i].heap_kib - base.heap_kib);
        if (samples[i].fds != base.fds) {
          std::printf("soak: FAILED descriptors %d at %d direct commands, %d after the warm-up\n",
                      samples[i].fds, samples[i].direct, base.fds);
          ++failures;
        }
      }
      const double per10k = static_cast<double>(last.rss_kib - base.rss_kib) * 10000.0 /
                            static_cast<double>(last.direct - base.direct);
      std::printf(
          "soak: %d direct commands (%d sent twice), %d task courses (%d duplicates, %ld "
          "refused as running) in %.1f s: %.0f commands/s\n",
          sent_direct, sent_direct / kDirectDuplicateEvery + 1, sent_tasks, duplicates,
          refused_tasks.load(), run_seconds,
          (sent_direct + sent_tasks) / std::max(run_seconds, 1e-9));
      std::printf(
          "soak: RSS %ld KiB at the start, %ld after the warm-up, %ld at the end; growth "
          "after the warm-up %+.1f KiB per 10,000 commands, at most %+ld KiB (bound %ld)\n",
          samples.front().rss_kib, base.rss_kib, last.rss_kib, per10k, rss_max, kRssBoundKiB);
      std::printf(
          "soak: heap in use at most %+ld KiB after the warm-up (bound %ld); "
          "descriptors %d; %ld level-0 lines\n",
          heap_max, kHeapBoundKiB, base.fds, level0.load());
      if (kSanitized) {
        std::printf(
            "soak: memory bounds not checked under a sanitizer (its allocator holds "
            "freed memory on purpose)\n");
      } else {
        if (emulated) {
          std::printf("soak: RSS not bounded: it is the emulator's\n");
        } else if (rss_max > kRssBoundKiB) {
          std::printf("soak: FAILED RSS grew %ld KiB after the warm-up\n", rss_max);
          ++failures;
        }
        if (heap_max > kHeapBoundKiB) {
          std::printf("soak: FAILED heap in use grew %ld KiB after the warm-up\n", heap_max);
          ++failures;
        }
      }
    }

    // Every command reached the commands service: direct ones once (one sent
    // twice once more if the ledger answered it), task courses once or twice
    // (a non-zero answer to the first completion brings a second), a refused
    // duplicate never.
    int missing = 0;
    for (int i = 0; i < sent_direct; ++i) {
      const unsigned most = i % kDirectDuplicateEvery == 0 ? 2u : 1u;
      missing += tally.direct(i) < 1 || tally.direct(i) > most ? 1 : 0;
    }
    for (int i = 0; i < sent_tasks; ++i) {
      missing += tally.task(i) < 1 || tally.task(i) > 2 ? 1 : 0;
      missing += tally.duplicate(i) > 2 ? 1 : 0;
    }
    long admitted_duplicates = 0;
    for (int i = 0; i < sent_tasks; ++i) {
      admitted_duplicates += tally.duplicate(i) > 0 ? 1 : 0;
    }
    if (missing != 0) {
      std::printf("soak: FAILED %d commands without their completion as expected\n", missing);
      ++failures;
    }
    if (admitted_duplicates + refused_tasks.load() != duplicates) {
      std::printf("soak: FAILED %ld duplicates admitted and %ld refused of %d\n",
                  admitted_duplicates, refused_tasks.load(), duplicates);
      ++failures;
    }
    if (!zel::setMgmt::testing::dump("/tasks").empty()) {
      std::printf("soak: FAILED records left below /tasks\n");
      ++failures;
    }
    plugin->uninit();
    agent.clear_registrations();
    agent.set_flush(true);
    agent.wait_idle(kSettleDeadline);
  }
  zel::log::testing::set_sink({});
  std::printf("soak: %d passed, %d failed\n", failures == 0 ? 1 : 0, failures == 0 ? 0 : 1);
  return failures == 0 ? 0 : 1;
}
