// The seeded simulation of a device's whole life. From one seed it makes one
// life (sim_life.h): which misbehaviours are on for it (swarm style: each
// seed switches on a random subset), and the starts of the device, each a
// list of steps. Each start runs in a zch_sim_host process of its own on the
// same store; the driver kills some with SIGKILL at a random moment. The
// oracle (sim_oracle.h) then reads the hosts' event logs, their exit statuses
// and stderr, and the store, and checks the invariants (docs/TESTING.md lists
// them and the limits it applies). A failing life is written as a replayable
// file and shrunk (sim_shrink.h) by dropping steps and starts while it still fails.
//
//   zch_sim [--seeds N] [--seconds S] [--seed K] [--first K] [--jobs J]
//           [--life FILE] [--out DIR] [--no-shrink] [--keep] [--stop] [--without KNOB]...
//           [--with KNOB]... [--plugin SO]
#include <fcntl.h>
#include <jansson.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_common.h"
#include "sim_life.h"
#include "sim_oracle.h"
#include "sim_shrink.h"
#include "zelutils/standin.h"

extern char** environ;

namespace {

using namespace zch_sim;

struct Paths {
  std::string host;
  std::string plugin;
};

// The hosts' malloc without per-thread caches and with one arena: a freed
// block a cache holds counts as in use, and each arena made as threads
// contend adds its header, so that with them the heap a load leaves moved by
// tens of KiB with the scheduling. glibc reads this only at a process's start.
char** host_environment() {
  static std::vector<std::string> strings;
  static std::vector<char*> env;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string tunables = "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1";
    std::string merged = "GLIBC_TUNABLES=" + tunables;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "GLIBC_TUNABLES=", 15) == 0) {
        merged = std::string(*e) + ":" + tunables;
      } else {
        strings.emplace_back(*e);
      }
    }
    strings.push_back(merged);
    for (auto& text : strings) env.push_back(&text[0]);
    env.push_back(nullptr);
  });
  return env.data();
}

StartResult run_start(const Paths& paths, const std::string& dir, int index, json_t* start) {
  StartResult result;
  const std::string log = dir + "/start" + std::to_string(index) + ".jsonl";
  const std::string err = dir + "/start" + std::to_string(index) + ".err";
  unlink(log.c_str());
  std::vector<std::string> args = {paths.host,
                                   "--life",
                                   dir + "/life.json",
                                   "--start",
                                   std::to_string(index),
                                   "--store",
                                   dir + "/store.db",
                                   "--log",
                                   log,
                                   "--plugin",
                                   paths.plugin,
                                   "--work",
                                   dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, paths.host.c_str(), &actions, nullptr, argv.data(), host_environment());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.status = -1;
    result.err = std::string("spawn: ") + std::strerror(rc);
    return result;
  }
  const long long kill_after = json_integer_value(json_object_get(start, "kill_after_ms"));
  const bool will_kill = json_object_get(start, "kill_after_ms") != nullptr;
  const auto begun = Clock::now();
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
    if (will_kill && !result.killed && elapsed >= kill_after) {
      kill(pid, SIGKILL);
      result.killed = true;
    } else if (elapsed > kStartTimeoutS * 1000 && !result.timed_out) {
      kill(pid, SIGKILL);
      result.timed_out = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  result.status = status;
  result.err = read_file(err);
  std::istringstream lines(read_file(log));
  std::string line;
  while (std::getline(lines, line)) {
    json_t* j = json_loads(line.c_str(), 0, nullptr);
    if (j != nullptr) {
      result.events.push_back(make(j));
    }
  }
  // Lines are written from several threads: put them in time order.
  std::stable_sort(result.events.begin(), result.events.end(),
                   [](const JsonPtr& a, const JsonPtr& b) {
                     return json_number_value(json_object_get(a.get(), "t")) <
                            json_number_value(json_object_get(b.get(), "t"));
                   });
  return result;
}

// ---------------------------------------------------------------------------

struct Options {
  long seeds = -1;
  double seconds = 60;
  long first = 1;
  int jobs = 1;
  std::string life_file;
  std::string out = "sim-out";
  bool shrink = true;
  bool keep = false;
  bool stop = false;  // at the first failure
  std::string plugin = ZCH_PLUGIN_PATH;
};

std::string g_tmp_root;

std::string fresh_dir(const std::string& tag) {
  static std::atomic<long> counter{0};
  const std::string dir =
      g_tmp_root + "/" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  mkdir(dir.c_str(), 0700);
  return dir;
}

void remove_dir(const std::string& dir) {
  const std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "zch_sim: cannot remove %s\n", dir.c_str());
  }
}

// Runs one life in a directory of its own; the problems the oracle found.
std::vector<std::string> run_life(const Paths& paths, json_t* life, bool keep) {
  const std::string dir = fresh_dir("life");
  write_file(dir + "/life.json", dump(life));
  std::vector<StartResult> results;
  json_t* starts = json_object_get(life, "starts");
  for (std::size_t i = 0; i < json_array_size(starts); ++i) {
    results.push_back(run_start(paths, dir, static_cast<int>(i), json_array_get(starts, i)));
  }
  Oracle oracle(life);
  std::vector<std::string> problems = oracle.check(results, dir + "/store.db");
  if (!keep && problems.empty()) {
    remove_dir(dir);
  } else if (!problems.empty()) {
    problems.push_back("(its logs: " + dir + ")");
  }
  return problems;
}

std::mutex g_print_mutex;

