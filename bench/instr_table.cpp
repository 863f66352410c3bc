/*
 * Turns a directory of per-thread callgrind files into a table of instructions per iteration, one
 * row per benchmark path and one column per library, followed by ratios between paths.
 * print_instr_table walks the directory and hands each file to read_file, which expands the
 * compressed names, lets column_of pick a column for each function and adds that function's self
 * cost to a Costs. The costs of a path's threads are summed in its PathFiles, and thread 1 is also
 * kept apart. Nothing is divided until printing, so the sums stay raw counts and the iteration
 * count must be positive by then.
 */
#include "instr_table.h"

#include <dirent.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zchbench {
namespace {

// The values index both Costs::ir and kHeads, so their order is the order of the printed columns.
// A new column goes before kColumns, which must stay last because it is the count, and needs its
// head at the same place in kHeads: a head left out would be a null pointer there, not a compile
// error.
enum Column {
  kOwn,       // the plug-in's object; for a raw path, the baseline's own code
  kUtils,     // stand-in utility library: store, log, timers, eventfd
  kCommands,  // stand-in commands library
  kAgent,     // stand-in cloud agent
  kJansson,
  kFmt,
  kSqlite,
  kStdcxx,    // libstdc++ and libgcc_s
  kLibc,      // the C library but its kernel-call wrappers
  kSyscalls,  // the C library's kernel-call wrappers (and futex paths)
  kOther,     // the loader, the driver's own calls, anything else
  kColumns
};

constexpr std::size_t kCount = kColumns;
constexpr const char* kHeads[kColumns] = {"own",     "utils",  "commands", "agent",
                                          "jansson", "fmt",    "SQLite",   "libstdc++",
                                          "libc",    "k.call", "other"};

// Functions of the C library that only enter the kernel (and the futex
// paths of its locks and condition variables, which exist to call it).
const std::set<std::string>& kernel_wrappers() {
  // Matched by exact name, with several spellings of one function listed because the symbol name
  // reported for it can differ. A name that is absent here only moves its cost from the kSyscalls
  // column to kLibc; the row's total stays the same.
  static const std::set<std::string> names = {"read",
                                              "write",
                                              "__read",
                                              "__write",
                                              "__libc_read",
                                              "__libc_write",
                                              "close",
                                              "__close",
                                              "epoll_wait",
                                              "epoll_ctl",
                                              "epoll_create1",
                                              "eventfd",
                                              "timerfd_create",
                                              "timerfd_settime",
                                              "timerfd_gettime",
                                              "syscall",
                                              "sched_yield",
                                              "clone",
                                              "clone3",
                                              "__clone",
                                              "__clone3",
                                              "__clone_internal",
                                              "__clone3_internal",
                                              "madvise",
                                              "mmap",
                                              "mmap64",
                                              "munmap",
                                              "mprotect",
                                              "__mmap",
                                              "__munmap",
                                              "__mprotect",
                                              "__madvise",
                                              "nanosleep",
                                              "clock_nanosleep",
                                              "__clock_nanosleep",
                                              "getpid",
                                              "gettid",
                                              "futex",
                                              "__futex_abstimed_wait_common",
                                              "__futex_abstimed_wait_common64",
                                              "__futex_abstimed_wait_cancelable64",
                                              "__lll_lock_wait",
                                              "__lll_lock_wake",
                                              "__lll_lock_wait_private",
                                              "__lll_lock_wake_private",
                                              "futex_wake",
                                              "futex_wait",
                                              "__futex_wait",
                                              "__GI___lll_lock_wake",
                                              "__GI___lll_lock_wait",
                                              "rt_sigprocmask",
                                              "__pthread_sigmask",
                                              "pthread_sigmask",
                                              "sigprocmask",
                                              "__sigprocmask",
                                              "set_robust_list",
                                              "rseq",
                                              "__libc_early_init",
                                              "__pthread_kill_implementation",
                                              "exit",
                                              "_exit",
                                              "__exit_thread",
                                              "__GI__exit",
                                              "__pthread_clockjoin_ex",
                                              "__clock_gettime",
                                              "clock_gettime"};
  return names;
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A text shorter than the prefix compares unequal, so no length check is needed first.
bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The object's file name decides, by prefix, so that version suffixes do not matter; the function
// name counts only inside the C library. The driver's own code is the baseline when the path is
// raw and mere overhead otherwise, hence the raw flag. An object that matches no prefix falls to
// kOther, so its cost still reaches the total.
Column column_of(const std::string& object, const std::string& function, bool raw) {
  const std::string base = base_name(object);
  if (starts_with(base, "libzelcommandshandler")) return kOwn;
  if (starts_with(base, "zch_instr")) return raw ? kOwn : kOther;
  if (starts_with(base, "libzelutils")) return kUtils;
  if (starts_with(base, "libcommands")) return kCommands;
  if (starts_with(base, "libzch_instr_agent")) return kAgent;
  if (starts_with(base, "libjansson")) return kJansson;
  if (starts_with(base, "libfmt")) return kFmt;
  if (starts_with(base, "libsqlite3")) return kSqlite;
  if (starts_with(base, "libstdc++") || starts_with(base, "libgcc_s")) return kStdcxx;
  if (starts_with(base, "libc.so") || starts_with(base, "libpthread")) {
    // "name'2" is a second recursion level of the same function.
    const std::string name = function.substr(0, function.find('\''));
    return kernel_wrappers().count(name) != 0 ? kSyscalls : kLibc;
  }
  return kOther;
}

// The array ir holds instructions by Column, while syscalls is a number of kernel calls taken from
// another event. total() therefore leaves syscalls out; the instructions spent in the wrappers are
// already in ir[kSyscalls].
struct Costs {
  std::array<double, kCount> ir{};
  double syscalls = 0;
  double total() const {
    double sum = 0;
    for (double v : ir) sum += v;
    return sum;
  }
};

// One path's sums over its threads. Here all includes caller, so the other threads' share is the
// difference of the two. An entry can exist with iterations still 0, when none of its files could
// be read or none named a count, and every division by iterations has to be guarded against that.
struct PathFiles {
  int iterations = 0;
  Costs all;
  Costs caller;  // the thread that called the path's entry (thread 1)
  bool seen = false;
};

// "(12) name" / "(12)" / "name": the name, remembering compressed ids.
std::string expand(const std::string& text, std::map<std::string, std::string>& names) {
  // Callgrind writes a name in full once and by its number afterwards: "(12) read" stores "read"
  // under "(12)", and a later "(12)" alone gives "read" back. Only the first ')' ends the number,
  // so "(7) f(int)" keeps its own parentheses. A number not yet defined yields an empty name.
  if (text.empty() || text[0] != '(') {
    return text;
  }
  const auto close = text.find(')');
  if (close == std::string::npos) {
    return text;
  }
  const std::string id = text.substr(0, close + 1);
  if (close + 1 < text.size()) {
    std::string name = text.substr(close + 1);
    if (!name.empty() && name[0] == ' ') name.erase(0, 1);
    names[id] = name;
    return name;
  }
  return names[id];
}

// Sums the self cost of every function of one callgrind file by column.
bool read_file(const std::string& file, bool raw, Costs& costs, int& iterations) {
  std::ifstream in(file);
  if (!in) {
    return false;
  }
  // Numbers are separate for objects, functions and source files, so "(3)" may mean something
  // different in each map. The maps live for one file only, since each callgrind file starts its
  // numbering anew.
  std::map<std::string, std::string> objects;
  std::map<std::string, std::string> functions;
  std::map<std::string, std::string> files;
  std::string object;
  std::string function;
  int ir_index = -1;
  int sys_index = -1;
  bool skip_next = false;
  Column column = kOther;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const char first = line[0];
    if ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '*') {
      // A "calls=" line is followed by one cost line with everything spent inside the callee. The
      // callee's own entries already count that, so adding it here would count it twice.
      if (skip_next) {  // the inclusive cost of a call: not this function's own
        skip_next = false;
        continue;
      }
      std::vector<double> values;
      const char* p = line.c_str();
      char* end = nullptr;
      // The position first, then the events in their declared order.
      while (*p == ' ') ++p;
      while (*p != '\0' && *p != ' ') ++p;
      for (;;) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        values.push_back(std::strtod(p, &end));
        if (end == p) break;
        p = end;
      }
      // A cost line may leave out trailing zero counts. With the events "Ir sysCount", the line
      // "+3 120" gives a single value: 120 goes to the current column and nothing is added to the
      // kernel calls.
      if (ir_index >= 0 && static_cast<std::size_t>(ir_index) < values.size()) {
        costs.ir[column] += values[static_cast<std::size_t>(ir_index)];
      }
      if (sys_index >= 0 && static_cast<std::size_t>(sys_index) < values.size()) {
        costs.syscalls += values[static_cast<std::size_t>(sys_index)];
      }
      continue;
    }
    const auto eq = line.find('=');
    // Split at the first '=', so a function name such as "operator==" stays whole in the value.
    // Header lines like "events:" match none of the keys and are recognised further down by their
    // prefix.
    const std::string key = eq != std::string::npos ? line.substr(0, eq) : std::string();
    const std::string value = eq != std::string::npos ? line.substr(eq + 1) : std::string();
    if (key == "ob") {
      object = expand(value, objects);
    } else if (key == "fn") {
      function = expand(value, functions);
      // The column is settled once per function and used for the cost lines after it. It relies on
      // the "ob=" line coming before "fn="; when no new "ob=" appears, the previous object still
      // holds.
      column = column_of(object, function, raw);
    } else if (key == "cob") {
      // Called for its side effect alone: a callee line may be the first to spell out a name that
      // a later "ob=" gives by number only. Without this, that object would come out empty and its
      // cost would land in kOther. The same goes for "cfn=" and function names.
      expand(value, objects);
    } else if (key == "cfn") {
      expand(value, functions);
    } else if (key == "fl" || key == "fi" || key == "fe" || key == "cfi" || key == "cfl") {
      expand(value, files);
    } else if (key == "calls") {
      skip_next = true;
    } else if (starts_with(line, "events:")) {
      std::vector<std::string> events;
      std::size_t at = 7;
      while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') ++at;
        const std::size_t stop = line.find(' ', at);
        // "events: Ir sysCount sysTime" gives Ir index 0 and sysCount index 1. Looking the events
        // up by name keeps the reader independent of their order; without a sysCount event the
        // kernel calls stay 0.
        const std::string event = line.substr(at, stop == std::string::npos ? stop : stop - at);
        if (!event.empty()) events.push_back(event);
        at = stop == std::string::npos ? line.size() : stop;
      }
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i] == "Ir") ir_index = static_cast<int>(i);
        if (events[i] == "sysCount") sys_index = static_cast<int>(i);
      }
    } else if (starts_with(line, "cmd:")) {
      // "cmd: .../zch_instr run <path> <iterations>"
      const auto last = line.rfind(' ');
      // The last word of the command is the number of measured iterations. Warm-up rounds run
      // before instrumentation starts, so they are missing from the costs as well and this is the
      // right divisor.
      if (last != std::string::npos) iterations = std::atoi(line.c_str() + last + 1);
    }
  }
  // Without an Ir event no cost was added, and the caller must not take the zeros for a
  // measurement.
  return ir_index >= 0;
}

