// Guards the tasks thread: admission and refusal, wake-ups and the removal of
// finished handlers, batches of ready descriptors and the stop signal, start
// and stop, and that every failure path closes what it opened.
#include "tasks_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "fault_injection.h"
#include "json_util.h"
#include "test_support.h"
#include "zel/eventfd.h"
#include "zel/set_mgmt.h"
#include "zel/time.h"
#include "zelagent/agent.h"

namespace {

using testsupport::kDeadline;
using testsupport::open_fd_count;
using testsupport::wait_until;

// Fixture for tests that use the real worker thread against a simulated agent. Each test declares
// its TasksThread as a local, so it is destroyed before TearDown runs and before the agent member
// goes; the raw agent pointer held by the thread and its handlers depends on that order.
class TasksThreadTest : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    faults::clear();
    agent.set_manual(true);  // handlers wait in their first report unless answered
  }
  void TearDown() override {
    faults::clear();
    // Settle first: an answer still on its way would count as made but not yet destroyed, and the
    // comparison below would fail for no good reason.
    testsupport::settle(agent);
    const auto counts = agent.response_counts();
    EXPECT_EQ(counts.destroyed, counts.made) << "an answer was never disposed of";
    PlatformTest::TearDown();
  }

  // Builds a handler without admitting it, so a test can change its fields before run_task. The
  // JSON parameters are released when this function returns; the handler gets a raw pointer to
  // them during construction.
  std::shared_ptr<TaskHandler> handler(const std::string& name = "reset_wifi",
                                       const char* command_id = "cmd") {
    zch::JsonPtr params(json_loads(R"({"k": "v"})", 0, nullptr));
    return std::make_shared<TaskHandler>(&agent, name, command_id, params.get());
  }
  // Returns void because the ASSERT macros leave the function with a plain return. For the same
  // reason a fatal failure inside it ends this helper and not the test that called it.
  void refuses_duplicate(const char* command_id, int level, const char* line);
  // Reads the saved entries under /tasks/ for one task name; an empty map means that no record is
  // stored.
  std::map<std::string, std::string> record(const std::string& name) {
    return zel::setMgmt::testing::dump("/tasks/" + name);
  }
  // Starts the worker and waits for its first line, so that later log
  // checks see only what the test caused.
  bool start(TasksThread& tasks) {
    // Counting before init lets a test start the same object twice without clearing the log: with
    // one line already there, the second start waits for a count of 2 instead of being satisfied
    // by the old line.
    const int before = log.count("Tasks thread started");
    return tasks.init(&agent) &&
           wait_until([&] { return log.count("Tasks thread started") > before; });
  }
  // Stops the worker but keeps the set, so that a test can stage ready
  // descriptors and then run one pass of the loop on its own thread.
  void stop_worker(TasksThread& tasks) {
    tasks.uninit();
    // uninit leaves its stop signal unread in stop_fd. Unless it is drained here, the next call to
    // loop() would see it and quit before reaching the staged descriptors.
    zel::eventfd_read_notification(tasks.stop_fd);
    // A level-triggered entry stays queued until a wait sees it idle; without
    // this the next stop signal would keep its old place at the front.
    epoll_event events[3];
    // The zero timeout makes this return at once even though nothing is ready; the events
    // themselves are not used.
    epoll_wait(tasks.epoll_fd, events, 3, 0);
  }

  zel::sim::Agent agent{"dev", "ra", "rb", "rc"};
};

