#include "plugin.h"

#include <dlfcn.h>

#include <cstring>

namespace zelhost {

bool Plugin::load(const std::string& path, std::string& error) {
  unload();
  // RTLD_NOW: a missing symbol shows here, not in the middle of a scenario.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : "dlopen failed";
    return false;
  }
  dlerror();
  void* symbol = dlsym(handle, kGetHandlerApiSymbol);
  const char* why = dlerror();
  if (symbol == nullptr || why != nullptr) {
    error = std::string("no ") + kGetHandlerApiSymbol + " in " + path + ": " +
            (why != nullptr ? why : "null symbol");
    dlclose(handle);
    return false;
  }
  GetHandlerApiFn get_api = nullptr;
  static_assert(sizeof(get_api) == sizeof(symbol), "function and data pointers differ");
  std::memcpy(&get_api, &symbol, sizeof(get_api));
  ZelHandlerAPI* api = get_api();
  if (api == nullptr) {
    error = std::string(kGetHandlerApiSymbol) + " returned null";
    dlclose(handle);
    return false;
  }
  path_ = path;
  handle_ = handle;
  api_ = api;
  return true;
}

bool Plugin::unload() {
  if (handle_ == nullptr) {
    return true;
  }
  api_ = nullptr;
  dlclose(handle_);
  handle_ = nullptr;
  void* still = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (still != nullptr) {
    dlclose(still);
    return false;
  }
  return true;
}

}  // namespace zelhost
