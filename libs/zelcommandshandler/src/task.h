// A task: the lasting record of one long-running command, kept in the
// settings store below /tasks/<name> so that it survives a restart.
#pragma once

#include <jansson.h>

#include <memory>
#include <string>

#include "json_ptr.h"
#include "zel/path.h"

// The settings key below which every task keeps its record.
inline constexpr const char kTasksKey[] = "/tasks";

class Task {
 public:
  // Persisted as decimal text; keep in step with the handler's state table.
  enum State : int {
    kReportRunning = 0,
    kConfig = 1,
    kRun = 2,
    kCompleteCommand = 3,
    kReportSummary = 4,
    kReportIdle = 5,
    kFinish = 6,
  };

  // Deep-copies params; touches neither the store nor the caller's value.
  Task(std::string name, const char* command_id, json_t* params);
  // With its record's path already built (a record read back).
  Task(std::string name, const char* command_id, json_t* params, zel::path record);
  // Removes the record only when this task wrote it and has finished: an
  // unfinished task resumes at the next start, and a refused duplicate never
  // removes the record of the running task of the same name.
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  bool serialize();
  bool setter_update();
  static std::shared_ptr<Task> deserialize(std::string name);
  // The key of the record of the task called name.
  static zel::path record_path(const std::string& name);

  // What a read of the record below /tasks/<name> found.
  enum class Read {
    kTask,        // a task to run
    kUnusable,    // the record itself is at fault: it can never make a task
    kUnreadable,  // the store failed to read it now: keep it for the next start
    kGone,        // no longer there: deleted since it was listed
  };
  static Read read(const std::string& name, std::shared_ptr<Task>& task);

  int state = kReportRunning;
  std::string name;
  std::string command_id;
  zch::JsonPtr detailed_status;
  zch::JsonPtr params;
  zel::path path;
  bool saved = false;
  // Set once this task starts writing its record: from then on the record is its own.
  bool owns_record = false;

  // Starts that resumed a work step and died in it, kept as the record's
  // extra member "interrupted" ("<count>:<state>") only while not zero.
  struct Interruptions {
    int count = 0;
    // The state the stored count refers to: kConfig or kRun, else -1.
    int counted_state = -1;
    // False when the store could not tell the count at recovery.
    bool known = true;
  };
  Interruptions interruptions;

  // One more interrupted start, written before the step is resumed. False
  // when the count is unknown, so that nothing is decided on it.
  bool count_interruption();
  // The task has left the counted state: the count starts again.
  void clear_interruptions();

 private:
  std::string key(const char* member) const;
  bool write_state();
  bool write_detailed_status();
  void read_interruptions(int stored_state, class RecordMembers& members);

  // The two keys written at every change of state, built on first use.
  std::string state_key_;
  std::string status_key_;
};

// The params text for a log line: member names kept, every value masked.
std::string mask_params_text(const std::string& params_text);
