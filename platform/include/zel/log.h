// Logging of the utility library. Callers ask can_log first and format only
// when it says yes; print takes the finished line, header template included.
#pragma once

#include <string>

namespace zel {
namespace log {

bool can_log(int module, int level) noexcept;
void print(int module, int level, std::string&& text) noexcept;

}  // namespace log
}  // namespace zel
