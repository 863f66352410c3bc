// The plug-in as the device's agent sees it: a shared library with one entry
// point, loaded with dlopen and found with dlsym.
#pragma once

#include <string>
#include <vector>

#include "zel_handler_api.h"

namespace zelhost {

// The places the default --plugin comes from, in order: the library directory
// beside zelhost's own, then the plug-in built alongside zelhost.
std::vector<std::string> default_plugin_places();
// The first of them that can be read, else the last.
std::string default_plugin();

// What the plug-in file says of itself, without loading it: "zelcommandshandler
// 0.3.0 (commit ...)", or why it cannot be told.
std::string plugin_version(const std::string& path);

class Plugin {
 public:
  Plugin() = default;
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // dlopen and get_handler_api; false with error set on failure. fresh: load
  // a copy of the file made for this load, so that dlopen cannot hand back an
  // earlier load that kept itself loaded: a new object with new globals, as a
  // device's restart gives.
  bool load(const std::string& path, std::string& error, bool fresh = false);
  // The file the last load opened: path, or its copy.
  const std::string& file() const { return path_; }
  // dlclose. False when the library is still mapped afterwards (a library
  // with unique symbols cannot be unloaded; its globals then survive).
  bool unload();
  ZelHandlerAPI* api() const { return api_; }
  bool loaded() const { return handle_ != nullptr; }

 private:
  bool copy(const std::string& path, std::string& copied, std::string& error);

  std::string path_;
  std::string copy_dir_;             // made at the first fresh load
  std::vector<std::string> copies_;  // removed with the object
  int loads_ = 0;                    // fresh loads made, for the copies' names
  void* handle_ = nullptr;
  ZelHandlerAPI* api_ = nullptr;
};

}  // namespace zelhost
