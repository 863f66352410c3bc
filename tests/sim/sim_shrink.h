// The shrinker: a failing life made smaller, dropping starts, then steps,
// one at a time while it still fails the same way.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim_common.h"

namespace zch_sim {

// What kind of problem: the text before its first number, so that a shrunk
// life must fail the same way.
std::string kind_of(const std::string& problem);

// Runs a life; the problems the oracle found.
using RunLife = std::function<std::vector<std::string>(json_t* life)>;

// Stops after kShrinkSeconds with what it has: CI's budget is fixed.
constexpr double kShrinkSeconds = 90;

JsonPtr shrink(json_t* life, const std::string& kind, const RunLife& run_life);

}  // namespace zch_sim
