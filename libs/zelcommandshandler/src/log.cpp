// The start of the plug-in's log lines, the same bytes the whole-line
// format wrote: the header template, then "[file:line][function()]: ".
#include "log.h"

namespace zch {

std::string line_start(const char* file, int line, const char* function) {
  const char* const base = base_name(file);
  const std::string number = std::to_string(line);
  std::string text;
  text.reserve(sizeof kLogHeader + std::strlen(base) + number.size() + std::strlen(function) + 8);
  text.append(kLogHeader).append(base).append(1, ':').append(number).append("][");
  text.append(function).append("()]: ");
  return text;
}

}  // namespace zch
