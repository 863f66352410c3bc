// zelhost: loads the plug-in as the device's cloud agent does and plays the
// cloud from a scenario, so that a field problem can be replayed on a PC.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "CLI/CLI.hpp"
#include "host.h"
#include "plugin.h"

#ifndef ZELHOST_VERSION
// A string literal is needed here, because the --version text joins it to its neighbours by
// literal concatenation. A number or a variable would not compile there.
#define ZELHOST_VERSION "unknown"
#endif

namespace {

// Printed as it stands after the option list in --help. The raw string ends at the first closing
// parenthesis directly followed by a double quote, so the text must not hold that pair before its
// real end.
constexpr const char kFooter[] =
    R"(Scenario: one JSON object per line; blank lines and lines starting with # are skipped.
  {"app_fields": {"event_params": {"command": "reboot", "command_id": "c1",
                                   "command_params": {...}}}}
                           a command event, delivered on the agent's event thread
                           when a registration takes its command
  {"expire": {"command": "reboot", "command_id": "c2"}}
                           hands the command object to handle_cmd
  {"sleep_ms": N}          sleeps N ms of real time (not scaled)
  {"wait_idle": true}      waits until no answer is pending, no task is in the
                           store below /tasks and no command runner runs
  {"wait_request": {"service": S, "method": M}}
                           waits for a request to S/M (either may be left out)
                           made after the last wait_idle and after the request
                           the last wait_request matched
  {"restart": true}        uninit, dlclose, then a fresh load (a copy of the plug-in's
                           file, so new globals even when the old load kept itself
                           loaded) and init on the same store, as a device restarts
  {"reload": true}         uninit, dlclose, dlopen of the same file and init: a load
                           that kept itself loaded comes back with its globals
  {"cloud": RULE}          adds a cloud rule, as --cloud does
  {"time_scale": X}        as --time-scale, from this line on
  {"log_level": N}         as --log-level, from this line on
At the end of the scenario zelhost waits as wait_idle does, then uninit and dlclose.
A scenario file is checked whole before its first line runs: if any line is bad,
every bad line is named and nothing runs. Lines from a pipe or a terminal are
checked and run one at a time.

Cloud rules: {"service": S, "method": M, "status": N, "text": T, "latency_ms": L,
              "refuse": "create"|"send", "drop": true, "count": C}, every member optional.
  A request to S/M ("" or absent: any) is answered with status N (default 0) and
  text T (default "ok") after L ms (default 0), for the next C requests (default
  -1: all). Later rules come first. "refuse": "send" makes send fail; "refuse":
  "create" makes the next create_request yield nothing (a request has no service
  or method yet when it is created, so such a rule takes any creation). "drop":
  true takes the request and never answers it (an unload still does).

Output: stdout has one line per request that reaches the cloud,
  {"service": S, "method": M, "body": {...}}, and one per answer,
  {"answer": {"service": S, "method": M, "status": N, "text": T}}.
  stderr has the plug-in's log lines and zelhost's own notes ("zelhost: ...").

Summary (--summary): a row per delivery of a command (and per task found in
  the store) with its kind, its outcome (the task's own result when its
  summary report says other than "ok"), its attempts per state (a retry is
  an attempt after the first) and how long it took (device time: real time,
  with back-off delays, cloud latencies and answer deadlines at their full
  length, to the command's end), then the totals and a
  last line naming the commands that need attention. Notes' [real X s] is
  real time since the start; each back-off is noted at every log level.

Exit status:
  0    done and idle (with --fail-on-attention: and the summary names nothing)
  1    the plug-in would not load or init, the store would not open, a wait
       timed out, or the trace, --summary-json or --junit file cannot be written
  2    a bad scenario line (its number is named), a bad rule, a bad commands
       file, or a bad option or option value
  3    --fail-on-attention and the summary's attention line names something
  129, 130, 143
       stopped by SIGHUP, SIGINT or SIGTERM, which end the run as the end of a
       scenario does (uninit, summary, trace, store closed) without the final
       wait; a second signal ends it at once
  The store is closed cleanly in every case but the last; task records are
  never removed by zelhost.)";

// The plug-in in the library directory next to zelhost's own (an installed
// zelhost, or the build tree, whose layout is the same); else the one built
// alongside, wherever the build tree has moved it.
// CLI11's own range checks print the type's whole range (a double's has 309
// digits); these say the bound a reader needs.
CLI::Validator above_zero() {
  // A CLI11 validator returns an empty string to accept the value and a message to refuse it. The
  // text itself is left unchanged.
  return CLI::Validator(
      [](std::string& text) {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // The end pointer refuses text with no number at all and text with something after it,
        // such as 20x. The isfinite test is needed because strtod reads "inf" and "nan", and a NaN
        // would pass the value <= 0 comparison.
        if (end == text.c_str() || *end != '\0' || !std::isfinite(value) || value <= 0) {
          return "takes a number above 0 (20: back-off delays and latencies run 20 times "
                 "faster), not " +
                 text;
        }
        return std::string();
      },
      "X>0");
}

CLI::Validator whole_ms() {
  return CLI::Validator(
      [](std::string& text) {
        char* end = nullptr;
        // strtoll sets errno to ERANGE on overflow but never clears it, so a value left by an
        // earlier call would refuse a good number.
        errno = 0;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        // 1.5 stops at the dot and is refused, as are 0 and -5. 2147483648 fits a long long but is
        // one above INT_MAX, so it is refused too.
        if (end == text.c_str() || *end != '\0' || errno != 0 || value < 1 || value > INT_MAX) {
          return "takes whole milliseconds from 1 to " + std::to_string(INT_MAX) + ", not " + text;
        }
        return std::string();
      },
      "MS>=1");
}

// Parses the options, then runs the host on the calling thread while a watcher thread takes the
// signals. The four signals must already be blocked when this is called, as main does, because
// sigwait needs them blocked. Returns the process's exit status.
int run(int argc, char** argv) {
  zelhost::Options opt;
  // Set before the options are registered, since capture_default_str records for the help text the
  // value the member has at that moment.
  opt.plugin = zelhost::default_plugin();

  CLI::App app{"zelhost: runs the command-handler plug-in against a scripted cloud."};
  app.footer(kFooter);
  // The plug-in it would load, read from the file: --plugin when given.
  std::string would_load = opt.plugin;
  // The version callback runs while parse is still working through the arguments, so it cannot
  // count on opt.plugin being filled in. This loop therefore reads the arguments itself. When the
  // option is repeated, a later match replaces an earlier one.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--plugin") {
      // The loop's bound keeps i + 1 below argc, so the value read here is a real argument.
      would_load = argv[i + 1];
    } else if (std::string(argv[i]).rfind("--plugin=", 0) == 0) {
      // sizeof counts the literal's closing NUL, hence the - 1: 10 - 1 skips the 9 characters of
      // the prefix, and --plugin=/a.so gives /a.so.
      would_load = argv[i] + sizeof("--plugin=") - 1;
    }
  }
  // The callback holds would_load by reference, which is fine as long as parse is called within
  // this function. The plug-in's file is read only when the version is asked for.
  app.set_version_flag("--version", [&would_load] {
    return "zelhost " ZELHOST_VERSION "\nplug-in " + would_load + ": " +
           zelhost::plugin_version(would_load);
  });
  app.get_formatter()->column_width(34);
  app.add_option("--plugin", opt.plugin, "The plug-in to dlopen")->capture_default_str();
  app.add_option("--agent-name", opt.agent_name, "The agent's agent_name")->capture_default_str();
  app.add_option("--route-a", opt.route_a, "The agent's route_a")->capture_default_str();
  app.add_option("--route-b", opt.route_b, "The agent's route_b")->capture_default_str();
  app.add_option("--route-c", opt.route_c, "The agent's route_c")->capture_default_str();
  app.add_option("--store", opt.store,
                 "SQLite file of the settings store, so that tasks outlive a run "
                 "(default: in memory)");
  app.add_option("--commands", opt.commands,
                 "Commands file: the commands map and the stand-in's outcomes (default: "
                 "the file a --store names from an earlier run, else the built-in map)");
  app.add_option("--cloud", opt.cloud, "A cloud rule as JSON (repeatable; see below)");
  app.add_option("--scenario", opt.scenario, "Scenario file, - for stdin")->capture_default_str();
  app.add_option("--log-level", opt.log_level,
                 "Plug-in log lines up to this level: 0 failures, 1 registrations, 2 "
                 "commands and answers, 3 every step")
      ->check(CLI::Range(0, 3))
      ->capture_default_str();
  app.add_option("--time-scale", opt.time_scale,
                 "Runs back-off delays and cloud latencies X times faster")
      ->check(above_zero())
      ->capture_default_str();
  app.add_option("--trace", opt.trace,
                 "Writes Chrome trace-event JSON (Perfetto, chrome://tracing): a span per "
                 "task state, an instant per request and answer, a track per task");
  app.add_option("--idle-timeout-ms", opt.idle_timeout_ms,
                 "How long wait_idle, wait_request and the end of the scenario wait; "
                 "back-off waits are not counted")
      ->check(whole_ms())
      ->capture_default_str();
  app.add_flag("--summary", opt.summary,
               "Prints a summary on stderr at the end: a row per delivery (kind, outcome, "
               "attempts, time), the totals, what needs attention");
  app.add_flag("--fail-on-attention", opt.fail_on_attention,
               "Exits 3 when the summary's attention line is not \"none\" (a CI gate)");
  app.add_option("--summary-json", opt.summary_json,
                 "Writes the summary as JSON: a row per delivery, the attention items, how the "
                 "run ended");
  app.add_option("--junit", opt.junit,
                 "Writes JUnit XML: a test case per delivery, failed when it needs attention, "
                 "and one for the scenario (an error when zelhost or its input is at fault)");
  app.add_option("--name", opt.name,
                 "Names the run in --summary-json and --junit: the suite, and each test case's "
                 "classname (default: the scenario file's name without its extension)");
  try {
    // parse also throws for --help and --version: CLI11 reports these as ParseErrors whose exit
    // code is 0.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, the version or the error message. CLI11 has many non-zero codes of
    // its own; they are folded into kExitScenario so that the exit status stays within the list in
    // the footer.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : zelhost::kExitScenario;
  }
  // Built after parsing, so a bad option ends the run before a host exists, and before the
  // watcher, which holds a reference to it.
  zelhost::Host host(opt);
  // SIGHUP, SIGINT and SIGTERM are taken by one thread, which asks the run to stop
  // cleanly; a second one ends the process at once. main blocked them before
  // the agent's and the plug-in's threads existed, so every thread inherits
  // the mask and none is interrupted.
  sigset_t signals;
  // This set must name the same signals as the one main blocks: sigwait on a signal that is not
  // blocked is undefined, and the signal could take its default action instead.
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  // Tells the SIGUSR1 sent below from one sent by another process, which the watcher has to
  // ignore.
  std::atomic<bool> done{false};
  std::thread watcher([&host, &done, signals] {
    int count = 0;
    for (;;) {
      int signal = 0;
      // sigwait returns an error number instead of a signal when it fails; the loop then simply
      // waits again.
      if (sigwait(&signals, &signal) != 0) {
        continue;
      }
      // SIGUSR1 ends the watcher once the run is over, and is ignored before.
      if (signal == SIGUSR1) {
        if (done.load()) {
          return;
        }
        continue;
      }
      // The first stop signal finds count at 0 and goes on to request_stop. The second finds 1 and
      // leaves with 128 plus its number, so SIGINT (2) gives 130. _exit runs no destructors or
      // exit handlers, which is why the store is not closed in this case.
      if (count++ > 0) {
        _exit(128 + signal);
      }
      // This is an ordinary thread and not a signal handler, so request_stop is not limited to
      // async-signal-safe calls.
      host.request_stop(signal);
    }
  });
  const int rc = host.run();
  // Must come before the signal. If the watcher took SIGUSR1 while done was still false, it would
  // ignore it and wait again, and the join below would hang.
  done.store(true);
  pthread_kill(watcher.native_handle(), SIGUSR1);
  // The watcher uses host and done by reference, so it has to end before they go out of scope.
  watcher.join();
  return rc;
}

}  // namespace

// Sets up the signals while the process has a single thread, then hands over to run. An exception
// that leaves run becomes a note on stderr and kExitFailure.
int main(int argc, char** argv) {
  // A closed stdout (zelhost | head) must not kill the run half-way.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // SIGUSR1 is blocked with the others because its default action would kill the process; run uses
  // it to wake the watcher.
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelhost: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "zelhost: unexpected exception\n");
  }
  // Reached only from the two handlers above, since the try block returns run's own status.
  return zelhost::kExitFailure;
}
