// The one way the tests start a child process: posix_spawnp with stdin from
// a file or a pipe, stdout and stderr into pipes, and environment entries
// added to this process's own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace zel_test {

// The parent's ends: in is -1 when stdin came from a file. The caller closes
// them and reaps pid. pid is -1 when the child did not start; error says why.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  std::string error;
};

inline void close_fd(int& fd) {
  if (fd != -1) {
    ::close(fd);
    fd = -1;
  }
}

// argv[0] is looked up in PATH when it has no '/'. env entries replace the
// variables of the same name. An empty stdin_file gives a pipe.
inline Child spawn_child(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& stdin_file = "") {
  Child child;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if ((stdin_file.empty() && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    child.error = std::string("pipe: ") + std::strerror(errno);
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) {
      close_fd(*fd);
    }
    return child;
  }

  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string text = *e;
    if (env.count(text.substr(0, text.find('='))) == 0) {
      env_texts.push_back(text);
    }
  }
  for (const auto& entry : env) {
    env_texts.push_back(entry.first + "=" + entry.second);
  }
  std::vector<std::string> argv_texts = argv;
  std::vector<char*> argv_ptrs;
  std::vector<char*> env_ptrs;
  for (auto& text : argv_texts) {
    argv_ptrs.push_back(&text[0]);
  }
  argv_ptrs.push_back(nullptr);
  for (auto& text : env_texts) {
    env_ptrs.push_back(&text[0]);
  }
  env_ptrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_file.empty()) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_file.c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const int rc = argv_ptrs[0] == nullptr ? EINVAL
                                         : posix_spawnp(&child.pid, argv_ptrs[0], &actions, nullptr,
                                                        argv_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  if (rc != 0) {
    child.error = std::string("posix_spawn: ") + std::strerror(rc);
    child.pid = -1;
  }
  return child;
}

#ifdef ZELHOST_BIN
// zelhost with args. Under an emulator (the armhf build) env is the guest's,
// given with -E, so that a preload reaches zelhost and not the emulator.
inline Child spawn_zelhost(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {},
                           const std::string& stdin_file = "") {
  const std::string emulator = ZELHOST_EMULATOR;
  std::vector<std::string> argv;
  if (emulator.empty()) {
    argv.push_back(ZELHOST_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn_child(argv, env, stdin_file);
  }
  argv.push_back(emulator);
  for (const auto& entry : env) {
    argv.push_back("-E");
    argv.push_back(entry.first + "=" + entry.second);
  }
  argv.push_back(ZELHOST_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn_child(argv, {}, stdin_file);
}
#endif

}  // namespace zel_test