// Another command of a running task's name is refused; the same command
// delivered again is too, with a line that says the running task answers it.
TEST_F(TasksThreadTest, RunTask_RefusesADuplicateAndLeavesTheRunningOneAlone) {
  const struct {
    const char* command_id;
    int level;
    const char* line;
  } cases[] = {
      {"cmd-2", 0, "Task is already running"},
      // The described line names no id: this one names both.
      {"cmd-2", 1, "Command reset_wifi cmd-2 refused: task reset_wifi is running command cmd"},
      {"cmd", 1, "Command reset_wifi cmd is already running: the first delivery answers it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command_id);
    refuses_duplicate(c.command_id, c.level, c.line);
    testsupport::settle(agent);
    agent.set_flush(false);
    agent.set_manual(true);
    log.clear();
  }
}

void TasksThreadTest::refuses_duplicate(const char* command_id, int level, const char* line) {
  TasksThread tasks;
  ASSERT_TRUE(start(tasks));
  auto running = handler();
  ASSERT_EQ(tasks.run_task(running), 0);
  ASSERT_TRUE(wait_until([&] { return agent.held() == 1; }));
  const auto record_before = record("reset_wifi");
  const int fds_before = open_fd_count();
  const int event_fd = running->event_fd;
  const int timer_fd = running->timer_fd;

  auto duplicate = handler("reset_wifi", command_id);
  EXPECT_EQ(tasks.run_task(duplicate), -1);
  EXPECT_EQ(log.count_level(line, level), 1);
  // Written by run_task itself.
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [line](const auto& written) {
    return written.text.find(std::string("][run_task()]: ") + line) != std::string::npos;
  }));
  EXPECT_EQ(duplicate->event_fd, -1);
  EXPECT_EQ(duplicate->timer_fd, -1);
  duplicate.reset();  // the refused one goes, and must take nothing with it

  EXPECT_EQ(open_fd_count(), fds_before);
  EXPECT_EQ(running->event_fd, event_fd);
  EXPECT_EQ(running->timer_fd, timer_fd);
  EXPECT_EQ(tasks.running_tasks.size(), 1u);
  EXPECT_EQ(tasks.running_locked("reset_wifi"), running.get());
  EXPECT_EQ(record("reset_wifi"), record_before);
  tasks.uninit();
}

TEST_F(TasksThreadTest, RunTask_RefusesAnEmptyHandlerSilently) {
  TasksThread tasks;
  ASSERT_TRUE(start(tasks));
  log.clear();
  EXPECT_EQ(tasks.run_task(nullptr), -1);
  EXPECT_TRUE(log.lines().empty());
  tasks.uninit();
}

TEST_F(TasksThreadTest, RunTask_NotifiesOnceAndTheFirstStepRunsOnTheWorker) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> seen;
  // Records the calling thread along with each message. The sink is called from the worker as well
  // as from the test, hence the mutex.
  zel::log::testing::set_sink([&](int, int, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(testsupport::LogCapture::message_of(text), std::this_thread::get_id());
  });
  TasksThread tasks;
  ASSERT_TRUE(tasks.init(&agent));  // its own sink: start() would not see the line
  ASSERT_EQ(tasks.run_task(handler()), 0);
  ASSERT_TRUE(wait_until([&] { return agent.held() == 1; }));
  // Nothing else wakes it while its report is unanswered.
  EXPECT_FALSE(wait_until([&] { return agent.held() > 1; }, std::chrono::milliseconds(100)));
  // The worker has to be stopped before the sink is removed and the list is read without the lock.
  // The sink holds references to the locals above, so it must not outlive this test.
  tasks.uninit();
  zel::log::testing::set_sink({});

  int run_signals = 0;
  bool reported = false;
  for (const auto& line : seen) {
    run_signals += line.first == "TasksThread received run signal on task reset_wifi" ? 1 : 0;
    if (line.first == "Reporting status for command reset_wifi") {
      reported = true;
      EXPECT_NE(line.second, std::this_thread::get_id());
    }
  }
  EXPECT_EQ(run_signals, 1);
  EXPECT_TRUE(reported);
}

// An eventfd adds up its writes and one read takes the whole sum, so three notifications sent
// before the worker can read give one step: held reports go from 1 to 2 and stay there.
TEST_F(TasksThreadTest, Loop_MakesOneStepForSeveralNotifications) {
  TasksThread tasks;
  ASSERT_TRUE(start(tasks));
  auto h = handler();
  ASSERT_EQ(tasks.run_task(h), 0);
  ASSERT_TRUE(wait_until([&] { return agent.held() == 1; }));
  {
    // The worker cannot read the eventfd while the map is locked.
    std::lock_guard<std::mutex> lock(tasks.tasks_mutex);
    for (int i = 0; i < 3; ++i) {
      zel::eventfd_notify(h->event_fd);
    }
  }
  ASSERT_TRUE(wait_until([&] { return agent.held() == 2; }));
  EXPECT_FALSE(wait_until([&] { return agent.held() > 2; }, std::chrono::milliseconds(100)));
  tasks.uninit();
  // One signal from the admission and one for the three notifications together.
  EXPECT_EQ(log.count("TasksThread received run signal on task reset_wifi"), 2);
}