std::string with_commas(double value) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%.0f", value);
  std::string text(digits);
  const bool negative = !text.empty() && text[0] == '-';
  std::string out;
  const std::size_t start = negative ? 1 : 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    // Digits are counted from the right, so a sign in front does not shift the groups: 1234567
    // gets a comma where 6 and where 3 digits remain, giving 1,234,567. The test against start
    // keeps 123 from becoming ",123".
    if (i > start && (text.size() - i) % 3 == 0) out += ',';
    out += text[i];
  }
  return negative ? "-" + out : out;
}

// The divisor per must be above zero. Each cell is rounded on its own, so the printed columns may
// differ from the printed total by a few units.
void print_row(const char* name, const Costs& costs, double per) {
  std::printf("| %-26s |", name);
  for (std::size_t c = 0; c < kCount; ++c) {
    std::printf(" %9s |", with_commas(costs.ir[c] / per).c_str());
  }
  std::printf(" %10s | %5.1f |\n", with_commas(costs.total() / per).c_str(), costs.syscalls / per);
}

// Not negative as long as b is part of a, as a path's caller is part of its all.
Costs minus(const Costs& a, const Costs& b) {
  Costs out;
  for (std::size_t c = 0; c < kCount; ++c) out.ir[c] = a.ir[c] - b.ir[c];
  out.syscalls = a.syscalls - b.syscalls;
  return out;
}

}  // namespace

