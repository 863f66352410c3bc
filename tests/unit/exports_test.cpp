// Guards what the shared library shows the host: it loads with dlopen, hands
// out its object through get_handler_api, and exports exactly three symbols.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "child_process.h"
#include "commands/standin.h"
#include "zel_handler_api.h"
#include "zelutils/standin.h"

namespace {

struct Library {
  explicit Library(const char* path) : handle(open(path)) {}
  static void* open(const char* path) {
    // The host's own libraries are loaded before the plug-in, as on the device.
    zel::log::set_threshold(0);
    zel::commands::testing::reset();
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
  }
  ~Library() {
    if (handle != nullptr) {
      dlclose(handle);
    }
  }
  void* handle;
};

// The dynamic symbols the library defines, as nm reads them.
std::set<std::string> defined_dynamic_symbols(const std::string& path) {
  std::set<std::string> names;
  zel_test::Child nm = zel_test::spawn_child({"nm", "-D", "--defined-only", "--format=posix", path},
                                             {}, "/dev/null");
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while (nm.out != -1 && (got = read(nm.out, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  zel_test::close_fd(nm.out);
  zel_test::close_fd(nm.err);
  if (nm.pid > 0) {
    int status = 0;
    waitpid(nm.pid, &status, 0);
  }
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    names.insert(line.substr(0, line.find(' ')));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return names;
}

TEST(Exports, Library_HandsOutItsObjectThroughGetHandlerApi) {
  Library lib(ZCH_PLUGIN_PATH);
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto get = reinterpret_cast<GetHandlerApiFn>(dlsym(lib.handle, kGetHandlerApiSymbol));
  ASSERT_NE(get, nullptr);
  ZelHandlerAPI* api = get();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api, get()) << "always the same object";
  EXPECT_EQ(static_cast<void*>(api), dlsym(lib.handle, "g_handler_api"));
  auto* cloud = static_cast<void**>(dlsym(lib.handle, "g_zelcloud_api"));
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(*cloud, nullptr) << "no agent before init";
  // Before init the object answers without an agent and without crashing.
  std::vector<std::string> out;
  api->subscribe_for_cmds(out);
  EXPECT_TRUE(out.empty());
  api->uninit();
}

TEST(Exports, Library_ExportsOnlyWhatTheHostLooksUp) {
  const auto symbols = defined_dynamic_symbols(ZCH_PLUGIN_PATH);
  EXPECT_THAT(symbols, ::testing::UnorderedElementsAre("get_handler_api", "g_handler_api",
                                                       "g_zelcloud_api"));
  Library lib(ZCH_PLUGIN_PATH);
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  EXPECT_EQ(dlsym(lib.handle,
                  "_Z16set_command_doneP11ZelCloudAPIN3zel17basic_string_viewIcEES3_PFvPNS2_"
                  "5zelnc8ResponseEPvES7_"),
            nullptr);
}

}  // namespace
