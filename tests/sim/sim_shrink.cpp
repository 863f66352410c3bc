// The shrinker (see sim_shrink.h).
#include "sim_shrink.h"

#include <algorithm>

namespace zch_sim {

// Shrinks a failing life greedily: each candidate is a deep copy with one element removed, and it
// replaces the best so far only if a rerun gives a problem of the same kind. A kind skips the text
// through the first ": " and ends before the first digit or after 40 characters, so "start 3: ran
// 2 times" gives "ran ".
std::string kind_of(const std::string& problem) {
  const auto colon = problem.find(": ");
  std::string rest = colon == std::string::npos ? problem : problem.substr(colon + 2);
  const auto digit = rest.find_first_of("0123456789");
  return rest.substr(0, std::min<std::size_t>(digit, 40));
}

JsonPtr shrink(json_t* life, const std::string& kind, const RunLife& run_life) {
  JsonPtr best = make(json_deep_copy(life));
  const int tries = 3;
  const auto until = Clock::now() + std::chrono::duration<double>(kShrinkSeconds);
  // One matching run in three is enough; past the deadline no run starts, so an untried candidate
  // is rejected.
  auto fails_like = [&](json_t* candidate) {
    for (int i = 0; i < tries && Clock::now() < until; ++i) {
      for (const std::string& p : run_life(candidate)) {
        if (kind_of(p) == kind) return true;
      }
    }
    return false;
  };
  bool progress = true;
  while (progress && Clock::now() < until) {
    progress = false;
    json_t* starts = json_object_get(best.get(), "starts");
    // The last start is never dropped here.
    for (std::size_t i = 0; json_array_size(starts) > 1 && i + 1 < json_array_size(starts); ++i) {
      JsonPtr candidate = make(json_deep_copy(best.get()));
      json_array_remove(json_object_get(candidate.get(), "starts"), i);
      if (fails_like(candidate.get())) {
        best = std::move(candidate);
        // The old pointer belonged to the life just replaced.
        starts = json_object_get(best.get(), "starts");
        progress = true;
        // The next element has moved into this index; at 0 the unsigned wrap is undone by ++i.
        --i;
      }
    }
    for (std::size_t s = 0; s < json_array_size(starts); ++s) {
      for (const char* list : {"steps", "pre"}) {
        for (std::size_t i = 0;; ++i) {
          json_t* steps = json_object_get(json_array_get(starts, s), list);
          // A start without this list counts as size 0.
          if (i >= json_array_size(steps)) break;
          JsonPtr candidate = make(json_deep_copy(best.get()));
          json_array_remove(
              json_object_get(json_array_get(json_object_get(candidate.get(), "starts"), s), list),
              i);
          if (fails_like(candidate.get())) {
            best = std::move(candidate);
            starts = json_object_get(best.get(), "starts");
            progress = true;
            --i;
          }
        }
      }
    }
  }
  return best;
}

}  // namespace zch_sim
