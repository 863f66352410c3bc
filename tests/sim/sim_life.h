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
// The later vocabulary, drawn apart; those of kExtraKnobsOff only on --with.
extern const std::vector<std::string> kExtraKnobs;
extern const std::set<std::string> kExtraKnobsOff;
// And the vocabulary after it, drawn apart from both.
extern const std::vector<std::string> kMoreKnobs;
// The outside findings' fault classes, drawn apart from all three.
extern const std::vector<std::string> kFindingsKnobs;
// And the host's misuse and edges, drawn apart from all the others.
extern const std::vector<std::string> kHostKnobs;

// Knobs no life switches on (--without), for a campaign that leaves one out.
std::set<std::string>& knobs_off();
// Knobs of kExtraKnobsOff switched on for a run (--with).
std::set<std::string>& knobs_on();

JsonPtr make_life(std::uint64_t seed);

}  // namespace zch_sim
