// The tasks thread: its epoll loop, admissions and the deadline ticker.
#include "tasks_thread.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "direct_completion.h"
#include "log.h"
#include "pending_requests.h"
#include "zel/eventfd.h"
#include "zel/io.h"
#include "zel/time.h"

namespace {

constexpr int kMaxEvents = 3;
// The pause between two waits on an epoll set that fails.
constexpr int kFailedWaitPauseMs = 1000;

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// strerror is not thread-safe; the GNU strerror_r is.
std::string error_text(int error) {
  char buffer[128];
  return strerror_r(error, buffer, sizeof buffer);
}

void close_fd(int& fd) {
  if (fd != -1) {
    close(fd);
    fd = -1;
  }
}

}  // namespace

TasksThread::~TasksThread() { shut_down(); }

void TasksThread::shut_down() {
  uninit();
  std::vector<TaskHandler*>().swap(running_tasks);
  // Each handler goes before its descriptors, so that no late answer can
  // notify a closed one: both its references, then its descriptors.
  for (auto& slot : tasks_by_fd) {
    std::shared_ptr<TaskHandler> handler = std::move(slot);
    if (!handler) {
      continue;
    }
    int event_fd = handler->event_fd;
    int timer_fd = handler->timer_fd;
    remove_from_table(*handler);
    handler.reset();
    close_fd(event_fd);
    close_fd(timer_fd);
  }
  std::vector<std::shared_ptr<TaskHandler>>().swap(tasks_by_fd);
  close_descriptors();
}

void TasksThread::close_descriptors() {
  {
    std::lock_guard<std::mutex> ticker(ticker_mutex_);
    deadlines_watched_ = false;
    ticking_ = false;
    stalled_ = false;
  }
  close_fd(deadline_fd);
  close_fd(stop_fd);
  close_fd(epoll_fd);
}

// Log lines name init, so the steps stay in its body.
bool TasksThread::init(ZelCloudAPI* api_in) {
  if (thread.joinable()) {
    return true;  // already running
  }
  std::unique_lock<std::mutex> lock(tasks_mutex);
  const bool opened_here = epoll_fd == -1;
  if (opened_here) {
    epoll_fd = epoll_create1(0);
    if (epoll_fd == -1) {
      const int error = errno;
      LOG(0, "epoll_create1[{:d}] {:s}", error, error_text(error));
      return false;
    }
    stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_fd == -1) {
      const int error = errno;
      LOG(0, "eventfd[{:d}] {:s}", error, error_text(error));
      close_fd(epoll_fd);
      return false;
    }
    if (zel::io::epoll_set_fd(epoll_fd, stop_fd, EPOLLIN) == -1) {
      LOG(0, "Error adding stop fd {:d} to epoll_fd {:d}", stop_fd, epoll_fd);
      close_descriptors();
      return false;
    }
    deadline_fd = zel::time::timer_init(static_cast<zel::time::TimerType>(0));
    if (deadline_fd == -1) {
      const int error = errno;
      LOG(0, "eventfd[{:d}] {:s}", error, error_text(error));
      close_descriptors();
      return false;
    }
    if (zel::io::epoll_set_fd(epoll_fd, deadline_fd, EPOLLIN) == -1) {
      LOG(0, "Error adding deadline fd {:d} to epoll_fd {:d}", deadline_fd, epoll_fd);
      close_descriptors();
      return false;
    }
    // Handlers kept from before release_descriptors: a notification they
    // got meanwhile is still readable, and the new set sees it.
    for (const auto& running : running_tasks) {
      const TaskHandler& kept = *running;
      if (zel::io::epoll_set_fd(epoll_fd, kept.event_fd, EPOLLIN) == -1 ||
          zel::io::epoll_set_fd(epoll_fd, kept.timer_fd, EPOLLIN) == -1) {
        LOG(0, "Error adding task fd {:d} to epoll_fd {:d}", kept.event_fd, epoll_fd);
      }
    }
    // Completions end on other threads: they may arm the timer from now on.
    std::lock_guard<std::mutex> ticker(ticker_mutex_);
    deadlines_watched_ = true;
  } else {
    // Restart after uninit: the set and the handlers in it are kept; the
    // stop signal of the last uninit is still pending.
    zel::eventfd_read_notification(stop_fd);
  }
  stopping_.store(false);
  api = api_in;
  // The kept handlers ask the agent they are started with now: the one they
  // had may be gone.
  for (auto& running : running_tasks) {
    running->api = api_in;
  }
  lock.unlock();
  try {
    thread = std::thread(&TasksThread::loop, this);
  } catch (...) {
    LOG(0, "Failed to start the tasks thread: {:s}", zch::exception_text());
  }
  if (!thread.joinable()) {
    if (opened_here) {
      lock.lock();
      close_descriptors();
    }
    return false;
  }
  // Completions made before the thread ran had no timer to arm.
  if (zch::pending_requests().has_completions()) {
    watch_deadlines();
  }
  return true;
}

