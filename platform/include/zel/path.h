// Builds settings keys from pieces: add_piece(true, "/tasks") then
// add_piece(true, "reset_wifi") reads "/tasks/reset_wifi".
#pragma once

#include <string>

namespace zel {

class path {
 public:
  path() = default;
  // With separate true the piece becomes a level of its own, joined by exactly
  // one '/'; with false it is appended to the last level as it is.
  path& add_piece(bool separate, const std::string& piece);
  std::string to_string() const;
  bool empty() const noexcept { return text_.empty(); }

 private:
  std::string text_;
};

}  // namespace zel
