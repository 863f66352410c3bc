// The table of `make bench-instr`: callgrind's files of each path read back
// and summed by object.
#pragma once

#include <string>

namespace zchbench {

// Reads <dir>/<path>.out-<thread> for every path that has files there and
// prints instructions per iteration by object, and the plug-in-to-raw
// ratios. False when no file could be read.
bool print_instr_table(const std::string& dir);

}  // namespace zchbench
