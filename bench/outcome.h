// How a benchmark's run that cannot complete says so. Google Benchmark 1.7
// aborts (or crashes) computing a benchmark's statistics when one of its
// repetitions errored, stopped early or set other counters than the first.
// So no benchmark calls SkipWithError: a failed run records why, runs out its
// remaining iterations as no-ops, and sets the same counters as a good run;
// its "failed" counter names the reason, and the summary leaves it out.
#pragma once

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace zchbench {

// Every reason given so far, in order: a failed run's "failed" counter is
// its place here, from 1.
inline std::vector<std::string>& failure_reasons() {
  static std::vector<std::string> reasons;
  return reasons;
}

class Outcome {
 public:
  // counters: each one the benchmark sets when it completes.
  explicit Outcome(benchmark::State& state, std::initializer_list<const char*> counters = {})
      : state_(state), counters_(counters) {}
  ~Outcome() {
    for (const char* name : counters_) {
      if (state_.counters.count(name) == 0) {
        state_.counters[name] = 0;
      }
    }
    state_.counters["failed"] = static_cast<double>(reason_);
  }
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;

  // Records why; only the first reason counts. The loop's body then does
  // nothing: `if (outcome.failed()) continue;` at its top.
  void fail(const std::string& why) {
    if (reason_ == 0) {
      failure_reasons().push_back(why);
      reason_ = failure_reasons().size();
    }
  }
  bool failed() const { return reason_ != 0; }

  // Before the loop: records why and runs the loop out.
  void fail_before_loop(const std::string& why) {
    fail(why);
    for (auto _ : state_) {
    }
  }

 private:
  benchmark::State& state_;
  std::vector<const char*> counters_;
  std::size_t reason_ = 0;
};

}  // namespace zchbench