void TasksThread::uninit() {
  if (!thread.joinable()) {
    return;
  }
  stopping_.store(true);
  zel::eventfd_notify(stop_fd);
  try {
    thread.join();
  } catch (...) {
    LOG(0, "Failed to join the tasks thread: {:s}", zch::exception_text());
  }
}

void TasksThread::release_descriptors() {
  if (thread.joinable()) {
    return;
  }
  std::lock_guard<std::mutex> lock(tasks_mutex);
  close_descriptors();
}

std::size_t TasksThread::running_place(const std::string& name) const {
  std::size_t first = 0;
  std::size_t count = running_tasks.size();
  while (count != 0) {
    const std::size_t half = count / 2;
    const std::string& other = running_tasks[first + half]->task->name;
    const int order = std::memcmp(other.data(), name.data(), std::min(other.size(), name.size()));
    if (order < 0 || (order == 0 && other.size() < name.size())) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

TaskHandler* TasksThread::running_locked(const std::string& name) const {
  const std::size_t place = running_place(name);
  return place != running_tasks.size() && running_tasks[place]->task->name == name
             ? running_tasks[place]
             : nullptr;
}

bool TasksThread::is_running(const std::string& name) {
  std::lock_guard<std::mutex> lock(tasks_mutex);
  return running_locked(name) != nullptr;
}

bool TasksThread::runs_command(const std::string& name, const char* command_id) {
  std::lock_guard<std::mutex> lock(tasks_mutex);
  const TaskHandler* const running = running_locked(name);
  return running != nullptr && command_id != nullptr &&
         zel::basic_string_view<char>(running->task->command_id) == command_id;
}

int TasksThread::run_task(std::shared_ptr<TaskHandler> handler, bool wake) {
  std::lock_guard<std::mutex> lock(tasks_mutex);
  if (!handler || !handler->task) {
    return -1;
  }
  const std::string& name = handler->task->name;
  const std::size_t place = running_place(name);
  if (place != running_tasks.size() && running_tasks[place]->task->name == name) {
    const TaskHandler* const running = running_tasks[place];
    // The same command delivered again: the running task's completion answers it.
    if (running->task->command_id == handler->task->command_id) {
      LOG(1, "Command {:s} {:s} is already running: the first delivery answers it", name,
          handler->task->command_id);
    } else {
      LOG(0, "Task is already running");
      // The line above names neither id; this one says which one was refused.
      LOG(1, "Command {:s} {:s} refused: task {:s} is running command {:s}", name,
          handler->task->command_id, name, running->task->command_id);
    }
    return -1;
  }

  handler->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (handler->event_fd == -1) {
    const int error = errno;
    LOG(0, "eventfd[{:d}] {:s}", error, error_text(error));
    return -1;
  }
  if (zel::io::epoll_set_fd(epoll_fd, handler->event_fd, EPOLLIN) == -1) {
    LOG(0, "Error adding task fd {:d} to epoll_fd {:d}", handler->event_fd, epoll_fd);
    close_fd(handler->event_fd);
    return -1;
  }
  handler->timer_fd = zel::time::timer_init(static_cast<zel::time::TimerType>(0));
  if (handler->timer_fd == -1) {
    const int error = errno;
    LOG(0, "eventfd[{:d}] {:s}", error, error_text(error));
    close_fd(handler->event_fd);
    return -1;
  }
  if (zel::io::epoll_set_fd(epoll_fd, handler->timer_fd, EPOLLIN) == -1) {
    LOG(0, "Error adding task retry fd {:d} to epoll_fd {:d}", handler->timer_fd, epoll_fd);
    close_fd(handler->timer_fd);
    close_fd(handler->event_fd);
    return -1;
  }

  try {
    const auto last = static_cast<std::size_t>(std::max(handler->event_fd, handler->timer_fd));
    if (tasks_by_fd.size() <= last) {
      tasks_by_fd.resize(last + 1);
    }
    tasks_by_fd[static_cast<std::size_t>(handler->event_fd)] = handler;
    tasks_by_fd[static_cast<std::size_t>(handler->timer_fd)] = handler;
    running_tasks.insert(running_tasks.begin() + static_cast<std::ptrdiff_t>(place), handler.get());
  } catch (...) {
    remove_descriptors(*handler);
    return -1;
  }
  LOG(3, "Started task {:s}", name);
  if (!handler->task->serialize()) {
    LOG(0, "Failed to save task {:s}", name);
  }
  if (wake) {
    zel::eventfd_notify(handler->event_fd);
  } else {
    handler->wake_held = true;
  }
  return 0;
}

void TasksThread::wake_held() {
  std::lock_guard<std::mutex> lock(tasks_mutex);
  for (TaskHandler* const handler : running_tasks) {
    if (handler->wake_held) {
      handler->wake_held = false;
      zel::eventfd_notify(handler->event_fd);
    }
  }
}

// Log lines name loop, so the handling of an event stays in its body.
void TasksThread::loop() {
  LOG(3, "Tasks thread started");
  epoll_event events[kMaxEvents];
  bool wait_failed = false;
  for (;;) {
    const int n = epoll_wait(epoll_fd, events, kMaxEvents, wait_timeout_ms());
    if (n == 0) {
      on_deadline_tick(true);
      continue;
    }
    if (n < 0) {
      const int error = errno;
      if (error != EINTR) {
        // A set that cannot be waited on would spin a core: said once, then
        // waited on at a slow pace, still stopped by uninit.
        if (!wait_failed) {
          LOG(0, "epoll_wait[{:d}] {:s}", error, error_text(error));
          wait_failed = true;
        }
        if (stop_requested(kFailedWaitPauseMs)) {
          LOG(3, "TasksThread received stop signal. Quitting...");
          return;
        }
      }
      continue;
    }
    wait_failed = false;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop_fd) {
        // Read before the second look: a stop signal read with a wake-up
        // is still seen.
        if (!stopping_.load()) {
          zel::eventfd_read_notification(stop_fd);
          if (!stopping_.load()) {
            continue;  // a stalled ticker's wake-up
          }
        }
        LOG(3, "TasksThread received stop signal. Quitting...");
        return;
      }
      if (fd == deadline_fd) {
        on_deadline_tick(false);
        continue;
      }
      try {
        std::lock_guard<std::mutex> lock(tasks_mutex);
        // A copy keeps the handler alive while it is worked on.
        const std::shared_ptr<TaskHandler> handler = task_at(fd);
        if (!handler) {
          continue;  // its handler was removed earlier in this batch
        }
        const std::string& key = handler->task->name;
        const bool by_timer = fd == handler->timer_fd;
        if (by_timer && !readable_now(fd)) {
          continue;  // re-armed since this batch was taken: not an expiry
        }
        if (!by_timer) {
          LOG(3, "TasksThread received run signal on task {}", key);
          zel::eventfd_read_notification(handler->event_fd);
        } else {
          LOG(3, "TasksThread received retry signal on task {}", key);
          zel::time::timer_tick(handler->timer_fd);
        }
        if (handler->finished) {
          remove_descriptors(*handler);
          const std::size_t place = running_place(key);
          if (place != running_tasks.size() && running_tasks[place] == handler.get()) {
            running_tasks.erase(running_tasks.begin() + static_cast<std::ptrdiff_t>(place));
          }
        } else if (by_timer) {
          handler->next_after_timer();
        } else {
          handler->next();
        }
        if (handler->arm_failed()) {
          note_unarmed();
        }
      } catch (...) {
        // A step that ran out of memory must not take the host down.
        LOG(0, "Tasks thread failed on fd {:d}: {:s}", fd, zch::exception_text());
      }
    }
  }
}

