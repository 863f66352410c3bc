/*
 * Does by hand, with bare eventfd, epoll, SQLite and jansson calls, the work that the plug-in's
 * figures are measured against. Threads pass control by adding to one another's eventfd. In a
 * course the calling thread writes the first values and wakes the worker, which then walks a fixed
 * table of steps, going through the agent's thread or its own eventfd, until it sets the flag the
 * caller waits for. A direct command makes one such round from a short-lived thread. Recovery
 * rewrites stored records while a second thread reads the eventfds, and needs finish before it is
 * run again.
 */
#include "raw_work.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "zel/io.h"
#include "zelutils/standin.h"

namespace zchbench {

// Adds 1 to the eventfd's counter, trying again only when a signal interrupts the write.
void notify(int fd) {
  const std::uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// One read takes the whole counter and sets it to zero, so several notifies before it merge into
// one wake-up. On a non-blocking descriptor with nothing to read it returns at once; on a blocking
// one it waits for a notify.
void drain(int fd) {
  std::uint64_t count = 0;
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

// The descriptor itself is stored as the event's data, which is how the epoll loops tell the stop
// eventfd from the others. The set is level-triggered: a descriptor left unread is reported again.
int add_to(int epoll_fd, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
}

// Returns a new reference that the caller owns. Objects are rebuilt recursively and strings made
// anew; arrays, numbers and other values are deep-copied. A null model gives null.
json_t* build_like(const json_t* model) {
  if (json_is_object(model)) {
    json_t* object = json_object();
    const char* key = nullptr;
    json_t* member = nullptr;
    json_object_foreach(const_cast<json_t*>(model), key, member) {
      // json_object_set_new takes over the reference that the recursive call returns, so it needs
      // no release here.
      json_object_set_new(object, key, build_like(member));
    }
    return object;
  }
  if (json_is_string(model)) {
    return json_string(json_string_value(model));
  }
  return json_deep_copy(model);
}

namespace {

using zel::setMgmt::testing::Op;

struct CourseStep {
  int writes;        // store writes made at this wake-up, in the recorded order
  int body;          // request body built and dumped here, -1: none
  bool status_dump;  // the detailed status dumped for a write
  bool setter;       // the setter's result parsed
};
// Writes 0 to 2 are made by start_once on the calling thread; the worker goes on from index 3.
constexpr int kAdmissionWrites = 3;
// One row per wake-up, in step with kCourseHops. The rows hold 13 writes, which with the 3 of the
// admission makes 16.
constexpr CourseStep kCourseSteps[kCourseWakeups] = {
    {0, 0, false, false},   // report "running"
    {1, -1, false, false},  // advance to 1: state
    {0, -1, false, true},   // config
    {2, -1, true, false},   // advance to 2: state, detailed status
    {0, -1, false, false},  // run
    {2, -1, true, false},   // advance to 3
    {1, 1, false, false},   // complete: the ledger entry first
    {2, -1, true, false},   // advance to 4
    {0, 2, false, false},   // report summary
    {2, -1, true, false},   // advance to 5
    {0, 3, false, false},   // report "idle"
    {2, -1, true, false},   // advance to 6
    {0, -1, false, false},  // finish
    {1, -1, false, false},  // drop: delete the record
};

}  // namespace

// On an error the constructor returns before either thread starts, leaving ok() false.
RawCourse::RawCourse(const CourseProfile& profile, StoreKind kind, const std::string& file)
    : profile_(profile), store_(kind, file) {
  if (!profile_.ok) {
    error_ = profile_.error;
    return;
  }
  if (!store_.ok()) {
    error_ = "cannot open the raw store";
    return;
  }
  int planned = kAdmissionWrites;
  for (const CourseStep& plan : kCourseSteps) {
    planned += plan.writes;
  }
  // This check keeps the indexes in step() within range: next_ runs from 3 to 15 and body from 0
  // to 3.
  if (planned != static_cast<int>(profile_.writes.size()) || profile_.requests.size() != 4) {
    error_ = "the recorded course no longer matches the plan of steps";
    return;
  }
  for (const auto& request : profile_.requests) {
    bodies_.emplace_back(json_loads(request.body.c_str(), 0, nullptr));
  }
  params_.reset(json_loads(profile_.params_text.c_str(), 0, nullptr));
  agent_.start([this] { notify(worker_.event_fd()); });
  worker_.start([this] { step(); });
}

// The waiters stop before the store closes: members go in reverse order.
RawCourse::~RawCourse() = default;

bool RawCourse::write(const zel::setMgmt::testing::Write& w) {
  return w.op == Op::kSet ? store_.upsert(w.key, w.value) : store_.remove(w.key);
}

// Runs on the worker's thread, once per wake-up. Only that thread touches step_, next_ and
// status_, so they need no lock.
void RawCourse::step() {
  if (step_ == 0) {
    // Pairs with the release in start_once, making the admission's writes and the task's
    // descriptors visible here.
    admitted_.load(std::memory_order_acquire);
    next_ = kAdmissionWrites;
  }
  const CourseStep& plan = kCourseSteps[step_];
  if (plan.setter) {
    status_.reset(json_loads(profile_.setter_result.c_str(), 0, nullptr));
  }
  for (int i = 0; i < plan.writes; ++i) {
    // The dump falls between the state's write and the status's write. Its text is dropped, since
    // the value stored is the recorded one.
    if (plan.status_dump && i == 1) {
      zch::TextPtr text(json_dumps(status_.get(), 0));
      if (!text) {
        failed_.store(true);
      }
    }
    // next_ moves on even when a write fails, so later steps still find their own values. failed_
    // is not cleared between courses.
    if (!write(profile_.writes[next_++])) {
      failed_.store(true);
    }
  }
  if (plan.body >= 0) {
    zch::JsonPtr body(build_like(bodies_[static_cast<std::size_t>(plan.body)].get()));
    zch::TextPtr text(json_dumps(body.get(), 0));
    if (!text) {
      failed_.store(true);
    }
  }
  // Read before step_ moves on, or the hop would be the next wake-up's. After step 13, step_
  // returns to 0 for the next course.
  const Hop hop = kCourseHops[step_];
  step_ = step_ + 1 == kCourseWakeups ? 0 : step_ + 1;
  if (hop == Hop::kAgent) {
    notify(agent_.event_fd());
  } else if (hop == Hop::kSelf) {
    // The worker has read its eventfd before calling step(), so this new count stays and ends its
    // next epoll_wait at once.
    notify(worker_.event_fd());
  } else {
    for (int* fd : {&task_event_fd_, &task_timer_fd_}) {
      epoll_ctl(worker_.epoll_fd(), EPOLL_CTL_DEL, *fd, nullptr);
      close(*fd);
      *fd = -1;
    }
    // Must come last: once the caller sees done_, it may start another course and overwrite both
    // descriptors.
    done_.store(true, std::memory_order_release);
  }
}

// Call only when the previous course has finished, as the descriptors and the store are used
// without a lock. A failed registration or write returns false before the worker is woken.
bool RawCourse::start_once() {
  done_.store(false, std::memory_order_relaxed);
  zch::JsonPtr copy(json_deep_copy(params_.get()));
  zch::TextPtr params_text(json_dumps(copy.get(), 0));
  task_event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  task_timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (zel::io::epoll_set_fd(worker_.epoll_fd(), task_event_fd_, EPOLLIN) != 0 ||
      zel::io::epoll_set_fd(worker_.epoll_fd(), task_timer_fd_, EPOLLIN) != 0) {
    return false;
  }
  for (int i = 0; i < kAdmissionWrites; ++i) {
    if (!write(profile_.writes[static_cast<std::size_t>(i)])) {
      return false;
    }
  }
  admitted_.fetch_add(1, std::memory_order_release);
  notify(worker_.event_fd());
  return true;
}

bool RawCourse::wait_once() {
  return spin_until([this] { return finished(); }) && !failed_.load();
}

// Made without EFD_NONBLOCK, so that drain in wait_once sleeps until the agent's thread answers.
RawDirect::RawDirect() : answered_(eventfd(0, EFD_CLOEXEC)) {
  agent_.start([this] { notify(answered_); });
}

RawDirect::~RawDirect() {
  // True only when start_once was not followed by wait_once; destroying a joinable std::thread
  // would end the process.
  if (runner_.joinable()) {
    runner_.join();
  }
  close(answered_);
}

bool RawDirect::start_once(std::function<void()> on_runner) {
  // The previous runner must have been joined by now, because assigning to a joinable std::thread
  // terminates the program.
  runner_ = std::thread([this, on_runner = std::move(on_runner)] {
    zch::JsonPtr body(json_object());
    json_object_set_new(body.get(), "command_id", json_string("direct-1"));
    json_object_set_new(body.get(), "command_status", json_string("done"));
    zch::TextPtr text(json_dumps(body.get(), 0));
    if (on_runner) {
      on_runner();
    }
    if (text) {
      notify(agent_.event_fd());
    }
  });
  return true;
}

bool RawDirect::wait_once() {
  drain(answered_);
  runner_.join();
  return true;
}

RawRecovery::RawRecovery(int count) : count_(count), store_(StoreKind::kMemory, std::string()) {}

RawRecovery::~RawRecovery() { finish(); }

void RawRecovery::prepare() {
  for (int i = 0; i < count_; ++i) {
    // Numbers start at 1000, so for up to 9000 records the names have four digits and sort in
    // numeric order.
    const std::string key = "/tasks/task_" + std::to_string(1000 + i) + "/";
    store_.upsert(key + "command_id", "id-" + std::to_string(i));
    store_.upsert(key + "state", "0");
    store_.upsert(key + "params", kTaskParams);
    store_.upsert(key + "detailed_status", kSetterResult);
  }
}

// Expects no earlier run to be open: the thread and both descriptors are overwritten here.
bool RawRecovery::run_once() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  zel::io::epoll_set_fd(epoll_fd_, stop_fd_, EPOLLIN);
  worker_ = std::thread([this] {
    epoll_event events[3];
    for (;;) {
      const int n = epoll_wait(epoll_fd_, events, 3, -1);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == stop_fd_) {
          return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        drain(events[i].data.fd);
      }
    }
  });
  bool good = true;
  for (const std::string& name : store_.children("/tasks")) {
    const std::string key = "/tasks/" + name + "/";
    std::string state_text;
    std::string command_id;
    std::string params_text;
    std::string status_text;
    // The read stands before "&& good", so it is made even after an earlier one has failed.
    good = store_.get(key + "state", state_text) && good;
    good = store_.get(key + "command_id", command_id) && good;
    good = store_.get(key + "params", params_text) && good;
    good = store_.get(key + "detailed_status", status_text) && good;
    zch::JsonPtr params(json_loads(params_text.c_str(), 0, nullptr));
    zch::JsonPtr status(json_loads(status_text.c_str(), 0, nullptr));
    zch::JsonPtr copy(json_deep_copy(params.get()));
    zch::TextPtr params_dump(json_dumps(copy.get(), 0));
    zch::TextPtr status_dump(json_dumps(status.get(), 0));
    // Text that does not parse gives a null value and so a null dump. The record is then skipped,
    // neither written back nor given descriptors, and the result is false.
    if (!params_dump || !status_dump) {
      good = false;
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    store_.upsert(key + "command_id", command_id);
    store_.upsert(key + "state", state_text);
    store_.upsert(key + "params", params_dump.get());
    store_.upsert(key + "detailed_status", status_dump.get());
    const int event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    // Registered as the utility library's epoll_set_fd does it (a MOD that
    // fails, then an ADD), which the plug-in is bound to use.
    zel::io::epoll_set_fd(epoll_fd_, event_fd, EPOLLIN);
    zel::io::epoll_set_fd(epoll_fd_, timer_fd, EPOLLIN);
    fds_.push_back(event_fd);
    fds_.push_back(timer_fd);
  }
  // As the plug-in does: each task woken once every record is in.
  for (std::size_t i = 0; i < fds_.size(); i += 2) {
    notify(fds_[i]);
  }
  return good;
}

void RawRecovery::stop() {
  if (worker_.joinable()) {
    notify(stop_fd_);
    worker_.join();
  }
}

// The thread is joined before the descriptors it waits on are closed. A second call, such as the
// destructor's, finds no thread and no open descriptors.
void RawRecovery::finish() {
  stop();
  for (int fd : fds_) {
    close(fd);
  }
  fds_.clear();
  for (int* fd : {&stop_fd_, &epoll_fd_}) {
    if (*fd != -1) {
      close(*fd);
      *fd = -1;
    }
  }
  store_.remove("/tasks");
}

}  // namespace zchbench