TEST_F(TasksThreadTest, Loop_DropsAFinishedHandlerWokenByEitherDescriptor) {
  for (bool by_timer : {false, true}) {
    SCOPED_TRACE(by_timer ? "timer" : "event");
    log.clear();
    TasksThread tasks;
    ASSERT_TRUE(start(tasks));
    stop_worker(tasks);
    const int fds_before = open_fd_count();
    auto h = handler();
    ASSERT_EQ(tasks.run_task(h), 0);
    // Set by hand, which is free of races because the worker is stopped and loop() will run on
    // this thread.
    h->finished = true;
    if (by_timer) {
      // Admission already signalled the event descriptor. Draining it leaves the timer as the
      // handler's one ready descriptor, so the removal is known to come from the timer branch.
      zel::eventfd_read_notification(h->event_fd);
      zel::time::timer_start(h->timer_fd, 1, 0, false);
      ASSERT_TRUE(testsupport::wait_readable(h->timer_fd));
    }
    // Signalled after the handler's descriptor so that it is handled after it. Without a stop
    // signal loop() would go on waiting and the test would hang.
    zel::eventfd_notify(tasks.stop_fd);
    tasks.loop();

    EXPECT_TRUE(tasks.running_tasks.empty());
    // The test still holds a reference, so the handler is alive here: its descriptors were closed
    // by the removal and not by its destructor.
    EXPECT_EQ(h->event_fd, -1);
    EXPECT_EQ(h->timer_fd, -1);
    EXPECT_EQ(open_fd_count(), fds_before);
    EXPECT_EQ(log.count(by_timer ? "TasksThread received retry signal on task reset_wifi"
                                 : "TasksThread received run signal on task reset_wifi"),
              1);
    EXPECT_EQ(log.count("Reporting status for command reset_wifi"), 0) << "next not called";
    for (const auto& line : log.lines()) {
      if (line.message.rfind("TasksThread received", 0) == 0) {
        EXPECT_NE(line.text.find("[tasks_thread.cpp:"), std::string::npos);
        EXPECT_NE(line.text.find("][loop()]: "), std::string::npos) << line.text;
      }
    }
    EXPECT_EQ(agent.requests().size(), 0u);
    // The name is free again.
    ASSERT_EQ(tasks.run_task(handler()), 0);
  }
}

// With the event descriptor, the timer and the stop signal all ready, the three events fit into
// one wait. The first removes the handler, so the second names a task that is gone and must be
// skipped without a log line or a step.
TEST_F(TasksThreadTest, Loop_IgnoresTheSecondDescriptorOfAHandlerRemovedInTheSameBatch) {
  TasksThread tasks;
  ASSERT_TRUE(start(tasks));
  stop_worker(tasks);
  auto h = handler();
  ASSERT_EQ(tasks.run_task(h), 0);
  h->finished = true;
  zel::time::timer_start(h->timer_fd, 1, 0, false);
  // The timer must have expired before loop() starts, or its event would not be in the same batch
  // and the test would prove nothing.
  ASSERT_TRUE(testsupport::wait_readable(h->timer_fd));
  zel::eventfd_notify(tasks.stop_fd);
  tasks.loop();
  EXPECT_TRUE(tasks.running_tasks.empty());
  EXPECT_EQ(log.count("TasksThread received run signal on task reset_wifi"), 1);
  EXPECT_EQ(log.count("TasksThread received retry signal on task reset_wifi"), 0);
}

