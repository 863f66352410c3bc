// Compiled, not run, by check.cmake: with ZCH_PROBE_GOOD every LOG fits its
// arguments and the file must compile; without it one placeholder asks an
// integer of a text, and the build must fail.
#include <string>

#include "log.h"

void probe(const std::string& name, int state) {
  LOG(3, "Advancing task ({}) to state {:d}", name, state);
  LOG(0, "no arguments at all");
#ifndef ZCH_PROBE_GOOD
  LOG(3, "Advancing task ({}) to state {:d}", state, name);
#endif
}
