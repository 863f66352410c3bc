// Non-owning view of a text: a length, then a pointer, the order the C++
// library's own string_view has on the device's toolchains. The platform's own
// type, so that its interfaces do not depend on the C++ library's version.
// Passed by value across the boundary (on_complete): the member order is ABI.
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
      : size_(size), data_(data) {}
  // A null pointer is an empty view, not a crash.
  basic_string_view(const CharT* text) noexcept  // NOLINT(google-explicit-constructor)
      : size_(text != nullptr ? std::char_traits<CharT>::length(text) : 0), data_(text) {}
  basic_string_view(const std::basic_string<CharT>& text) noexcept  // NOLINT
      : size_(text.size()), data_(text.data()) {}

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
  template <typename>
  friend struct basic_string_view_layout;

  std::size_t size_ = 0;
  const CharT* data_ = nullptr;
};

// The offsets the static_asserts below pin; a friend, as the members are private.
template <typename CharT>
struct basic_string_view_layout {
  static constexpr std::size_t size_offset = offsetof(basic_string_view<CharT>, size_);
  static constexpr std::size_t data_offset = offsetof(basic_string_view<CharT>, data_);
};

// x86-64: 16 bytes, length at 0, pointer at 8; armhf: 8 bytes, 0 and 4.
static_assert(sizeof(basic_string_view<char>) == sizeof(std::size_t) + sizeof(const char*),
              "basic_string_view is a length and a pointer, nothing more");
static_assert(basic_string_view_layout<char>::size_offset == 0, "the length comes first");
static_assert(basic_string_view_layout<char>::data_offset == sizeof(std::size_t),
              "the pointer follows the length");

}  // namespace zel