// Four tasks and the stop signal make five ready descriptors. At three per wait, the first wait
// returns 3 and the second the remaining 2, which gives the two calls expected below.
TEST_F(TasksThreadTest, Loop_TakesAtMostThreeEventsPerWait) {
  TasksThread tasks;
  ASSERT_TRUE(start(tasks));
  stop_worker(tasks);
  const char* names[] = {"a", "b", "c", "d"};
  for (const char* name : names) {
    ASSERT_EQ(tasks.run_task(handler(name)), 0);
  }
  zel::eventfd_notify(tasks.stop_fd);
  // Clears the call counts, so that waits made by the stopped worker are not added to those of the
  // loop under test.
  faults::clear();
  tasks.loop();
  EXPECT_EQ(faults::max_events(), 3);
  EXPECT_EQ(faults::calls(faults::Call::kEpollWait), 2);
  for (const char* name : names) {
    EXPECT_EQ(log.count(std::string("TasksThread received run signal on task ") + name), 1);
  }
  EXPECT_EQ(agent.held(), 4u);
}

// A set that cannot be waited on is said once and then waited on slowly,
// not spun on; uninit still ends the thread at once.
TEST_F(TasksThreadTest, Loop_PausesWhenTheWaitFailsAndStillStops) {
  TasksThread tasks;
  faults::clear();
  faults::fail(faults::Call::kEpollWait, 1000000, 0, EBADF);
  ASSERT_TRUE(start(tasks));
  ASSERT_TRUE(wait_until([&] { return log.count("epoll_wait[9] Bad file descriptor") == 1; }));
  // The next wait comes after the whole pause of a second, never sooner: a
  // shorter pause would be a loop that spins, more slowly.
  const auto first = std::chrono::steady_clock::now();
  const int calls = faults::calls(faults::Call::kEpollWait);
  ASSERT_TRUE(wait_until([&] { return faults::calls(faults::Call::kEpollWait) > calls; }));
  EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(990))
      << "the loop did not pause after a failing wait";
  const auto start_stop = std::chrono::steady_clock::now();
  tasks.uninit();
  EXPECT_LT(std::chrono::steady_clock::now() - start_stop, std::chrono::milliseconds(500));
  EXPECT_EQ(log.count_level("epoll_wait[9] Bad file descriptor", 0), 1);
  faults::clear();
}

// With the stop signal first, both tasks are ready in the same batch but must not be stepped; with
// it last, both must be stepped before the loop quits.
TEST_F(TasksThreadTest, Loop_StopsAfterEarlierEventsAndDropsLaterOnes) {
  for (bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "stop first" : "stop last");
    log.clear();
    agent.clear_records();
    TasksThread tasks;
    ASSERT_TRUE(start(tasks));
    if (stop_first) {
      tasks.uninit();  // leaves the stop signal pending: it is first in the ready list
    } else {
      stop_worker(tasks);
    }
    ASSERT_EQ(tasks.run_task(handler("a")), 0);
    ASSERT_EQ(tasks.run_task(handler("b")), 0);
    if (!stop_first) {
      zel::eventfd_notify(tasks.stop_fd);
    }
    // The worker that was stopped above has logged its own quitting line. Clearing it lets the
    // count of 1 below stand for this pass alone.
    log.clear();
    tasks.loop();
    EXPECT_EQ(log.count("TasksThread received stop signal. Quitting..."), 1);
    EXPECT_EQ(agent.held(), stop_first ? 0u : 2u);
    EXPECT_EQ(log.count("TasksThread received run signal on task a"), stop_first ? 0 : 1);
    EXPECT_EQ(log.count("TasksThread received run signal on task b"), stop_first ? 0 : 1);
  }
}

TEST_F(TasksThreadTest, Uninit_ReturnsAtOnceWithoutInitAndWhenRepeated) {
  TasksThread never_started;
  never_started.uninit();
  never_started.uninit();
  TasksThread tasks;
  ASSERT_TRUE(start(tasks));
  tasks.uninit();
  tasks.uninit();
  EXPECT_FALSE(tasks.thread.joinable());
}