bool print_instr_table(const std::string& dir) {
  // Rows follow this list, as readdir promises no order. The names must match those of kPaths in
  // instr_main.cpp: a path missing here is read but gets no row.
  static const char* const kOrder[] = {"direct",          "direct_reboot",     "direct_raw",
                                       "direct_fair_raw", "direct_runner_raw", "course",
                                       "course_raw",      "course_waiting",    "recovery",
                                       "recovery_raw",    "recovery_many",     "recovery_many_raw"};
  std::map<std::string, PathFiles> paths;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", dir.c_str());
    return false;
  }
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    // "recovery.out-01" is thread 1 of the path "recovery"; names without ".out-" are ignored. All
    // files of a path are added up but divided by one iteration count, so the directory should
    // hold a single run of each path.
    const auto at = name.find(".out-");
    if (at == std::string::npos) continue;
    const std::string path = name.substr(0, at);
    const int thread = std::atoi(name.c_str() + at + 5);
    PathFiles& files = paths[path];
    Costs costs;
    int iterations = 0;
    const bool raw = path.size() > 4 && path.compare(path.size() - 4, 4, "_raw") == 0;
    if (!read_file(dir + "/" + name, raw, costs, iterations)) continue;
    files.seen = true;
    if (iterations > 0) files.iterations = iterations;
    for (std::size_t c = 0; c < kCount; ++c) files.all.ir[c] += costs.ir[c];
    files.all.syscalls += costs.syscalls;
    if (thread == 1) files.caller = costs;
  }
  closedir(listing);

  std::printf(
      "Instructions per iteration (callgrind Ir, self cost by object); k.calls: kernel calls\n\n");
  std::printf("| %-26s |", "path");
  for (const char* head : kHeads) std::printf(" %9s |", head);
  std::printf(" %10s | %5s |\n", "total", "k.calls");
  // The dashes match the cells with their two blanks: 28 for the 26 wide name, and 10 plus the
  // colon for the 9 wide columns.
  std::printf("|%s|", std::string(28, '-').c_str());
  for (std::size_t c = 0; c < kCount; ++c) std::printf("%s:|", std::string(10, '-').c_str());
  std::printf("%s:|%s:|\n", std::string(11, '-').c_str(), std::string(6, '-').c_str());
  bool any = false;
  for (const char* name : kOrder) {
    const auto found = paths.find(name);
    if (found == paths.end() || !found->second.seen || found->second.iterations <= 0) continue;
    any = true;
    const PathFiles& files = found->second;
    const double per = files.iterations;
    print_row(name, files.all, per);
    // The prefix takes in all four recovery paths. Their work is shared between the thread that
    // calls init and the others, so each part gets a row of its own.
    if (std::strncmp(name, "recovery", 8) == 0) {
      const std::string caller = std::string("  ") + name + ": caller";
      const std::string others = std::string("  ") + name + ": other thr.";
      print_row(caller.c_str(), files.caller, per);
      print_row(others.c_str(), minus(files.all, files.caller), per);
    }
  }
  if (!any) {
    std::fprintf(stderr, "no callgrind files of the paths in %s\n", dir.c_str());
    return false;
  }
  std::printf("\nPlug-in to raw, in instructions:\n");
  // Each name is paired with its "_raw" path, and a pair lacking either side is left out. Totals
  // of 30,000 against 20,000 print as 1.50; a raw total of zero prints 0.00 rather than dividing.
  for (const char* name : {"direct", "course", "recovery", "recovery_many"}) {
    const auto plugin = paths.find(name);
    const auto raw = paths.find(std::string(name) + "_raw");
    if (plugin == paths.end() || raw == paths.end() || plugin->second.iterations <= 0 ||
        raw->second.iterations <= 0) {
      continue;
    }
    const double p = plugin->second.all.total() / plugin->second.iterations;
    const double r = raw->second.all.total() / raw->second.iterations;
    std::printf("  %-10s %12s against %12s: %.2f", name, with_commas(p).c_str(),
                with_commas(r).c_str(), r > 0 ? p / r : 0.0);
    const auto fair = paths.find(std::string(name) + "_fair_raw");
    if (fair != paths.end() && fair->second.iterations > 0) {
      const double f = fair->second.all.total() / fair->second.iterations;
      std::printf("; against the fair raw (one store upsert of the ledger's size added) %s: %.2f",
                  with_commas(f).c_str(), f > 0 ? p / f : 0.0);
    }
    const auto runner = paths.find(std::string(name) + "_runner_raw");
    if (runner != paths.end() && runner->second.iterations > 0) {
      const double f = runner->second.all.total() / runner->second.iterations;
      // The bound is only text: no ratio changes the return value.
      std::printf(
          "\n  %-10s against the fair raw with its write on the runner's thread %s: %.2f "
          "(the goal's raw, at most 1.5)",
          "", with_commas(f).c_str(), f > 0 ? p / f : 0.0);
    }
    if (std::strncmp(name, "recovery", 8) == 0) {
      const double pc = plugin->second.caller.total() / plugin->second.iterations;
      const double rc = raw->second.caller.total() / raw->second.iterations;
      std::printf("; init's thread alone %s against %s: %.2f", with_commas(pc).c_str(),
                  with_commas(rc).c_str(), rc > 0 ? pc / rc : 0.0);
    }
    std::printf("\n");
  }
  const auto direct = paths.find("direct");
  const auto reboot = paths.find("direct_reboot");
  if (direct != paths.end() && reboot != paths.end() && direct->second.iterations > 0 &&
      reboot->second.iterations > 0) {
    const double d = direct->second.all.total() / direct->second.iterations;
    const double b = reboot->second.all.total() / reboot->second.iterations;
    std::printf(
        "  a reboot, its start written ahead and removed: %s against the direct "
        "command's %s: %.2f\n",
        with_commas(b).c_str(), with_commas(d).c_str(), d > 0 ? b / d : 0.0);
  }
  const auto alone = paths.find("course");
  const auto waiting = paths.find("course_waiting");
  if (alone != paths.end() && waiting != paths.end() && alone->second.iterations > 0 &&
      waiting->second.iterations > 0) {
    const double a = alone->second.all.total() / alone->second.iterations;
    const double w = waiting->second.all.total() / waiting->second.iterations;
    // The 1,000 is written out here and has to follow kMany in instr_main.cpp.
    std::printf("  a course among 1,000 waiting tasks %s against a course alone %s: %.2f\n",
                with_commas(w).c_str(), with_commas(a).c_str(), a > 0 ? w / a : 0.0);
  }
  return true;
}

}  // namespace zchbench
