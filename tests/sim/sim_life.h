// The life generator: from one seed, one life of the device (which
// misbehaviours are on, swarm style, and the steps of each start), the same
// on every platform and library.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sim_common.h"

namespace zch_sim {

// The misbehaviours a life may switch on.
extern const std::vector<std::string> kKnobs;
// And those of the second vocabulary, drawn apart (a seed keeps its life).
extern const std::vector<std::string> kMoreKnobs;

// Knobs no life switches on (--without), for a campaign that leaves one out.
std::set<std::string>& knobs_off();

// Knobs that find a fault the plug-in still has (docs/TESTING.md names
// each): drawn only when asked for (--with), so that CI judges the change.
extern const std::vector<std::string> kAskedKnobs;
std::set<std::string>& knobs_asked();

JsonPtr make_life(std::uint64_t seed);

}  // namespace zch_sim
