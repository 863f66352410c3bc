// The benchmark binary's entry: runs every benchmark, then prints each
// plug-in figure as a ratio to the raw baseline of the same work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "course_profile.h"
#include "outcome.h"

namespace {

// "BM_TaskCourse/memory/real_time" -> "BM_TaskCourse/memory".
std::string plain_name(std::string name) {
  // Cuts the first occurrence of each suffix wherever it stands, so "BM_X/iterations:1/real_time"
  // becomes "BM_X". Names that differ only in these parts share one set of samples.
  for (const char* suffix : {"/real_time", "/iterations:1"}) {
    const std::string tail(suffix);
    const auto at = name.find(tail);
    if (at != std::string::npos) {
      name.erase(at, tail.size());
    }
  }
  return name;
}

// Takes its own copy to sort. The list must not be empty, which the callers check. With an even
// count the upper of the two middle values is returned: 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Collects the real time per iteration and the counters of each benchmark's
// runs, the failed ones left out, and takes their medians; the console shows
// the aggregates when a benchmark is repeated, each run otherwise, and every
// run that could not complete with its reason.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // A reporter given to RunSpecifiedBenchmarks does not read --benchmark_color.
  CollectingReporter()
      : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

  // Sorts the runs handed over by the library: what to print goes into shown, what to measure into
  // the sample maps. Samples add up over calls, so the medians are right only after the last one.
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      const std::string name = plain_name(run.run_name.str());
      // Aggregates are computed from runs that arrive here too; adding them to the samples would
      // count those runs twice.
      if (run.run_type == Run::RT_Aggregate) {
        shown.push_back(run);
        continue;
      }
      if (run.repetitions <= 1) {
        shown.push_back(run);
      }
      const auto failed = run.counters.find("failed");
      if (failed != run.counters.end() && failed->second.value > 0) {
        // The counter holds the reason's position plus one, since 0 means no failure: a value of 1
        // picks reasons[0]. A value past the end of the list gives "?".
        const auto index = static_cast<std::size_t>(failed->second.value) - 1;
        const auto& reasons = zchbench::failure_reasons();
        failures_.push_back(name + ": a run could not complete: " +
                            (index < reasons.size() ? reasons[index] : std::string("?")));
        ++failed_runs_[name];
        continue;
      }
      // Such runs leave no sample and count neither as good nor as failed. The test also keeps the
      // division below from dividing by zero.
      if (run.error_occurred || run.iterations == 0) {
        continue;
      }
      ++good_runs_[name];
      // The accumulated time is in seconds for the whole run: 0.5 s over 1000 iterations is stored
      // as 500000 ns.
      samples_[name].push_back(run.real_accumulated_time / static_cast<double>(run.iterations) *
                               1e9);
      for (const auto& counter : run.counters) {
        counter_samples_[name][counter.first].push_back(counter.second.value);
      }
    }
    if (!shown.empty()) {
      ConsoleReporter::ReportRuns(shown);
    }
  }

  // Nanoseconds per iteration, the median of the good runs; negative when
  // none completed.
  double ns(const std::string& name) const {
    // A benchmark that was filtered out has no entry here, so it gives -1 just like one whose runs
    // failed.
    const auto found = samples_.find(name);
    return found == samples_.end() || found->second.empty() ? -1 : median(found->second);
  }

  // Gives the median over the good runs, or -1 when either the benchmark or the counter is
  // unknown. Callers must therefore tell a missing value from a real one by its sign.
  double counter(const std::string& name, const std::string& counter) const {
    const auto found = counter_samples_.find(name);
    if (found == counter_samples_.end()) {
      return -1;
    }
    const auto value = found->second.find(counter);
    return value != found->second.end() && !value->second.empty() ? median(value->second) : -1;
  }

  // Each run that could not complete, and why.
  const std::vector<std::string>& failures() const { return failures_; }

  // The benchmarks none of whose runs completed: the run then fails.
  std::vector<std::string> never_completed() const {
    // Looks only at names with a run marked by the "failed" counter. One good repetition is enough
    // to keep a name off the list, and a benchmark that was not run is not on it.
    std::vector<std::string> names;
    for (const auto& entry : failed_runs_) {
      if (good_runs_.count(entry.first) == 0) {
        names.push_back(entry.first);
      }
    }
    return names;
  }

 private:
  // The maps are keyed by plain_name's result, the form in which print_summary asks for them.
  std::map<std::string, std::vector<double>> samples_;
  std::map<std::string, std::map<std::string, std::vector<double>>> counter_samples_;
  std::map<std::string, int> good_runs_;
  std::map<std::string, int> failed_runs_;
  // Finished lines for main to print, in the order the runs came in.
  std::vector<std::string> failures_;
};

// One row of the summary table. The names must be spelled as plain_name leaves them, or the lookup
// gives -1 and the row shows "-" or is dropped.
struct Ratio {
  const char* figure;
  const char* plugin;
  std::vector<const char*> baseline;  // summed
  double goal;                        // <= 0: no goal
};

