/*
 * Finds the plug-in library, loads it and keeps the handler API that its entry point returns. The
 * default path is the first readable one of a short list of places, and the same list is walked
 * again to explain a failed load of the default. Loading unloads whatever was held before and
 * fills the members only once the entry point has returned an API, so a failed load leaves the
 * object empty.
 */
#include "plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#ifndef ZELHOST_DEFAULT_PLUGIN
#define ZELHOST_DEFAULT_PLUGIN "libzelcommandshandler.so"
#endif
#ifndef ZELHOST_INSTALL_LIBDIR
#define ZELHOST_INSTALL_LIBDIR "lib"
#endif

namespace zelhost {
namespace {}  // namespace

std::vector<std::string> default_plugin_places() {
  std::vector<std::string> places;
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<std::size_t>(n));
    // Keeps the slash: "/opt/x/bin/zelhost" becomes "/opt/x/bin/", to which "../lib/" and the file
    // name are added.
    dir.erase(dir.find_last_of('/') + 1);
    places.push_back(dir + "../" ZELHOST_INSTALL_LIBDIR "/libzelcommandshandler.so");
  }
  places.emplace_back(ZELHOST_DEFAULT_PLUGIN);
  return places;
}

std::string default_plugin() {
  const std::vector<std::string> places = default_plugin_places();
  for (const std::string& place : places) {
    char resolved[PATH_MAX];
    if (realpath(place.c_str(), resolved) != nullptr && access(resolved, R_OK) == 0) {
      // The last place is returned as written, not resolved, because explain compares the path
      // with places.back() to recognise the default.
      return place == places.back() ? place : std::string(resolved);
    }
  }
  return places.back();
}

namespace {

// When the default itself failed, name every place it came from, so that an
// installed zelhost without a plug-in says where it looked and what to do.
std::string explain(const std::string& path, const std::string& why) {
  const std::vector<std::string> places = default_plugin_places();
  if (places.back() != path) {
    return why;
  }
  std::string text = "no plug-in found; tried";
  for (const std::string& place : places) {
    std::string result = why;
    if (place != path) {
      result = access(place.c_str(), R_OK) == 0 ? "readable" : std::strerror(errno);
    }
    text += " " + place + " (" + result + ");";
  }
  return text + " give its path with --plugin";
}

}  // namespace

bool Plugin::load(const std::string& path, std::string& error) {
  unload();
  // RTLD_NOW: a missing symbol shows here, not in the middle of a scenario.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = explain(path, why != nullptr ? why : "dlopen failed");
    return false;
  }
  // Clears any older error, so that a message after dlsym can only be dlsym's own.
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
  // Copies the bits because ISO C++ does not guarantee a cast from void* to a function pointer.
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
  // RTLD_NOLOAD loads nothing and succeeds only if the library is still mapped. It then adds a
  // reference, which the dlclose gives back.
  void* still = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (still != nullptr) {
    dlclose(still);
    return false;
  }
  return true;
}

}  // namespace zelhost
