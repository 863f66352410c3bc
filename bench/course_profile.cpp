/*
 * Drives the plug-in's global handler in-process against a simulated agent and keeps what one task
 * course wrote and requested. A session starts the handler and finds its worker thread; events are
 * then delivered, and the task list is watched until it empties. The handler, the store and the
 * timers are process-wide, so sessions must not overlap, and each agent must outlive its session.
 */
#include "course_profile.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

#include "command_ledger.h"
#include "commands/standin.h"
#include "handler_api_impl.h"

namespace zchbench {
namespace {

constexpr int kProfileCourses = 20;

CourseProfile record_profile() {
  CourseProfile profile;
  profile.params_text = kTaskParams;
  profile.setter_result = kSetterResult;
  if (!reset_platform(StoreKind::kMemory, std::string())) {
    profile.error = "cannot reset the platform";
    return profile;
  }
  zel::sim::Agent agent("dev", "ra", "rb", "rc");
  PluginSession session(agent);
  if (!session.ok()) {
    profile.error = "init failed";
    return profile;
  }
  const pid_t worker = session.worker();

  zch::JsonPtr event = command_event(kTaskCommand, "profile-1", kTaskParams);
  on_command_event(event.get());
  if (!tasks_drained(g_handler_api.tasks_thread) || !agent.wait_idle(kDeadline)) {
    profile.error = "the profiling course did not end";
    return profile;
  }
  // Copied before the loop below, whose courses add their own writes and requests to the same
  // records.
  profile.writes = zel::setMgmt::testing::writes();
  profile.requests = agent.requests();

  // How often the worker blocks in one course: its cross-thread wake-ups.
  const long start = worker != 0 ? voluntary_switches(worker) : -1;
  for (int i = 0; i < kProfileCourses; ++i) {
    // Ids run from profile-2 to profile-21, after profile-1 above; a repeated id would be answered
    // from the ledger and run no course.
    renumber(event.get(), "profile", static_cast<unsigned long>(i) + 2);
    on_command_event(event.get());
    if (!tasks_drained(g_handler_api.tasks_thread)) {
      profile.error = "a profiling course did not end";
      return profile;
    }
  }
  const long end = worker != 0 ? voluntary_switches(worker) : -1;
  if (start >= 0 && end >= start) {
    profile.worker_blocks_per_course = static_cast<double>(end - start) / kProfileCourses;
  }
  // Four requests match the four kAgent hops in kCourseHops.
  profile.ok = profile.requests.size() == 4 && !profile.writes.empty();
  if (!profile.ok) {
    profile.error = "unexpected course: " + std::to_string(profile.requests.size()) + " requests";
  }
  return profile;
}

}  // namespace

// Recorded once, failures included, so callers check ok. The first call resets the platform, so it
// must come before a caller sets up its own store.
const CourseProfile& course_profile() {
  static const CourseProfile profile = record_profile();
  return profile;
}

bool trim_records(StoreKind kind, const std::string& file) {
  zel::commands::testing::wait_runners(kDeadline);
  zel::commands::testing::reset();
  zel::commands::init();
  zel::time::testing::clear_armed();
  // reset() also clears the store's record of writes; a file store is
  // closed by it and opened again, with its contents.
  zel::setMgmt::testing::reset();
  return kind == StoreKind::kMemory || zel::setMgmt::standin::open(file) == 0;
}

bool tasks_drained(TasksThread& thread, std::chrono::milliseconds deadline, std::size_t remaining) {
  return spin_until(
      [&thread, remaining] {
        std::unique_lock<std::mutex> lock(thread.tasks_mutex, std::try_to_lock);
        // A lock that is held elsewhere counts as not drained yet, and the next check tries again.
        return lock.owns_lock() && thread.running_tasks.size() <= remaining;
      },
      deadline);
}

PluginSession::PluginSession(zel::sim::Agent& agent, Copy copy) : agent_(agent) {
  if (copy == Copy::kFresh) {
    zch::command_ledger().reset();
  } else {
    // As after an uninit of this copy, whatever ran before.
    zch::command_ledger().share();
  }
  std::vector<std::string> none;
  const std::set<pid_t> before = thread_ids();
  ok_ = g_handler_api.init(&agent_, none);
  const std::set<pid_t> started = new_threads(before);
  // Exactly one new thread identifies the worker; with none or several it stays 0.
  worker_ = started.size() == 1 ? *started.begin() : 0;
}

CpuMeter::CpuMeter(std::set<pid_t> threads) : threads_(std::move(threads)), start_(total()) {}

long long CpuMeter::total() const {
  long long sum = 0;
  for (pid_t tid : threads_) {
    const long long ns = thread_cpu_ns(tid);
    // A thread that is gone reads -1 and adds 0, so threads must outlive the last reading, or
    // their starting time is subtracted.
    sum += ns > 0 ? ns : 0;
  }
  return sum;
}

double CpuMeter::per_iteration_us(std::int64_t iterations) const {
  return iterations > 0
             ? static_cast<double>(total() - start_) / 1e3 / static_cast<double>(iterations)
             : 0.0;
}

PluginSession::~PluginSession() {
  // Stops the worker first, since the next step closes descriptors that it waits on.
  g_handler_api.uninit();
  drop_held_tasks(g_handler_api.tasks_thread);
  agent_.drop_pending();
  agent_.clear_registrations();
  g_zelcloud_api = nullptr;
}

}  // namespace zchbench