// Prints a failure, writes its life and the shrunk one. Returns true on failure.
bool report(const Paths& paths, const Options& options, json_t* life, long seed,
            const std::vector<std::string>& problems) {
  if (problems.empty()) {
    return false;
  }
  mkdir(options.out.c_str(), 0700);
  const std::string name =
      options.out + "/" + (seed >= 0 ? "seed-" + std::to_string(seed) : std::string("life"));
  write_file(name + ".json", dump(life));
  {
    std::lock_guard<std::mutex> lock(g_print_mutex);
    std::printf("FAIL seed %ld (replay: make sim SEED=%ld, or zch_sim --life %s.json)\n", seed,
                seed, name.c_str());
    for (const auto& p : problems) {
      std::printf("  %s\n", p.c_str());
    }
    std::fflush(stdout);
  }
  if (options.shrink) {
    JsonPtr small = shrink(life, kind_of(problems.front()),
                           [&paths](json_t* l) { return run_life(paths, l, false); });
    write_file(name + ".shrunk.json", dump(small.get()));
    std::size_t steps = 0;
    json_t* starts = json_object_get(small.get(), "starts");
    for (std::size_t i = 0; i < json_array_size(starts); ++i) {
      steps += json_array_size(json_object_get(json_array_get(starts, i), "steps")) +
               json_array_size(json_object_get(json_array_get(starts, i), "pre"));
    }
    std::lock_guard<std::mutex> lock(g_print_mutex);
    std::printf("  shrunk to %zu starts, %zu steps: %s.shrunk.json\n", json_array_size(starts),
                steps, name.c_str());
    std::fflush(stdout);
  }
  return true;
}

std::string self_dir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return path.substr(0, path.find_last_of('/') + 1);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  long single = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--seeds")
      options.seeds = std::atol(value().c_str());
    else if (a == "--seconds")
      options.seconds = std::atof(value().c_str());
    else if (a == "--seed")
      single = std::atol(value().c_str());
    else if (a == "--first")
      options.first = std::atol(value().c_str());
    else if (a == "--jobs")
      options.jobs = std::max(1, std::atoi(value().c_str()));
    else if (a == "--life")
      options.life_file = value();
    else if (a == "--out")
      options.out = value();
    else if (a == "--no-shrink")
      options.shrink = false;
    else if (a == "--keep")
      options.keep = true;
    else if (a == "--stop")
      options.stop = true;
    else if (a == "--plugin")
      options.plugin = value();
    else if (a == "--without")
      knobs_off().insert(value());
    else if (a == "--with")
      knobs_on().insert(value());
    else {
      std::fprintf(stderr,
                   "usage: zch_sim [--seeds N] [--seconds S] [--seed K] [--first K] [--jobs J]\n"
                   "               [--life FILE] [--out DIR] [--no-shrink] [--keep] [--stop]\n"
                   "               [--without KNOB]... [--with KNOB]... [--plugin SO]\n");
      return 2;
    }
  }
  Paths paths{self_dir() + "zch_sim_host", options.plugin};
  const char* tmp = std::getenv("TMPDIR");
  g_tmp_root = std::string(tmp != nullptr ? tmp : "/tmp") + "/zch_sim";
  mkdir(g_tmp_root.c_str(), 0700);
  zel::log::set_threshold(0);

  if (!options.life_file.empty() || single >= 0) {
    JsonPtr life = make(nullptr);
    if (!options.life_file.empty()) {
      life = make(json_load_file(options.life_file.c_str(), 0, nullptr));
      if (!life) {
        std::fprintf(stderr, "zch_sim: cannot read %s\n", options.life_file.c_str());
        return 2;
      }
    } else {
      life = make_life(static_cast<std::uint64_t>(single));
    }
    const auto problems = run_life(paths, life.get(), options.keep);
    const long seed =
        single >= 0 ? single
                    : static_cast<long>(json_integer_value(json_object_get(life.get(), "seed")));
    if (report(paths, options, life.get(), seed, problems)) {
      return 1;
    }
    std::printf("PASS seed %ld\n", seed);
    return 0;
  }

  const auto begun = Clock::now();
  std::atomic<long> next{options.first};
  std::atomic<long> lives{0};
  std::atomic<long> failed{0};
  std::atomic<long> first_failure{-1};
  std::atomic<long> found_ms{-1};
  auto worker = [&] {
    for (;;) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - begun).count();
      if (options.seeds < 0 && elapsed >= options.seconds) return;
      if (options.stop && failed.load() > 0) return;
      const long seed = next.fetch_add(1);
      if (options.seeds >= 0 && seed >= options.first + options.seeds) return;
      JsonPtr life = make_life(static_cast<std::uint64_t>(seed));
      const auto problems = run_life(paths, life.get(), options.keep);
      lives.fetch_add(1);
      if (!problems.empty()) {
        // Counted before the shrinking, so that --stop stops the other jobs
        // now; the lowest seed, whichever job found it.
        if (failed.fetch_add(1) == 0) {
          found_ms.store(static_cast<long>(
              std::chrono::duration<double, std::milli>(Clock::now() - begun).count()));
        }
        long lowest = first_failure.load();
        while ((lowest < 0 || seed < lowest) &&
               !first_failure.compare_exchange_weak(lowest, seed)) {
        }
      }
      report(paths, options, life.get(), seed, problems);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < options.jobs; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begun).count();
  std::printf("zch_sim: %ld lives (seeds from %ld) in %.1f s on %d jobs: %ld failed\n",
              lives.load(), options.first, elapsed, options.jobs, failed.load());
  if (first_failure.load() >= 0) {
    std::printf(
        "zch_sim: the lowest failing seed is %ld; the first failure was found after %.1f s\n",
        first_failure.load(), static_cast<double>(found_ms.load()) / 1000);
  }
  return failed.load() == 0 ? 0 : 1;
}
