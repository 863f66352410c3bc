// The run's summary: one row per command id with what became of it, fed by
// the recorder under its lock. Rows are judged only when printed, so that a
// late request or store read can still correct an early guess.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zelhost {

// "1 request", "2 requests".
std::string plural(int n, const char* one, const char* many);

class Summary {
 public:
  enum class Kind { kDirect, kTask, kExpired, kUnknown };

  // A command event; drop_reason is empty when the plug-in takes it.
  // running_id: the command id of the task of that name in the store, if any.
  void on_event(const std::string& id, const std::string& command, Kind kind,
                const std::string& drop_reason, const std::string& running_id, std::int64_t at);
  // An expired command handed to handle_cmd; started: a report was started.
  void on_expire(const std::string& id, const std::string& command, bool started, std::int64_t at);
  // A task record seen in the store (a recovered task gets its row here).
  void on_record(const std::string& id, const std::string& task, int state, std::int64_t at);
  void on_record_removed(const std::string& id, std::int64_t at);
  // A request for a state group (0, 3, 4, 5) of command id, sent or refused.
  void on_attempt(const std::string& id, int group, bool refused, const std::string& status);
  void on_answer(const std::string& id, int group, std::uint32_t status, const std::string& text,
                 std::int64_t at);

  // The table, and what needs a look (the summary's last line).
  void print(std::FILE* out, std::int64_t now) const;
  std::string attention() const;

 private:
  struct Row {
    std::string id;
    std::string command;
    Kind kind = Kind::kUnknown;
    bool recovered = false;
    int first_state = -1;  // of a recovered task, when first seen
    int deliveries = 0;
    std::string drop_reason;
    std::string running_id;  // set when a task of that name ran another command
    bool expire_started = true;
    std::int64_t start = 0;
    std::int64_t end = -1;
    std::map<int, int> attempts;  // state group: requests sent or refused
    std::string command_status;   // of the last completion report
    int complete_sent = 0;
    int complete_answers = 0;
    bool complete_accepted = false;
    std::uint32_t complete_status = 0;  // the cloud's status of the last answer
    std::string complete_text;
    bool in_store = false;
    int state = -1;
    bool finished = false;
  };
  struct Verdict {
    std::string text;
    const char* attention;  // null: nothing to look at
  };

  Row& row(const std::string& id);
  Verdict judge(const Row& row) const;
  static bool ran(const Row& row) { return !row.attempts.empty() || row.in_store || row.finished; }
  static std::string attempts_text(const Row& row);

  std::vector<Row> rows_;
  std::map<std::string, std::size_t> index_;
};

}  // namespace zelhost
