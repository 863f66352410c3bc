// Non-owning view of a text: a pointer and a length. The platform's own type,
// so that its interfaces do not depend on the C++ library's version.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace zel {

template <typename CharT>
class basic_string_view {
 public:
  constexpr basic_string_view() noexcept = default;
  constexpr basic_string_view(const CharT* data, std::size_t size) noexcept
      : data_(data), size_(size) {}
  // A null pointer is an empty view, not a crash.
  basic_string_view(const CharT* text) noexcept  // NOLINT(google-explicit-constructor)
      : data_(text), size_(text != nullptr ? std::char_traits<CharT>::length(text) : 0) {}
  basic_string_view(const std::basic_string<CharT>& text) noexcept  // NOLINT
      : data_(text.data()), size_(text.size()) {}

  constexpr const CharT* data() const noexcept { return data_; }
  constexpr std::size_t size() const noexcept { return size_; }
  constexpr std::size_t length() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr const CharT* begin() const noexcept { return data_; }
  constexpr const CharT* end() const noexcept { return data_ + size_; }

  std::basic_string<CharT> to_string() const {
    return size_ == 0 ? std::basic_string<CharT>() : std::basic_string<CharT>(data_, size_);
  }

  friend bool operator==(basic_string_view a, basic_string_view b) noexcept {
    return a.size_ == b.size_ &&
           (a.size_ == 0 || std::char_traits<CharT>::compare(a.data_, b.data_, a.size_) == 0);
  }
  friend bool operator!=(basic_string_view a, basic_string_view b) noexcept { return !(a == b); }

 private:
  const CharT* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zel