// One way for init to fail: the given call lets skip calls through and then fails once with error.
struct InitFailure {
  const char* name;
  faults::Call call;
  int skip;
  int error;
  const char* line;  // the message, with {} standing for descriptor numbers
};

TEST_F(TasksThreadTest, Init_ClosesWhatItOpenedOnEveryFailure) {
  // The cases follow the steps of init, so each later one has more to undo: the last fails with
  // the set and the stop descriptor already open.
  const InitFailure cases[] = {
      {"epoll set", faults::Call::kEpollCreate1, 0, EMFILE,
       "epoll_create1[24] Too many open files"},
      {"stop eventfd", faults::Call::kEventfd, 0, EMFILE, "eventfd[24] Too many open files"},
      {"stop registration", faults::Call::kEpollCtl, 0, EINVAL, "Error adding stop fd"},
      {"thread start", faults::Call::kThreadStart, 0, EAGAIN, "Failed to start the tasks thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.call == faults::Call::kThreadStart && !faults::can_fail_thread_start()) {
      continue;  // the sanitizers own pthread_create; the plain builds cover it
    }
    log.clear();
    const int fds_before = open_fd_count();
    {
      TasksThread tasks;
      faults::fail(c.call, 1, c.skip, c.error);
      EXPECT_FALSE(tasks.init(&agent));
      faults::clear();
      EXPECT_EQ(tasks.epoll_fd, -1);
      EXPECT_EQ(tasks.stop_fd, -1);
      EXPECT_FALSE(tasks.thread.joinable());
      EXPECT_EQ(open_fd_count(), fds_before);
      ASSERT_FALSE(log.lines().empty());
      // rfind with position 0 tests for a prefix, so the logged message may continue after the
      // expected text.
      EXPECT_EQ(log.lines().front().message.rfind(c.line, 0), 0u) << log.lines().front().message;
      EXPECT_EQ(log.lines().front().level, 0);
      EXPECT_NE(log.lines().front().text.find("[tasks_thread.cpp:"), std::string::npos);
      EXPECT_NE(log.lines().front().text.find("][init()]: "), std::string::npos);

      // Nothing is admitted into a set that is not there.
      auto h = handler();
      // run_task opens the task's event descriptor before it finds that the set is missing, so the
      // count below also checks that this descriptor is closed again.
      EXPECT_EQ(tasks.run_task(h), -1);
      EXPECT_THAT(log.lines().back().message,
                  ::testing::MatchesRegex("Error adding task fd [0-9]+ to epoll_fd -1"));
      EXPECT_EQ(open_fd_count(), fds_before);

      // A later success works.
      EXPECT_TRUE(tasks.init(&agent));
      EXPECT_EQ(tasks.run_task(handler()), 0);
      tasks.uninit();
    }
    // Checked once more after the destructor, which covers the successful init and admission at
    // the end of the case.
    EXPECT_EQ(open_fd_count(), fds_before);
  }
}

// One way for admission to fail. When timer_init is set, the call, skip and error fields are not
// used.
struct AdmitFailure {
  const char* name;
  bool timer_init;  // the timer stand-in fails instead of a system call
  faults::Call call;
  int skip;
  int error;
  const char* line;
};

