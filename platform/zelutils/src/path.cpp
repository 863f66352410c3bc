// Settings keys from pieces. A piece can never add or climb levels: leading
// and trailing '/' of a level piece are dropped, and every '/' left inside a
// piece is written as "%2F". The replacement is idempotent on purpose: a name
// read back from the store (enumSubkeys) and joined again addresses the same
// key. It is not reversible ("a/b" and "a%2Fb" share a key). An empty level
// piece is written as "%00" so that it can never address its parent level.
// "." and ".." are plain names: keys have no path semantics.
#include "zel/path.h"

#include <string>

namespace zel {
namespace {

constexpr char kSlash[] = "%2F";
constexpr char kEmptyLevel[] = "%00";

void append_escaped(std::string& out, const std::string& piece, std::size_t begin,
                    std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (piece[i] == '/') {
      out += kSlash;
    } else {
      out += piece[i];
    }
  }
}

}  // namespace

path& path::add_piece(bool separate, const std::string& piece) {
  if (!separate) {
    append_escaped(text_, piece, 0, piece.size());
    return *this;
  }
  std::size_t begin = 0;
  std::size_t end = piece.size();
  while (begin < end && piece[begin] == '/') {
    ++begin;
  }
  while (end > begin && piece[end - 1] == '/') {
    --end;
  }
  text_ += '/';
  if (begin == end) {
    text_ += kEmptyLevel;
  } else {
    append_escaped(text_, piece, begin, end);
  }
  return *this;
}

std::string path::to_string() const { return text_; }

}  // namespace zel
