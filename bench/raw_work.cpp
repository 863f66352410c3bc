#include "raw_work.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "zelutils/standin.h"

namespace zchbench {

void notify(int fd) {
  const std::uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void drain(int fd) {
  std::uint64_t count = 0;
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

int add_to(int epoll_fd, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
}

json_t* build_like(const json_t* model) {
  if (json_is_object(model)) {
    json_t* object = json_object();
    const char* key = nullptr;
    json_t* member = nullptr;
    json_object_foreach(const_cast<json_t*>(model), key, member) {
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
constexpr int kAdmissionWrites = 3;
constexpr CourseStep kCourseSteps[kCourseWakeups] = {
    {0, 0, false, false},   // report "running"
    {1, -1, false, false},  // advance to 1: state
    {0, -1, false, true},   // config
    {2, -1, true, false},   // advance to 2: state, detailed status
    {0, -1, false, false},  // run
    {2, -1, true, false},   // advance to 3
    {0, 1, false, false},   // complete
    {2, -1, true, false},   // advance to 4
    {0, 2, false, false},   // report summary
    {2, -1, true, false},   // advance to 5
    {0, 3, false, false},   // report "idle"
    {2, -1, true, false},   // advance to 6
    {0, -1, false, false},  // finish
    {1, -1, false, false},  // drop: delete the record
};

}  // namespace

RawCourse::RawCourse(StoreKind kind, const std::string& file)
    : profile_(course_profile()), store_(kind, file) {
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

void RawCourse::step() {
  if (step_ == 0) {
    admitted_.load(std::memory_order_acquire);
    next_ = kAdmissionWrites;
  }
  const CourseStep& plan = kCourseSteps[step_];
  if (plan.setter) {
    status_.reset(json_loads(profile_.setter_result.c_str(), 0, nullptr));
  }
  for (int i = 0; i < plan.writes; ++i) {
    if (plan.status_dump && i == 1) {
      zch::TextPtr text(json_dumps(status_.get(), 0));
      if (!text) {
        failed_.store(true);
      }
    }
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
  const Hop hop = kCourseHops[step_];
  step_ = step_ + 1 == kCourseWakeups ? 0 : step_ + 1;
  if (hop == Hop::kAgent) {
    notify(agent_.event_fd());
  } else if (hop == Hop::kSelf) {
    notify(worker_.event_fd());
  } else {
    done_.store(true, std::memory_order_release);
  }
}

bool RawCourse::run_once() {
  done_.store(false, std::memory_order_relaxed);
  zch::JsonPtr copy(json_deep_copy(params_.get()));
  zch::TextPtr params_text(json_dumps(copy.get(), 0));
  for (int i = 0; i < kAdmissionWrites; ++i) {
    if (!write(profile_.writes[static_cast<std::size_t>(i)])) {
      return false;
    }
  }
  admitted_.fetch_add(1, std::memory_order_release);
  notify(worker_.event_fd());
  return spin_until([this] { return done_.load(std::memory_order_acquire); }) && !failed_.load();
}

}  // namespace zchbench