// One tick is one one-shot timer: the device's timer has no disarm, and what
// a delay of 0 does differs, so a ticker with nothing to watch simply lets
// its last tick go by.
namespace {
std::int32_t tick_seconds() {
  return std::max<std::int32_t>(
      1, zch::request_deadline() / static_cast<std::int32_t>(zch::kDeadlineTicks));
}
}  // namespace

bool TasksThread::arm_tick_locked() {
  if (zel::time::timer_start(deadline_fd, tick_seconds(), 0, false) == 0) {
    stalled_ = false;
    return true;
  }
  // The loop may be asleep with no other wake-up to come: stop_fd wakes it,
  // and its wait then ends after each tick's time.
  if (!stalled_) {
    LOG(0, "Deadline timer not armed: the tasks thread ticks in its place");
    stalled_ = true;
    zel::eventfd_notify(stop_fd);
  }
  return false;
}

void TasksThread::note_unarmed() {
  std::lock_guard<std::mutex> lock(ticker_mutex_);
  unarmed_waiting_ = true;
  if (!ticking_ && !stalled_) {
    ticking_ = arm_tick_locked();
  }
}

void TasksThread::arm_unarmed_again() {
  {
    std::lock_guard<std::mutex> ticker(ticker_mutex_);
    if (!unarmed_waiting_) {
      return;
    }
  }
  bool still = false;
  {
    // A step changes no entry of the map: only the loop removes them.
    std::lock_guard<std::mutex> lock(tasks_mutex);
    for (auto& running : running_tasks) {
      if (running->arm_failed()) {
        running->arm_again();
        still = still || running->arm_failed();
      }
    }
  }
  std::lock_guard<std::mutex> ticker(ticker_mutex_);
  unarmed_waiting_ = still;
}

