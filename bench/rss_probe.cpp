// What loading the plug-in costs a host in resident memory: VmRSS before and
// after dlopen and after init (the tasks thread started, nothing stored), the
// plug-in's own mappings, and the libraries that came in with it. The host's
// own libraries (utility library, agent, jansson) are loaded beforehand, as
// on the device.
#include <dlfcn.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "zel/set_mgmt.h"
#include "zel_handler_api.h"
#include "zelagent/agent.h"
#include "zelutils/standin.h"

namespace {

long vm_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

std::set<std::string> mapped_files() {
  std::set<std::string> files;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    const auto slash = line.find('/');
    if (slash != std::string::npos) {
      files.insert(line.substr(slash));
    }
  }
  return files;
}

// Resident kB of the mappings of files whose path ends with name.
long mapping_rss_kb(const std::string& name) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  long total = 0;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    const bool header = space != std::string::npos && space > 0 && line[space - 1] != ':';
    if (header) {
      inside = line.size() >= name.size() &&
               line.compare(line.size() - name.size(), name.size(), name) == 0;
    } else if (inside && line.compare(0, 4, "Rss:") == 0) {
      total += std::stol(line.substr(4));
    }
  }
  return total;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : ZCH_PLUGIN_PATH;
  zel::log::set_threshold(0);
  // The host has its store open before it loads any plug-in.
  std::vector<std::string> names;
  zel::setMgmt::enumSubkeys("/tasks", names);
  zel::sim::Agent agent("dev", "ra", "rb", "rc");

  const std::set<std::string> files_before = mapped_files();
  const long rss_before = vm_rss_kb();
  const std::size_t heap_before = heap_in_use();
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
    return 1;
  }
  const long rss_loaded = vm_rss_kb();
  auto get = reinterpret_cast<GetHandlerApiFn>(dlsym(library, kGetHandlerApiSymbol));
  if (get == nullptr) {
    std::fprintf(stderr, "no %s in %s\n", kGetHandlerApiSymbol, path);
    return 1;
  }
  ZelHandlerAPI* api = get();
  std::vector<std::string> cmds;
  if (!api->init(&agent, cmds)) {
    std::fprintf(stderr, "init failed\n");
    return 1;
  }
  const long rss_init = vm_rss_kb();
  const std::size_t heap_init = heap_in_use();
  const std::string base = std::string(path).substr(std::string(path).rfind('/') + 1);
  const long own = mapping_rss_kb(base);

  std::printf("plugin: %s\n", path);
  std::printf("rss_before_kb: %ld\n", rss_before);
  std::printf("rss_added_by_dlopen_kb: %ld\n", rss_loaded - rss_before);
  std::printf("rss_added_by_init_kb: %ld\n", rss_init - rss_loaded);
  std::printf("rss_added_in_all_kb: %ld\n", rss_init - rss_before);
  std::printf("plugin_mappings_rss_kb: %ld\n", own);
  std::printf("heap_added_bytes: %ld\n",
              static_cast<long>(heap_init) - static_cast<long>(heap_before));
  for (const std::string& file : mapped_files()) {
    if (files_before.count(file) == 0) {
      std::printf("newly_mapped: %s (%ld kB resident)\n", file.c_str(),
                  mapping_rss_kb(file.substr(file.rfind('/') + 1)));
    }
  }

  api->uninit();
  agent.drop_pending();
  agent.clear_registrations();
  dlclose(library);
  return 0;
}