TEST_F(TasksThreadTest, RunTask_ClosesWhatItOpenedOnEveryFailure) {
  const AdmitFailure cases[] = {
      {"event fd", false, faults::Call::kEventfd, 0, EMFILE, "eventfd[24] Too many open files"},
      {"event fd registration", false, faults::Call::kEpollCtl, 0, EINVAL, "Error adding task fd "},
      {"retry timer", true, faults::Call::kEventfd, 0, 0, "eventfd[24] Too many open files"},
      {"retry timer registration", false, faults::Call::kEpollCtl, 2, EINVAL,
       "Error adding task retry fd "},
  };
  // One thread serves all the cases, so whatever a failed admission left in the map or the set
  // would disturb the next handler, which has the same name.
  TasksThread tasks;
  ASSERT_TRUE(start(tasks));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const int fds_before = open_fd_count();
    auto h = handler();
    if (c.timer_init) {
      zel::time::testing::fail_next_init(1);
    } else {
      faults::fail(c.call, 1, c.skip, c.error);
    }
    EXPECT_EQ(tasks.run_task(h), -1);
    faults::clear();
    // h is still referenced here, so run_task itself must have closed the descriptors and reset
    // them.
    EXPECT_EQ(h->event_fd, -1);
    EXPECT_EQ(h->timer_fd, -1);
    EXPECT_TRUE(tasks.running_tasks.empty());
    EXPECT_TRUE(record("reset_wifi").empty());
    EXPECT_EQ(open_fd_count(), fds_before);
    ASSERT_EQ(log.lines().size(), 1u) << log.lines().back().message;
    EXPECT_EQ(log.lines()[0].message.rfind(c.line, 0), 0u) << log.lines()[0].message;
    EXPECT_EQ(log.lines()[0].level, 0);
  }
  auto later = handler();
  EXPECT_EQ(tasks.run_task(later), 0);
  ASSERT_TRUE(wait_until([&] { return agent.held() == 1; }));
  tasks.uninit();
}

TEST_F(TasksThreadTest, RunTask_AdmitsATaskWhoseRecordCannotBeWritten) {
  // Makes writes to keys under /tasks/ fail. The record matters to a later start and not to this
  // run, so the failure is logged and the task is still admitted and stepped.
  zel::setMgmt::testing::fail_keys(zel::setMgmt::testing::Op::kSet, "/tasks/");
  TasksThread tasks;
  ASSERT_TRUE(start(tasks));
  EXPECT_EQ(tasks.run_task(handler()), 0);
  EXPECT_EQ(log.count_level("Failed to save task reset_wifi", 0), 1);
  ASSERT_TRUE(wait_until([&] { return agent.held() == 1; }));
  tasks.uninit();
}

TEST_F(TasksThreadTest, Init_AfterUninitRunsTheKeptHandlersAgain) {
  // The agent now answers by itself, so the handler can run through to its end and be removed.
  agent.set_manual(false);
  TasksThread tasks;
  ASSERT_TRUE(start(tasks));
  tasks.uninit();
  auto h = handler();
  ASSERT_EQ(tasks.run_task(h), 0);  // kept, but nothing steps it now
  ASSERT_TRUE(start(tasks));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(tasks.tasks_mutex);
    return tasks.running_tasks.empty();
  }));
  tasks.uninit();
  // Counts the requests of one complete run; a handler stepped through twice because of the
  // restart would exceed it.
  EXPECT_EQ(agent.requests().size(), 4u);
  // The map is empty, so this lets go of the test's own reference before the record is checked.
  h.reset();
  EXPECT_TRUE(record("reset_wifi").empty());
}

// A step that throws, whatever it throws, is a failed start: logged, then
// the back-off and a new attempt; the loop goes on with the other tasks.
TEST_F(TasksThreadTest, Loop_RetriesAStepThatThrowsAfterItsBackoff) {
  std::atomic<int> calls[2] = {{0}, {0}};
  const std::function<bool()> throwers[] = {[&]() -> bool {
                                              ++calls[0];
                                              throw std::runtime_error("boom");
                                            },
                                            [&]() -> bool {
                                              ++calls[1];
                                              throw 7;
                                            }};
  const char* lines[] = {"boom", "unknown exception"};
  TasksThread tasks;
  ASSERT_TRUE(start(tasks));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string name = "task" + std::to_string(i);
    auto failing = handler(name);
    failing->states.at(Task::kReportRunning).fn = throwers[i];
    ASSERT_EQ(tasks.run_task(failing), 0);
    const int fd = failing->timer_fd;
    const std::string line = "Step of task " + name + " in state 0 failed: " + lines[i];
    // Each failure waits its back-off (scaled): 2, 4, 8 ... ms, on the task's
    // own timer, and nothing else is armed there.
    ASSERT_TRUE(wait_until([&] { return calls[i] >= 4; })) << "the task wedged";
    EXPECT_GE(log.count_level(line, 0), 3);
    std::vector<std::int32_t> delays;
    for (const auto& armed : zel::time::testing::armed()) {
      if (armed.fd == fd) {
        EXPECT_EQ(armed.interval, 0);
        delays.push_back(armed.seconds);
      }
    }
    ASSERT_GE(delays.size(), 3u);
    EXPECT_EQ(std::vector<std::int32_t>(delays.begin(), delays.begin() + 3),
              (std::vector<std::int32_t>{2, 4, 8}));
  }
  // The loop still steps other tasks.
  ASSERT_EQ(tasks.run_task(handler()), 0);
  ASSERT_TRUE(wait_until([&] { return agent.held() == 1; }));
  tasks.uninit();
}

