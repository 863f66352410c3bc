// The one worker thread: an epoll set holding every running handler's wake-up
// eventfd and retry timer, and a stop eventfd.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "direct_completion.h"
#include "task_handler.h"
#include "zel_cloud_api.h"

class TasksThread final : public zch::DeadlineTicker {
 public:
  TasksThread() = default;
  // Stops the thread if it still runs and closes every descriptor left open.
  ~TasksThread();
  // What ~TasksThread does, for an owner that must do it before it goes on.
  void shut_down();
  TasksThread(const TasksThread&) = delete;
  TasksThread& operator=(const TasksThread&) = delete;

  // Also restarts a thread stopped by uninit, keeping its handlers.
  bool init(ZelCloudAPI* api);
  void uninit();
  // After uninit: the set, the stop signal and the deadline timer are
  // closed, so that a copy kept loaded holds none of them; the next init
  // opens them again and puts the kept handlers in the new set.
  void release_descriptors();
  // 0 when admitted, -1 when refused. Without wake the task's first step
  // waits for wake_held.
  int run_task(std::shared_ptr<TaskHandler> handler, bool wake = true);
  // The first wake-up of each task admitted without one.
  void wake_held();
  // Whether a handler of that task name is in the running map.
  bool is_running(const std::string& name);
  // Whether the task running under name is the one of command_id.
  bool runs_command(const std::string& name, const char* command_id);
  void loop();

  // The deadlines of direct commands' completion reports: one timer in the
  // epoll set that ticks, every tenth of the deadline, while any is pending;
  // each tick arms the next one, and the last one arms nothing. A timer that
  // cannot be armed is stood in for by the loop's wait, which then ends
  // after one tick's time, until an arm succeeds.
  std::uint32_t deadline_tick() const noexcept override { return ticks_.load(); }
  // A completion is pending: the ticker runs.
  void watch_deadlines() override;

  std::thread thread;
  std::mutex tasks_mutex;
  // The running handlers, one per task name, in the order of their names
  // (as std::string orders them); guarded by tasks_mutex. Owned by
  // tasks_by_fd: plain pointers, so that an insertion or a removal among
  // many moves words, not references.
  std::vector<TaskHandler*> running_tasks;
  // The running handler of the task name, or null; under tasks_mutex.
  TaskHandler* running_locked(const std::string& name) const;
  // The running handlers at each of their two descriptors, the descriptor
  // the place, so that a wake-up finds its task without walking them all;
  // empty where none is. Guarded by tasks_mutex.
  std::vector<std::shared_ptr<TaskHandler>> tasks_by_fd;
  ZelCloudAPI* api = nullptr;
  int epoll_fd = -1;
  int stop_fd = -1;
  int deadline_fd = -1;

 private:
  void close_descriptors();
  // Whether uninit asked the loop to end, waiting up to timeout_ms for it.
  bool stop_requested(int timeout_ms);
  void remove_descriptors(TaskHandler& handler);
  // The handler's two places in tasks_by_fd emptied.
  void remove_from_table(const TaskHandler& handler);
  // The place of name in running_tasks, or where it would go.
  std::size_t running_place(const std::string& name) const;
  // The handler at fd in tasks_by_fd, or an empty one.
  std::shared_ptr<TaskHandler> task_at(int fd) const;
  // by_wait: the loop's wait ended in place of the timer that failed.
  void on_deadline_tick(bool by_wait);
  // Arms the next tick; under ticker_mutex_. False when the timer failed:
  // said once, and the loop wakes to tick in its place.
  bool arm_tick_locked();
  // How long the loop may wait: a tick's time while the timer is not armed.
  int wait_timeout_ms();
  // A task whose timer failed to arm is tried again at each tick; the ticker
  // goes on while one waits.
  void note_unarmed();
  void arm_unarmed_again();

  std::atomic<std::uint32_t> ticks_{0};
  std::mutex ticker_mutex_;
  bool ticking_ = false;
  // deadline_fd is open and in the set; guarded by ticker_mutex_.
  bool deadlines_watched_ = false;
  // Completions are pending and the timer could not be armed; guarded by
  // ticker_mutex_.
  bool stalled_ = false;
  // A task's timer failed to arm; guarded by ticker_mutex_.
  bool unarmed_waiting_ = false;
  // stop_fd also wakes the loop for a stalled ticker: only this says stop.
  std::atomic<bool> stopping_{false};
};
