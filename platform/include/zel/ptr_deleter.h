// Deleters for the C resources the platform hands out: JSON values release one
// reference, texts from json_dumps and friends are freed.
#pragma once

#include <jansson.h>

#include <cstdlib>

namespace zel {

template <typename T>
struct PtrDeleter {
  void operator()(T* p) const noexcept { delete p; }
};

template <>
struct PtrDeleter<json_t> {
  void operator()(json_t* p) const noexcept { json_decref(p); }
};

template <>
struct PtrDeleter<char> {
  void operator()(char* p) const noexcept { std::free(p); }
};

}  // namespace zel