// A task timer that fails to arm (a back-off here, the first of several)
// is armed again at the ticker's next tick: the task goes on, never waits
// for nothing.
TEST_F(TasksThreadTest, Backoff_WhoseTimerFailsToArmIsArmedAgainAtTheNextTick) {
  zch::testing::set_request_deadline(10);  // ticks of 1 s, scaled to 1 ms
  for (const int failed : {1, 3}) {
    SCOPED_TRACE(std::to_string(failed) + " failed arms");
    log.clear();
    std::atomic<int> calls{0};
    TasksThread tasks;
    ASSERT_TRUE(start(tasks));
    auto failing = handler("task" + std::to_string(failed));
    failing->states.at(Task::kReportRunning).fn = [&]() -> bool {
      ++calls;
      return false;
    };
    zel::time::testing::fail_next_start(failed, 2, 2);
    ASSERT_EQ(tasks.run_task(failing), 0);
    ASSERT_TRUE(wait_until([&] { return calls >= 3; })) << "the task waits for nothing";
    // Said once, at the failed arm; the tries at each tick say nothing.
    EXPECT_EQ(log.count_level("Timer of task " + failing->task->name +
                                  " not armed for 2s: tried again at each tick",
                              0),
              1);
    tasks.uninit();
  }
  zch::testing::set_request_deadline(0);
}

TEST_F(TasksThreadTest, Destructor_StopsTheThreadAndClosesEveryDescriptor) {
  const int fds_before = open_fd_count();
  {
    TasksThread tasks;
    ASSERT_TRUE(start(tasks));
    ASSERT_EQ(tasks.run_task(handler("a")), 0);
    ASSERT_EQ(tasks.run_task(handler("b")), 0);
    // Both reports are unanswered when the scope ends, so the destructor runs without uninit and
    // with tasks still in progress.
    ASSERT_TRUE(wait_until([&] { return agent.held() == 2; }));
  }
  EXPECT_EQ(open_fd_count(), fds_before);
  // Unfinished tasks keep their records for the next start.
  EXPECT_FALSE(record("a").empty());
  EXPECT_FALSE(record("b").empty());
}

}  // namespace

// One failed arm of the deadline timer, whichever it is, must not stop the
// ticker: the pending completion still reaches its deadline, and the failure
// is said. The arms come from the completion (the first) and from the ticks.
TEST_F(TasksThreadTest, DeadlineTicker_GoesOnAfterAnArmFails) {
  zch::testing::set_request_deadline(10);  // ticks of 1 s, scaled to 1 ms
  for (const int failed_arm : {1, 2, 3}) {
    SCOPED_TRACE("arm " + std::to_string(failed_arm) + " fails");
    log.clear();
    TasksThread tasks;
    ASSERT_TRUE(start(tasks));
    std::mutex mutex;
    std::vector<std::string> done;
    auto context = std::make_unique<zch::CompletionContext>();
    context->status_text = "done";
    context->done = [&](std::string status) {
      std::lock_guard<std::mutex> lock(mutex);
      done.push_back(std::move(status));
    };
    faults::fail(faults::Call::kTimerSettime, 1, failed_arm - 1);
    zch::pending_requests().add_completion(std::move(context), tasks.deadline_tick());
    tasks.watch_deadlines();
    // One tick in the wait's place lasts a real second here.
    EXPECT_TRUE(wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return !done.empty();
        },
        std::chrono::milliseconds(10000)))
        << "the continuation never came: the ticker stopped";
    EXPECT_GE(tasks.deadline_tick(), zch::kDeadlineTicks + 1) << "continued before its deadline";
    EXPECT_EQ(log.count_level("Deadline timer not armed: the tasks thread ticks in its place", 0),
              1);
    faults::clear();
    tasks.uninit();
  }
  zch::testing::set_request_deadline(0);
}

