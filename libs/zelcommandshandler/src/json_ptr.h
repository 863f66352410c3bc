// The plug-in's owning pointers: a JSON value releases one reference, a text
// from jansson's dump is freed.
#pragma once

#include <jansson.h>

#include <memory>

#include "zel/ptr_deleter.h"

namespace zch {

using JsonPtr = std::unique_ptr<json_t, zel::PtrDeleter<json_t>>;
using TextPtr = std::unique_ptr<char, zel::PtrDeleter<char>>;

}  // namespace zch