// Microseconds begin at 100 ns, not 1000, so 250 ns reads "0.25 us"; milliseconds begin at 1e6 ns.
// A negative value stands for no result and becomes "-".
std::string format_ns(double ns) {
  char buffer[32];
  if (ns < 0) {
    return "-";
  }
  if (ns < 100) {
    std::snprintf(buffer, sizeof buffer, "%.2f ns", ns);
  } else if (ns < 1e6) {
    std::snprintf(buffer, sizeof buffer, "%.2f us", ns / 1e3);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f ms", ns / 1e6);
  }
  return buffer;
}

// Works only from the reporter's medians and the recorded course, so it must follow the
// benchmarks. Lines whose main figure is missing are left out, which keeps the output short when a
// filter chose a few benchmarks.
void print_summary(const CollectingReporter& reporter) {
  const std::vector<Ratio> ratios = {
      {"direct command round trip", "BM_DirectCommand", {"BM_Raw_DirectHops"}, 0},
      {"task course, store in memory", "BM_TaskCourse/memory", {"BM_Raw_TaskCourse/memory"}, 1.5},
      {"  the same, parts summed",
       "BM_TaskCourse/memory",
       {"BM_Raw_WakeupChain", "BM_Raw_SqliteWrites/memory", "BM_Raw_JsonBodies"},
       0},
      {"task course, store in WAL file", "BM_TaskCourse/wal", {"BM_Raw_TaskCourse/wal"}, 1.5},
      {"  the same, parts summed",
       "BM_TaskCourse/wal",
       {"BM_Raw_WakeupChain", "BM_Raw_SqliteWrites/wal", "BM_Raw_JsonBodies"},
       0},
      {"  among 100 waiting tasks", "BM_TaskCourseAmong/100", {"BM_Raw_TaskCourse/memory"}, 0},
      {"  settings store's own overhead",
       "BM_Store_Writes/memory",
       {"BM_Raw_SqliteWrites/memory"},
       0},
      {"recovery of 1 task at init", "BM_Recovery/1", {"BM_Raw_Recovery/1"}, 0},
      {"recovery of 10 tasks at init", "BM_Recovery/10", {"BM_Raw_Recovery/10"}, 0},
      {"recovery of 100 tasks at init", "BM_Recovery/100", {"BM_Raw_Recovery/100"}, 0},
      {"recovery of 1000 tasks at init", "BM_Recovery/1000", {"BM_Raw_Recovery/1000"}, 0},
      // The plug-in must ask another library (can_log); an inlined load of
      // the threshold is what it would cost if it could read it itself.
      {"disabled log statement", "BM_LogDisabled", {"BM_Raw_CrossLibraryCall"}, 0},
      {"  against an inlined load", "BM_LogDisabled", {"BM_Raw_ThresholdLoad"}, 0},
  };
  std::printf("\n%-32s %12s %12s %8s  %s\n", "figure", "plug-in", "baseline", "ratio", "goal");
  for (const Ratio& r : ratios) {
    const double plugin = reporter.ns(r.plugin);
    double baseline = 0;
    for (const char* part : r.baseline) {
      const double ns = reporter.ns(part);
      // Once a part is missing the sum stays at -1, whatever follows: 5, missing, 3 gives -1 and
      // not 8. A partial sum would make the ratio look too high.
      baseline = ns < 0 || baseline < 0 ? -1 : baseline + ns;
    }
    // With only one side measured the row is still printed, with "-" for the other side and for
    // the ratio.
    if (plugin < 0 && baseline < 0) {
      continue;
    }
    char ratio[16] = "-";
    char goal[48] = "";
    // The baseline must be above zero to divide by it. 150 us against 100 us prints 1.50 and meets
    // a goal of 1.5. The goal is tested on the unrounded ratio, so 1.504 also prints as 1.50 but
    // is MISSED.
    if (plugin >= 0 && baseline > 0) {
      std::snprintf(ratio, sizeof ratio, "%.2f", plugin / baseline);
      if (r.goal > 0) {
        std::snprintf(goal, sizeof goal, "<= %.1f: %s", r.goal,
                      plugin / baseline <= r.goal ? "met" : "MISSED");
      }
    }
    std::printf("%-32s %12s %12s %8s  %s\n", r.figure, format_ns(plugin).c_str(),
                format_ns(baseline).c_str(), ratio, goal);
  }
  const double descriptors = reporter.ns("BM_Raw_TaskDescriptors");
  if (descriptors >= 0) {
    std::printf("a task's own descriptors (made, added, removed, closed): %s\n",
                format_ns(descriptors).c_str());
  }
  const double log_ns = reporter.ns("BM_LogDisabled");
  if (log_ns >= 0) {
    // The goal here is an absolute 2 ns, apart from the ratios in the table. Without a result for
    // the cross-library call the factor prints as 0.00, and a counter that was not reported prints
    // as -1.
    std::printf(
        "disabled log statement: %.2f ns (goal <= 2 ns: %s), %.2f times the cross-library call, "
        "formatted %.0f, evaluated %.0f\n",
        log_ns, log_ns <= 2.0 ? "met" : "MISSED",
        reporter.ns("BM_Raw_CrossLibraryCall") > 0 ? log_ns / reporter.ns("BM_Raw_CrossLibraryCall")
                                                   : 0.0,
        reporter.counter("BM_LogDisabled", "formatted"),
        reporter.counter("BM_LogDisabled", "evaluated"));
  }
  // Figures whose benchmark reports both sides itself, as counters, so a single name is enough and
  // no baseline is looked up.
  struct Paired {
    const char* name;
    const char* figure;
    double goal;
  };
  const Paired paired_figures[] = {
      {"BM_PairedCourse/memory", "task course, store in memory", 1.2},
      {"BM_PairedCourse/wal", "task course, store in WAL file", 1.5},
      {"BM_PairedDirect/fresh", "direct command round trip", 1.5},
      // No goal of its own: the same copy started again, which reads and
      // locks the shared ledger for each lookup and write.
      {"BM_PairedDirect/reinitialised", "direct command round trip, a copy started again", 0},
      {"BM_PairedRecovery/10", "recovery of 10 tasks at init", 1.3},
      {"BM_PairedRecovery/100", "recovery of 100 tasks at init", 1.5},
  };
  for (const Paired& p : paired_figures) {
    // The ratio is the median of the runs' own ratios, not the quotient of the two times printed
    // beside it. Plug-in times of 10, 20, 30 against raw 10, 5, 20 have ratios 1, 4 and 1.5, so a
    // median of 1.5, though the median times 20 and 10 would give 2.
    const double ratio = reporter.counter(p.name, "ratio");
    if (ratio > 0) {
      char goal[40] = "no goal";
      // A goal of 0 leaves the text at "no goal"; the line is printed all the same.
      if (p.goal > 0) {
        std::snprintf(goal, sizeof goal, "goal <= %.1f: %s", p.goal,
                      ratio <= p.goal ? "met" : "MISSED");
      }
      std::printf(
          "%s, taken in turns with its raw work: %.1f us against %.1f us, ratio %.2f "
          "(%s); context switches %.1f against %.1f\n",
          p.figure, reporter.counter(p.name, "plugin_us"), reporter.counter(p.name, "raw_us"),
          ratio, goal, reporter.counter(p.name, "plugin_switches"),
          reporter.counter(p.name, "raw_switches"));
    }
  }
  for (const char* store : {"memory", "wal"}) {
    const std::string plugin = std::string("BM_TaskCourse/") + store;
    const std::string raw = std::string("BM_Raw_TaskCourse/") + store;
    const double plugin_cpu = reporter.counter(plugin, "worker_cpu_us");
    const double raw_cpu = reporter.counter(raw, "worker_cpu_us");
    // Both sides are needed, as the line prints their quotient. The agent's counters are not
    // tested and would show -1 if absent.
    if (plugin_cpu > 0 && raw_cpu > 0) {
      std::printf(
          "CPU per course, store in %s: tasks thread %.1f us (raw %.1f us, ratio %.2f), "
          "agent threads %.1f us (raw %.1f us)\n",
          store, plugin_cpu, raw_cpu, plugin_cpu / raw_cpu,
          reporter.counter(plugin, "agent_cpu_us"), reporter.counter(raw, "agent_cpu_us"));
    }
  }
  const std::string memory = "BM_Memory_HeapPerRunningTask";
  const double plugin_bytes = reporter.counter(memory, "plugin_bytes_per_task");
  // Zero bytes is a valid result here, so only a negative value, meaning no result, drops the
  // line.
  if (plugin_bytes >= 0) {
    std::printf(
        "heap per running task: %.0f B of the plug-in, %.0f B in SQLite, %.0f B in the "
        "stand-ins' records (%.0f B in all)\n",
        plugin_bytes, reporter.counter(memory, "sqlite_bytes_per_task"),
        reporter.counter(memory, "standin_record_bytes_per_task"),
        reporter.counter(memory, "all_bytes_per_task"));
  }
  // These counts come from the recorded course and not from the reporter, so they appear whichever
  // benchmarks were chosen, provided the recording succeeded.
  const zchbench::CourseProfile& profile = zchbench::course_profile();
  if (profile.ok) {
    std::printf(
        "one course: %zu store writes, %zu requests, %d worker wake-ups, the worker "
        "blocked %.1f times\n",
        profile.writes.size(), profile.requests.size(), zchbench::kCourseWakeups,
        profile.worker_blocks_per_course);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Initialize removes the flags it knows from argv, so what is left over is unknown and stops the
  // program with status 1 before anything is measured.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  CollectingReporter reporter;
  // Passing the reporter puts it in place of the library's own console output and fills it with
  // the samples that print_summary needs next.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  // A run that could not complete is left out of the figures; only a
  // benchmark with no complete run at all fails the whole.
  for (const std::string& failure : reporter.failures()) {
    std::printf("%s\n", failure.c_str());
  }
  const std::vector<std::string> missing = reporter.never_completed();
  for (const std::string& name : missing) {
    std::printf("%s: no run completed\n", name.c_str());
  }
  // Only missing results decide the exit status; a goal shown as MISSED still ends with 0.
  return missing.empty() ? 0 : 1;
}