// A copy kept loaded after uninit holds none of the thread's own
// descriptors; the next init opens them again, and a handler kept across
// the gap still gets its steps in the new set.
TEST_F(TasksThreadTest, ReleaseDescriptors_ClosesTheThreeAndInitOpensThemAgain) {
  const int fds_before = open_fd_count();
  TasksThread tasks;
  ASSERT_TRUE(start(tasks));
  tasks.uninit();
  tasks.release_descriptors();
  EXPECT_EQ(open_fd_count(), fds_before);
  EXPECT_EQ(tasks.epoll_fd, -1);
  EXPECT_EQ(tasks.stop_fd, -1);
  EXPECT_EQ(tasks.deadline_fd, -1);
  ASSERT_TRUE(start(tasks));
  auto h = handler();
  ASSERT_EQ(tasks.run_task(h), 0);
  ASSERT_TRUE(wait_until([&] { return agent.held() == 1; }));
  tasks.uninit();
  tasks.release_descriptors();
  // Answered while nothing waits on the handler's descriptors.
  ASSERT_TRUE(agent.answer_next());
  ASSERT_TRUE(wait_until([&] { return agent.held() == 0; }));
  agent.set_manual(false);
  ASSERT_TRUE(start(tasks));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(tasks.tasks_mutex);
    return tasks.running_tasks.empty();
  })) << "the kept handler was not stepped in the new set";
  tasks.uninit();
  EXPECT_EQ(agent.requests().size(), 4u);
  h.reset();
}

// Completions made while one is pending, within one tick period: the ticker
// already runs, so none arms its timer again (an arm of a one-shot timer
// puts its tick off, and completions that keep coming would hold every
// deadline back), and each ends at its own deadline: the first at tick
// kDeadlineTicks + 1, the later ones as many ticks after their own.
TEST_F(TasksThreadTest, DeadlineTicker_CompletionsWhileOneIsPendingArmNothingExtra) {
  zch::testing::set_request_deadline(10);  // ticks of 1 s
  zel::time::set_scale(0.01);              // of 10 ms
  TasksThread tasks;
  ASSERT_TRUE(start(tasks));
  std::mutex mutex;
  std::map<std::string, std::uint32_t> ended_at;  // the tick of each continuation
  auto add = [&](const std::string& name) {
    auto context = std::make_unique<zch::CompletionContext>();
    context->status_text = "done";
    context->done = [&, name](std::string) {
      std::lock_guard<std::mutex> lock(mutex);
      ended_at[name] = tasks.deadline_tick();
    };
    const std::uint32_t now = tasks.deadline_tick();
    zch::pending_requests().add_completion(std::move(context), now);
    tasks.watch_deadlines();
    return now;
  };
  const std::uint32_t first = add("first");
  ASSERT_TRUE(wait_until([&] { return tasks.deadline_tick() >= first + 3; }));
  std::map<std::string, std::uint32_t> made_at;
  for (const char* name : {"b", "c", "d"}) {
    made_at[name] = add(name);
  }
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return ended_at.size() == 4;
  })) << "a continuation never came";
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(ended_at["first"], first + zch::kDeadlineTicks + 1);
  for (const auto& made : made_at) {
    EXPECT_EQ(ended_at[made.first], made.second + zch::kDeadlineTicks + 1) << made.first;
  }
  // One arm per tick: the first completion's, then one at each tick that
  // still found one pending; the last tick found none.
  int arms = 0;
  for (const auto& armed : zel::time::testing::armed()) {
    arms += armed.fd == tasks.deadline_fd ? 1 : 0;
  }
  EXPECT_EQ(arms, static_cast<int>(tasks.deadline_tick()));
  tasks.uninit();
  zch::testing::set_request_deadline(0);
}
