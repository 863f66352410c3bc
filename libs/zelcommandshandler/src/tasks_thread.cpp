#include "tasks_thread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "log.h"
#include "zel/eventfd.h"
#include "zel/io.h"
#include "zel/time.h"

namespace {

constexpr int kMaxEvents = 3;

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

TasksThread::~TasksThread() {
  uninit();
  // Each handler goes before its descriptors, so that no late answer can
  // notify a closed one.
  for (auto& entry : running_tasks) {
    int event_fd = entry.second->event_fd;
    int timer_fd = entry.second->timer_fd;
    entry.second.reset();
    close_fd(event_fd);
    close_fd(timer_fd);
  }
  running_tasks.clear();
  close_descriptors();
}

void TasksThread::close_descriptors() {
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
  } else {
    // Restart after uninit: the set and the handlers in it are kept; the
    // stop signal of the last uninit is still pending.
    zel::eventfd_read_notification(stop_fd);
  }
  api = api_in;
  lock.unlock();
  try {
    thread = std::thread(&TasksThread::loop, this);
  } catch (const std::exception& e) {
    LOG(0, "Failed to start the tasks thread: {:s}", e.what());
  } catch (...) {
    LOG(0, "Failed to start the tasks thread: unknown exception");
  }
  if (!thread.joinable()) {
    if (opened_here) {
      lock.lock();
      close_descriptors();
    }
    return false;
  }
  return true;
}

void TasksThread::uninit() {
  if (!thread.joinable()) {
    return;
  }
  zel::eventfd_notify(stop_fd);
  try {
    thread.join();
  } catch (const std::exception& e) {
    LOG(0, "Failed to join the tasks thread: {:s}", e.what());
  } catch (...) {
    LOG(0, "Failed to join the tasks thread: unknown exception");
  }
}

bool TasksThread::is_running(const std::string& name) {
  std::lock_guard<std::mutex> lock(tasks_mutex);
  return running_tasks.count(name) != 0;
}

int TasksThread::run_task(std::shared_ptr<TaskHandler> handler) {
  std::lock_guard<std::mutex> lock(tasks_mutex);
  if (!handler || !handler->task) {
    return -1;
  }
  const std::string& name = handler->task->name;
  if (running_tasks.count(name) != 0) {
    LOG(0, "Task is already running");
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
    running_tasks.emplace(name, handler);
  } catch (...) {
    close_fd(handler->timer_fd);
    close_fd(handler->event_fd);
    return -1;
  }
  LOG(3, "Started task {:s}", name);
  if (!handler->task->serialize()) {
    LOG(0, "Failed to save task {:s}", name);
  }
  zel::eventfd_notify(handler->event_fd);
  return 0;
}

// Log lines name loop, so the handling of an event stays in its body.
void TasksThread::loop() {
  LOG(3, "Tasks thread started");
  epoll_event events[kMaxEvents];
  for (;;) {
    const int n = epoll_wait(epoll_fd, events, kMaxEvents, -1);
    if (n < 0) {
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop_fd) {
        LOG(3, "TasksThread received stop signal. Quitting...");
        return;
      }
      try {
        std::vector<std::string> finished;
        std::lock_guard<std::mutex> lock(tasks_mutex);
        for (const auto& entry : running_tasks) {
          if (fd != entry.second->event_fd && fd != entry.second->timer_fd) {
            continue;
          }
          // Copies keep the handler alive while it is worked on.
          const std::string key = entry.first;
          const std::shared_ptr<TaskHandler> handler = entry.second;
          if (fd == handler->event_fd) {
            LOG(3, "TasksThread received run signal on task {}", key);
            zel::eventfd_read_notification(handler->event_fd);
          } else if (fd == handler->timer_fd) {
            LOG(3, "TasksThread received retry signal on task {}", key);
            zel::time::timer_tick(handler->timer_fd);
          }
          if (handler->finished) {
            remove_descriptors(*handler);
            finished.push_back(handler->task->name);
          } else {
            handler->next();
          }
        }
        for (const std::string& name : finished) {
          running_tasks.erase(name);
        }
      } catch (const std::exception& e) {
        // A step that ran out of memory must not take the host down.
        LOG(0, "Tasks thread failed on fd {:d}: {:s}", fd, e.what());
      } catch (...) {
        LOG(0, "Tasks thread failed on fd {:d}: unknown exception", fd);
      }
    }
  }
}

void TasksThread::remove_descriptors(TaskHandler& handler) {
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, handler.event_fd, nullptr);
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, handler.timer_fd, nullptr);
  close_fd(handler.event_fd);
  close_fd(handler.timer_fd);
}