int TasksThread::wait_timeout_ms() {
  std::lock_guard<std::mutex> lock(ticker_mutex_);
  return stalled_ ? tick_seconds() * 1000 : -1;
}

void TasksThread::watch_deadlines() {
  std::lock_guard<std::mutex> lock(ticker_mutex_);
  if (ticking_ || !deadlines_watched_) {
    return;
  }
  ticking_ = arm_tick_locked();
}

// A completion made at tick t expires at the tick after t + kDeadlineTicks,
// one deadline and at most a tenth more after it was sent.
void TasksThread::on_deadline_tick(bool by_wait) {
  if (by_wait) {
    std::lock_guard<std::mutex> lock(ticker_mutex_);
    if (!stalled_) {
      return;  // armed again since: the timer ticks
    }
  } else if (!readable_now(deadline_fd)) {
    return;
  } else {
    zel::time::timer_tick(deadline_fd);
  }
  const std::uint32_t now = ticks_.fetch_add(1) + 1;
  std::vector<std::unique_ptr<zch::CompletionContext>> expired;
  try {
    arm_unarmed_again();
    expired = zch::pending_requests().take_completions_until(now - zch::kDeadlineTicks - 1);
    std::lock_guard<std::mutex> lock(ticker_mutex_);
    // Decided under the lock that starts it: a completion added meanwhile
    // finds it stopped and starts it again.
    const bool pending = zch::pending_requests().has_completions() || unarmed_waiting_;
    ticking_ = pending && arm_tick_locked();
    stalled_ = stalled_ && pending;
  } catch (...) {
    // The loop's wait ticks in its place until the next tick can arm it.
    std::lock_guard<std::mutex> lock(ticker_mutex_);
    ticking_ = false;
    stalled_ = true;
  }
  zch::expire_completions(std::move(expired));
}

bool TasksThread::stop_requested(int timeout_ms) {
  pollfd stop{stop_fd, POLLIN, 0};
  if (poll(&stop, 1, timeout_ms) != 1 || (stop.revents & POLLIN) == 0) {
    return false;
  }
  if (!stopping_.load()) {
    zel::eventfd_read_notification(stop_fd);  // a stalled ticker's wake-up
  }
  return stopping_.load();
}

std::shared_ptr<TaskHandler> TasksThread::task_at(int fd) const {
  if (fd < 0 || static_cast<std::size_t>(fd) >= tasks_by_fd.size()) {
    return nullptr;
  }
  return tasks_by_fd[static_cast<std::size_t>(fd)];
}

void TasksThread::remove_from_table(const TaskHandler& handler) {
  for (const int fd : {handler.event_fd, handler.timer_fd}) {
    if (fd >= 0 && static_cast<std::size_t>(fd) < tasks_by_fd.size()) {
      tasks_by_fd[static_cast<std::size_t>(fd)].reset();
    }
  }
}

void TasksThread::remove_descriptors(TaskHandler& handler) {
  remove_from_table(handler);
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, handler.event_fd, nullptr);
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, handler.timer_fd, nullptr);
  close_fd(handler.event_fd);
  close_fd(handler.timer_fd);
}
