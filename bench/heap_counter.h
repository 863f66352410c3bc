// Counting of heap bytes: the bench binary puts its own malloc family in
// front of the C library's, so that operator new, jansson, SQLite and every
// other user are seen. Counting is off unless a measurement turns it on; in
// between, the difference of live_bytes() is exactly what was allocated
// minus what was released meanwhile, by every thread.
#pragma once

#include <cstdint>

namespace zchbench {
namespace heap {

// False in a build whose sanitizer owns malloc: nothing is counted then.
bool available() noexcept;
void set_counting(bool on) noexcept;
// Usable bytes allocated minus released while counting was on.
std::int64_t live_bytes() noexcept;
std::int64_t live_blocks() noexcept;

}  // namespace heap
}  // namespace zchbench
