#include "summary.h"

#include <algorithm>
#include <utility>

namespace zelhost {
namespace {

const char* kind_label(Summary::Kind kind) {
  switch (kind) {
    case Summary::Kind::kDirect:
      return "direct";
    case Summary::Kind::kTask:
      return "task";
    case Summary::Kind::kExpired:
      return "expired";
    case Summary::Kind::kUnknown:
      break;
  }
  return "-";
}

const char* group_name(int group) {
  switch (group) {
    case 0:
      return "running";
    case 3:
      return "complete";
    case 4:
      return "summary";
    case 5:
      return "idle";
    default:
      return "other";
  }
}

}  // namespace

std::string plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

namespace {

std::string seconds(std::int64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(us) / 1e6);
  return text;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The categories of the closing line, in the order it names them.
constexpr const char* kNeverCompleted = "never completed";
constexpr const char* kDropped = "dropped";
constexpr const char* kDuplicate = "refused as a duplicate";
constexpr const char* kLeft = "left unfinished in the store";

}  // namespace

Summary::Row& Summary::row(const std::string& id) {
  auto it = index_.find(id);
  if (it != index_.end()) {
    return rows_[it->second];
  }
  index_.emplace(id, rows_.size());
  rows_.emplace_back();
  rows_.back().id = id;
  return rows_.back();
}

void Summary::on_event(const std::string& id, const std::string& command, Kind kind,
                       const std::string& drop_reason, const std::string& running_id,
                       std::int64_t at) {
  Row& r = row(id);
  if (r.deliveries++ == 0) {
    r.start = at;
  }
  r.command = command;
  r.kind = kind;
  r.recovered = false;  // its record may have been seen before this call
  r.drop_reason = drop_reason;
  // The same id delivered again while its own task runs is a duplicate too.
  if (!running_id.empty()) {
    r.running_id = running_id;
  }
}

void Summary::on_expire(const std::string& id, const std::string& command, bool started,
                        std::int64_t at) {
  Row& r = row(id);
  if (r.deliveries++ == 0) {
    r.start = at;
  }
  r.command = command;
  r.kind = Kind::kExpired;
  r.expire_started = started;
}

void Summary::on_record(const std::string& id, const std::string& task, int state,
                        std::int64_t at) {
  const bool known = index_.count(id) != 0;
  Row& r = row(id);
  if (!known) {
    // Not delivered in this run: recovered from an earlier one.
    r.recovered = true;
    r.first_state = state;
    r.kind = Kind::kTask;
    r.command = task;
    r.start = at;
  }
  r.in_store = true;
  r.state = state;
}

void Summary::on_record_removed(const std::string& id, std::int64_t at) {
  Row& r = row(id);
  r.in_store = false;
  r.finished = true;
  r.end = at;
}

void Summary::on_attempt(const std::string& id, int group, bool refused,
                         const std::string& status) {
  Row& r = row(id);
  ++r.attempts[group];
  if (group == 3) {
    r.command_status = status;
    if (!refused) {
      ++r.complete_sent;
    }
  }
}

void Summary::on_answer(const std::string& id, int group, std::uint32_t status,
                        const std::string& text, std::int64_t at) {
  if (group != 3) {
    return;
  }
  Row& r = row(id);
  ++r.complete_answers;
  r.complete_status = status;
  r.complete_text = text;
  // A task ends when its record goes; any other command with its report's answer.
  r.complete_accepted = r.complete_accepted || status == 0;
  if (r.kind != Kind::kTask) {
    r.end = at;
  }
}

std::string Summary::attempts_text(const Row& row) {
  std::string text;
  for (const auto& entry : row.attempts) {
    text += (text.empty() ? "" : ", ") + std::string(group_name(entry.first)) + " " +
            std::to_string(entry.second);
    if (entry.second > 1) {
      text += " (" + plural(entry.second - 1, "retry", "retries") + ")";
    }
  }
  return text.empty() ? "-" : text;
}

Summary::Verdict Summary::judge(const Row& r) const {
  if (!r.drop_reason.empty()) {
    return {"dropped: " + r.drop_reason, kDropped};
  }
  // Anything the command did itself outweighs a guess made at delivery. A
  // task that never ran while another of its name did was refused for it,
  // even where the other's record was not yet written at delivery.
  if (r.kind == Kind::kTask && !ran(r)) {
    std::string running = r.running_id;
    for (const Row& other : rows_) {
      if (running.empty() && other.id != r.id && other.kind == Kind::kTask &&
          other.command == r.command && ran(other) && other.start <= r.start &&
          (other.end < 0 || other.end >= r.start)) {
        running = other.id;
      }
    }
    if (!running.empty()) {
      return {"refused as a duplicate: task " + r.command + " was running command " + running,
              kDuplicate};
    }
  }
  if (r.kind == Kind::kExpired && !r.expire_started) {
    return {"expired; handle_cmd started no report", kNeverCompleted};
  }
  // A task recovered past its completion state reported it in an earlier run.
  const bool completed_before = r.recovered && r.first_state > 3 && r.complete_sent == 0;
  std::string text;
  if (completed_before) {
    text = "its completion was reported by an earlier run";
  } else if (r.complete_accepted) {
    text = r.kind == Kind::kExpired ? "expired, reported"
                                    : "completed with status " + quoted(r.command_status);
  } else if (r.complete_answers > 0) {
    text = "completion answered with status " + std::to_string(r.complete_status) + " " +
           quoted(r.complete_text);
  } else if (r.complete_sent > 0) {
    text = "still unanswered at the end";
  } else {
    text = "no completion report reached the cloud";
  }
  if (r.recovered) {
    text = "recovered from the store in state " + std::to_string(r.first_state) + "; " + text;
  }
  if (r.in_store) {
    return {text + "; left in the store in state " + std::to_string(r.state), kLeft};
  }
  const bool completed = r.complete_accepted || completed_before;
  if (r.finished && !completed) {
    text += "; the task went on and finished";
  }
  return {text, completed ? nullptr : kNeverCompleted};
}

void Summary::print(std::FILE* out, std::int64_t now) const {
  std::fprintf(out, "zelhost summary\n");
  if (rows_.empty()) {
    std::fprintf(out, "  no command\n");
  }
  struct Line {
    std::string cells[6];
  };
  std::vector<Line> lines;
  lines.push_back({{"command id", "command", "kind", "took", "attempts per state", "outcome"}});
  for (const Row& r : rows_) {
    Verdict verdict = judge(r);
    // Nothing ran for a dropped or refused command, so nothing took time.
    const bool idle = verdict.attention == kDropped || verdict.attention == kDuplicate ||
                      (r.kind == Kind::kTask && !ran(r)) ||
                      (r.kind == Kind::kExpired && !r.expire_started);
    const std::string took = r.end >= 0 ? seconds(r.end - r.start)
                             : idle     ? "-"
                                        : "over " + seconds(now - r.start);
    if (r.deliveries > 1) {
      verdict.text += " (delivered " + std::to_string(r.deliveries) + " times)";
    }
    lines.push_back({{r.id, r.command.empty() ? "-" : r.command, kind_label(r.kind), took,
                      attempts_text(r), verdict.text}});
  }
  if (!rows_.empty()) {
    std::size_t width[5] = {};
    for (const Line& line : lines) {
      for (int i = 0; i < 5; ++i) {
        width[i] = std::max(width[i], line.cells[i].size());
      }
    }
    for (const Line& line : lines) {
      std::fprintf(out, " ");
      for (int i = 0; i < 5; ++i) {
        std::fprintf(out, " %-*s", static_cast<int>(width[i]), line.cells[i].c_str());
      }
      std::fprintf(out, " %s\n", line.cells[5].c_str());
    }
  }
}

std::string Summary::attention() const {
  std::map<const char*, std::vector<std::string>> ids;
  for (const Row& r : rows_) {
    const Verdict verdict = judge(r);
    if (verdict.attention != nullptr) {
      ids[verdict.attention].push_back(r.id);
    }
  }
  std::string needs;
  for (const char* category : {kNeverCompleted, kLeft, kDropped, kDuplicate}) {
    auto it = ids.find(category);
    if (it == ids.end()) {
      continue;
    }
    std::string list;
    for (const auto& id : it->second) {
      list += (list.empty() ? "" : ", ") + id;
    }
    needs += (needs.empty() ? "" : "; ") +
             plural(static_cast<int>(it->second.size()), "command", "commands") + " " + category +
             " (" + list + ")";
  }
  return needs.empty() ? "none, every command completed" : needs;
}

}  // namespace zelhost
