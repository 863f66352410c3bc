#include "plugin.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef ZELHOST_DEFAULT_PLUGIN
#define ZELHOST_DEFAULT_PLUGIN "libzelcommandshandler.so"
#endif
#ifndef ZELHOST_INSTALL_LIBDIR
#define ZELHOST_INSTALL_LIBDIR "lib"
#endif
#ifndef ZELHOST_PLUGIN_DIR
#define ZELHOST_PLUGIN_DIR ZELHOST_INSTALL_LIBDIR
#endif

namespace zelhost {
namespace {}  // namespace

std::vector<std::string> default_plugin_places() {
  std::vector<std::string> places;
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.find_last_of('/') + 1);
    const std::string plugin_dir = ZELHOST_PLUGIN_DIR;
    places.push_back((plugin_dir[0] == '/' ? plugin_dir : dir + "../" + plugin_dir) +
                     "/libzelcommandshandler.so");
    // Where releases up to 0.3 installed it.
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

std::string plugin_version(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::string("cannot read it: ") + std::strerror(errno);
  }
  std::string bytes;
  char buffer[65536];
  // Bounded: a device node or a huge file given by mistake ends the read.
  constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
  for (ssize_t n = 0; bytes.size() < kMaxBytes && (n = read(fd, buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  // The library carries "zelcommandshandler <version>" and "zelcommandshandler
  // commit <commit>" as strings of their own.
  constexpr char kName[] = "zelcommandshandler ";
  constexpr char kCommit[] = "zelcommandshandler commit ";
  std::string version;
  std::string commit;
  for (std::size_t at = bytes.find(kName); at != std::string::npos;
       at = bytes.find(kName, at + 1)) {
    if (at > 0 && bytes[at - 1] != '\0') {
      continue;
    }
    const std::string text = bytes.c_str() + at;  // up to its NUL
    if (text.compare(0, sizeof kCommit - 1, kCommit) == 0) {
      commit = text.substr(sizeof kCommit - 1);
    } else if (text.size() > sizeof kName - 1 &&
               std::isdigit(static_cast<unsigned char>(text[sizeof kName - 1])) != 0) {
      version = text.substr(sizeof kName - 1);
    }
  }
  if (version.empty()) {
    return "no version found in it";
  }
  return "zelcommandshandler " + version + (commit.empty() ? "" : " (commit " + commit + ")");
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

Plugin::~Plugin() {
  unload();
  // A copy still mapped stays mapped without its file.
  for (const std::string& copied : copies_) {
    unlink(copied.c_str());
  }
  if (!copy_dir_.empty()) {
    rmdir(copy_dir_.c_str());
  }
}

// A file of its own (another inode) is what makes dlopen map a new object.
bool Plugin::copy(const std::string& path, std::string& copied, std::string& error) {
  if (copy_dir_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelhost-plugin-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      error = "cannot make a folder for a fresh copy of " + path + ": " + std::strerror(errno);
      return false;
    }
    copy_dir_ = pattern;
  }
  // One copy on disk at a time: an earlier load that kept itself loaded
  // stays mapped without its file, and a run with many restarts fills no disk.
  for (const std::string& earlier : copies_) {
    unlink(earlier.c_str());
  }
  copies_.clear();
  copied = copy_dir_ + "/load-" + std::to_string(++loads_) + ".so";
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out =
      in < 0 ? -1 : open(copied.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  bool ok = in >= 0 && out >= 0;
  char buffer[65536];
  while (ok) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = write(out, buffer, static_cast<std::size_t>(n)) == n;
  }
  const int saved = errno;
  if (out >= 0 && close(out) != 0) {
    ok = false;
  }
  if (in >= 0) {
    close(in);
  }
  if (out >= 0) {
    copies_.push_back(copied);
  }
  if (!ok) {
    error = "cannot copy " + path + " to " + copied + ": " + std::strerror(saved);
  }
  return ok;
}

bool Plugin::load(const std::string& path, std::string& error, bool fresh) {
  unload();
  std::string file = path;
  if (fresh && !copy(path, file, error)) {
    return false;
  }
  // RTLD_NOW: a missing symbol shows here, not in the middle of a scenario.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = explain(path, why != nullptr ? why : "dlopen failed");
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
  path_ = file;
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
