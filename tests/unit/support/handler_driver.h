// Drives a TaskHandler by hand the way the tasks thread does: it owns the
// handler's two descriptors, waits for one of them and calls next().
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "task_handler.h"
#include "test_support.h"
#include "zel/eventfd.h"
#include "zel/time.h"

namespace testsupport {

enum class Wake { kNone, kEvent, kTimer };

class HandlerDriver {
 public:
  explicit HandlerDriver(std::shared_ptr<TaskHandler> handler)
      : handler_(std::move(handler)),
        event_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        timer_fd_(zel::time::timer_init(zel::time::TimerType::kMonotonic)) {
    handler_->event_fd = event_fd_;
    handler_->timer_fd = timer_fd_;
  }
  // The handler goes before its descriptors, as in the tasks thread.
  ~HandlerDriver() {
    handler_.reset();
    close(event_fd_);
    close(timer_fd_);
  }
  HandlerDriver(const HandlerDriver&) = delete;
  HandlerDriver& operator=(const HandlerDriver&) = delete;

  TaskHandler& handler() { return *handler_; }
  std::shared_ptr<TaskHandler>& shared() { return handler_; }
  Task& task() { return *handler_->task; }

  // What run_task does on admission.
  void admit() {
    handler_->task->serialize();
    zel::eventfd_notify(handler_->event_fd);
  }

  // Waits for a wake-up, acknowledges it and makes one step. kNone when
  // nothing woke the handler within the deadline.
  Wake step(std::chrono::milliseconds deadline = kDeadline) {
    const Wake wake = wait(deadline);
    if (wake == Wake::kNone) {
      return wake;
    }
    if (wake == Wake::kTimer) {
      handler_->next_after_timer();
    } else {
      handler_->next();
    }
    return wake;
  }

  Wake wait(std::chrono::milliseconds deadline = kDeadline) {
    pollfd fds[2] = {{handler_->event_fd, POLLIN, 0}, {handler_->timer_fd, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(deadline.count())) <= 0) {
      return Wake::kNone;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      zel::eventfd_read_notification(handler_->event_fd);
      return Wake::kEvent;
    }
    zel::time::timer_tick(handler_->timer_fd);
    return Wake::kTimer;
  }

  bool idle_now() { return wait(std::chrono::milliseconds(20)) == Wake::kNone; }

 private:
  std::shared_ptr<TaskHandler> handler_;
  int event_fd_;
  int timer_fd_;
};

}  // namespace testsupport
