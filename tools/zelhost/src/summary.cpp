#include "summary.h"

#include <algorithm>
#include <utility>

#include "text.h"

namespace zelhost {
namespace {

// The switch has no default label, so a compiler that checks enum switches can point out a new
// kind that lacks a name.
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

// The numbers are the state groups that on_attempt counts by. 3 and 4 are also tested by number
// there, and 3 in on_answer, so a renumbering must change them all.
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

// Rounds to milliseconds: 1234567 becomes "1.235 s".
std::string seconds(std::int64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(us) / 1e6);
  return text;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The categories of the closing line, in the order it names them.
enum : int {
  kRejected,
  kNeverCompleted,
  kFailed,
  kLeft,
  kLost,
  kRecordDropped,
  kKept,
  kDropped,
  kDuplicate,
  kCategoryCount
};
struct Category {
  const char* one;
  const char* many;
  const char* what;
};
constexpr Category kCategories[kCategoryCount] = {
    {"command", "commands", "rejected: the cloud answered its completion with a failure"},
    {"command", "commands", "never completed"},
    {"task", "tasks", "reported a failure"},
    {"command", "commands", "left unfinished in the store"},
    {"command", "commands", "lost with the in-memory store"},
    {"task record", "task records", "dropped as unreadable"},
    {"task record", "task records", "kept in the store unrun by the plug-in"},
    {"command", "commands", "dropped"},
    {"command", "commands", "refused as a duplicate"},
};

}  // namespace

// Zero takes the plural form, as in "0 tasks".
std::string plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Hands out an index because adding a row may move the others; take a reference to a row only
// after the last add_row.
Summary::RowId Summary::add_row(const std::string& id) {
  rows_.emplace_back();
  rows_.back().id = id;
  return rows_.size() - 1;
}

Summary::RowId Summary::deliver(const std::string& id, const std::string& command, Kind kind,
                                std::int64_t at) {
  const RowId r = add_row(id);
  Row& row = rows_[r];
  row.delivered = true;
  // The row keeps its own number while the count for the id goes on growing, which later gives
  // "delivery 2 of 3".
  row.delivery = ++deliveries_[id];
  row.command = command;
  row.kind = kind;
  row.start = at;
  return r;
}

// The current holder of the task counts only if it has the same id, since another command may be
// running under that task name. Callers must compare the result with rows_.size() before they use
// it.
Summary::RowId Summary::task_row(const std::string& id, const std::string& task) const {
  const auto holder = holder_.find(task);
  if (holder != holder_.end() && rows_[holder->second].id == id) {
    return holder->second;
  }
  // A record seen before its event was told.
  for (RowId r = 0; r < rows_.size(); ++r) {
    if (rows_[r].awaiting_event && rows_[r].id == id && rows_[r].command == task) {
      return r;
    }
  }
  return rows_.size();
}

void Summary::on_redelivery(const std::string& id, const std::string& command, bool from_ledger,
                            const std::string& status, std::int64_t at) {
  const auto how = from_ledger ? Row::Redelivery::kLedger : Row::Redelivery::kInFlight;
  // The agent queues events: the delivery's row is usually there already,
  // the newest of that id that has not run.
  for (RowId i = rows_.size(); i-- > 0;) {
    // Going from the newest row passes over the delivery that ran. With rows 0 (ran) and 1 for one
    // id, the notice marks row 1; a later notice finds row 1 taken and needs a newer row.
    Row& row = rows_[i];
    if (row.id == id && row.command == command && row.delivered &&
        row.redelivery == Row::Redelivery::kNone && !ran(row)) {
      row.redelivery = how;
      row.ledger_status = status;
      return;
    }
  }
  // No row fits, so the notice came before its event. This row is not counted as a delivery until
  // on_event claims it, which keeps the delivery from being counted twice.
  Row& row = rows_[add_row(id)];
  row.command = command;
  row.start = at;
  row.redelivery = how;
  row.awaiting_redelivery_event = true;
  row.ledger_status = status;
}

// Tries three sources in order: a row opened by a redelivery notice, a task row opened by its
// record, and last a new row. A dropped event goes straight to a new row, because the plug-in did
// not take it and so cannot have reported on it earlier.
void Summary::on_event(const std::string& id, const std::string& command, Kind kind,
                       const std::string& drop_reason, const std::string& running_id,
                       std::int64_t at) {
  RowId r = rows_.size();
  // The plug-in said what it made of this delivery while it handled it.
  for (RowId i = 0; i < rows_.size() && drop_reason.empty(); ++i) {
    Row& row = rows_[i];
    if (row.awaiting_redelivery_event && row.id == id && row.command == command) {
      row.awaiting_redelivery_event = false;
      row.delivered = true;
      row.delivery = ++deliveries_[id];
      row.kind = kind;
      row.start = std::min(row.start, at);
      return;
    }
  }
  if (kind == Kind::kTask && drop_reason.empty()) {
    // The plug-in may have admitted the command, and zelhost seen its record,
    // before this call.
    for (RowId i = 0; i < rows_.size(); ++i) {
      if (rows_[i].awaiting_event && rows_[i].id == id && rows_[i].command == command) {
        r = i;
        break;
      }
    }
  }
  if (r == rows_.size()) {
    r = deliver(id, command, kind, at);
  } else {
    // The row was opened by on_record, which already set its command and kind; only the delivery's
    // own data is missing.
    Row& claimed = rows_[r];
    claimed.awaiting_event = false;
    claimed.delivered = true;
    claimed.delivery = ++deliveries_[id];
    // The earlier of the two times is the start, whichever call came first.
    claimed.start = std::min(claimed.start, at);
  }
  Row& row = rows_[r];
  row.drop_reason = drop_reason;
  // A row whose own record is in the store is not a duplicate of itself.
  if (!row.admitted) {
    row.running_id = running_id;
  }
}

// Each expired command gets a row of its own and counts as a delivery of its id.
void Summary::on_expire(const std::string& id, const std::string& command, bool started,
                        std::int64_t at) {
  rows_[deliver(id, command, Kind::kExpired, at)].expire_started = started;
}

void Summary::on_expire_not_started(const std::string& id) {
  // Searches from the newest row, so that the latest expiry of an id is corrected and an earlier
  // one keeps its result.
  for (RowId i = rows_.size(); i > 0; --i) {
    Row& row = rows_[i - 1];
    if (row.kind == Kind::kExpired && row.id == id) {
      row.expire_started = false;
      return;
    }
  }
}

void Summary::on_record_kept(const std::string& task, const std::string& why) {
  const auto holder = holder_.find(task);
  if (holder != holder_.end()) {
    rows_[holder->second].kept = why;
  }
}

void Summary::on_record(const std::string& id, const std::string& task, int state, bool recovered,
                        std::int64_t at, const std::string& state_text) {
  RowId r = task_row(id, task);
  if (r == rows_.size()) {
    // The oldest delivery of that id and task not yet admitted.
    for (RowId i = 0; i < rows_.size(); ++i) {
      const Row& row = rows_[i];
      if (row.delivered && !row.admitted && row.id == id && row.command == task &&
          row.kind == Kind::kTask && row.drop_reason.empty()) {
        r = i;
        break;
      }
    }
  }
  if (r == rows_.size()) {
    r = add_row(id);
    Row& row = rows_[r];
    row.kind = Kind::kTask;
    row.command = task;
    row.start = at;
    if (recovered) {
      row.recovered = true;
      row.first_state = state;
      row.first_state_text = state_text;
    } else {
      row.awaiting_event = true;
    }
  }
  Row& row = rows_[r];
  row.admitted = true;
  row.in_store = true;
  row.state = state;
  holder_[task] = r;
}

void Summary::on_record_gone(const std::string& id, const std::string& task, bool dropped,
                             std::int64_t at) {
  // The row must be found before the holder entry is erased, since that entry is how it is found.
  const RowId r = task_row(id, task);
  if (r == rows_.size()) {
    return;
  }
  Row& row = rows_[r];
  row.in_store = false;
  (dropped ? row.record_dropped : row.finished) = true;
  // This is the end of a task's time, even if its completion was answered long before.
  row.end = at;
  holder_.erase(task);
}

// The returned row must be handed to on_answer with the answer, because an id alone may match
// several deliveries.
Summary::RowId Summary::on_attempt(const std::string& id, const std::string& task, int group,
                                   bool refused, const std::string& status) {
  RowId r = rows_.size();
  // A ledger's answer: the row of that delivery, whatever its kind.
  for (RowId i = 0; i < rows_.size() && group == 3; ++i) {
    // A ledger row takes just one completion, so with two such redeliveries of an id the second
    // completion goes to the second row.
    if (rows_[i].id == id && rows_[i].redelivery == Row::Redelivery::kLedger &&
        rows_[i].attempts.count(3) == 0) {
      r = i;
      break;
    }
  }
  if (r == rows_.size() && !task.empty()) {
    r = task_row(id, task);
  } else if (r == rows_.size()) {
    // A direct command makes one completion: the oldest delivery without one.
    for (RowId i = 0; i < rows_.size(); ++i) {
      if (rows_[i].id == id && rows_[i].delivered && rows_[i].kind != Kind::kTask &&
          rows_[i].redelivery == Row::Redelivery::kNone && rows_[i].attempts.count(3) == 0) {
        r = i;
        break;
      }
    }
  }
  // Last resort: the newest row of that id, of whatever kind, so that the attempt is still counted
  // with its command.
  for (RowId i = rows_.size(); r == rows_.size() && i-- > 0;) {
    if (rows_[i].id == id) {
      r = i;
    }
  }
  if (r == rows_.size()) {
    // Nothing is known of this id yet, so it gets a row that is not marked as delivered.
    r = add_row(id);
    if (!task.empty()) {
      rows_[r].kind = Kind::kTask;
      rows_[r].command = task;
    }
  }
  Row& row = rows_[r];
  // Refused attempts count here but not in complete_sent, which lets judge() tell a report without
  // an answer from one that never went out.
  ++row.attempts[group];
  if (group == 3) {
    row.command_status = status;
    if (!refused) {
      ++row.complete_sent;
    }
  } else if (group == 4) {
    row.summary_status = status;
  }
  return r;
}

void Summary::on_answer(RowId r, int group, std::uint32_t status, const std::string& text,
                        std::int64_t at, std::int64_t latency_us, std::int64_t full_latency_us) {
  if (r >= rows_.size()) {
    return;
  }
  Row& row = rows_[r];
  if (full_latency_us > latency_us) {
    row.waits.push_back({at - latency_us, latency_us, full_latency_us});
  }
  if (group != 3) {
    return;
  }
  ++row.complete_answers;
  row.complete_status = status;
  row.complete_text = text;
  // A task ends when its record goes; any other command, and a ledger's
  // answer, with its report's answer.
  row.complete_accepted = row.complete_accepted || status == 0;
  if ((row.kind != Kind::kTask || row.redelivery == Row::Redelivery::kLedger) &&
      !row.ended_by_deadline) {
    row.end = at;
  }
}

void Summary::on_summary_not_object(RowId r, const std::string& text) {
  if (r < rows_.size()) {
    rows_[r].summary_not_object = text;
  }
}

void Summary::on_deadline(RowId r, std::int32_t seconds, std::int64_t real_us, std::int64_t at) {
  if (r >= rows_.size()) {
    return;
  }
  Row& row = rows_[r];
  row.deadlines.push_back(seconds);
  row.waits.push_back({at - real_us, real_us, static_cast<std::int64_t>(seconds) * 1000000});
  // A direct command goes on with a failure at its deadline: that is its end.
  if (row.kind != Kind::kTask && row.end < 0) {
    row.end = at;
    row.ended_by_deadline = true;
  }
}

void Summary::on_backoff(const std::string& task, std::int32_t delay, std::int64_t real_us,
                         std::int64_t at) {
  // A back-off names only its task, so without a current record there is no row to charge it to
  // and it is ignored.
  const auto holder = holder_.find(task);
  if (holder == holder_.end()) {
    return;
  }
  Row& row = rows_[holder->second];
  ++row.backoffs;
  // The delay is widened before the multiplication, since from 2148 seconds on the microseconds no
  // longer fit in 32 bits.
  row.waits.push_back({at, real_us, static_cast<std::int64_t>(delay) * 1000000});
}

// Device time: real time, with each back-off delay, cloud latency and answer
// deadline at its full length for the part of it that fell within the row's time.
std::int64_t Summary::took(const Row& row, std::int64_t now) const {
  // A negative end means the row is still open, so its time runs up to now.
  const std::int64_t end = row.end >= 0 ? row.end : now;
  double total = static_cast<double>(end - row.start);
  for (const Wait& w : row.waits) {
    const std::int64_t from = std::max(row.start, w.begin);
    const std::int64_t to = std::min(end, w.begin + w.real);
    // A wait with no real length cannot be scaled by its overlap, and dividing by it would fail.
    // It counts in full if its moment lies within the row's time.
    if (w.real <= 0) {
      total += w.begin >= row.start && w.begin <= end ? static_cast<double>(w.full) : 0.0;
    } else if (to > from) {
      // Adds only what scaling cut off, as the real part is in total already. A 10 s delay run in
      // 500000 us adds 9500000 and comes to 10 s; if just 250000 of it fall within the row,
      // 4750000 is added, making 5 s.
      total += static_cast<double>(to - from) * static_cast<double>(w.full - w.real) /
               static_cast<double>(w.real);
    }
  }
  return static_cast<std::int64_t>(total);
}

// The first attempt is not a retry: three completions read "complete 3 (2 retries)".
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
    return {"dropped: " + r.drop_reason, {kDropped}};
  }
  if (r.redelivery == Row::Redelivery::kInFlight) {
    return {"already running: answered by the first delivery", {}};
  }
  if (r.redelivery == Row::Redelivery::kLedger) {
    Verdict verdict{
        "delivered again: answered from the ledger with status " + quoted(r.ledger_status), {}};
    if (!r.complete_accepted) {
      verdict.text += r.complete_answers > 0
                          ? "; rejected: its answer had status " +
                                std::to_string(r.complete_status) + " " + quoted(r.complete_text)
                          : "; no answer reached it";
      verdict.attention.push_back(r.complete_answers > 0 ? kRejected : kNeverCompleted);
    }
    return verdict;
  }
  if (!r.kept.empty()) {
    return {"kept in the store by the plug-in in state " +
                (r.first_state_text.empty() ? std::to_string(r.state) : r.first_state_text) +
                ", not run: " + r.kept,
            {kKept}};
  }
  // Anything the command did itself outweighs a guess made at delivery. A
  // task that never ran while another of its name did was refused for it,
  // even where the other's record was not yet written at delivery.
  if (r.kind == Kind::kTask && !ran(r)) {
    std::string running = r.running_id;
    for (const Row& other : rows_) {
      if (running.empty() && &other != &r && other.kind == Kind::kTask &&
          other.command == r.command && ran(other) && other.start <= r.start &&
          (other.end < 0 || other.end >= r.start)) {
        running = other.id;
      }
    }
    if (!running.empty()) {
      return {"refused as a duplicate: task " + r.command + " was running command " + running,
              {kDuplicate}};
    }
  }
  if (r.kind == Kind::kExpired && !r.expire_started) {
    return {"expired; handle_cmd started no report", {kNeverCompleted}};
  }
  // A task recovered past its completion state reported it in an earlier run.
  const bool completed_before = r.recovered && r.first_state > 3 && r.complete_sent == 0;
  const bool completed = r.complete_accepted || completed_before;
  // The summary report carries the task's own result; "ok" is success.
  const bool failed =
      (!r.summary_status.empty() && r.summary_status != "ok") || !r.summary_not_object.empty();
  std::string text;
  if (completed_before) {
    text = "its completion was reported by an earlier run";
  } else if (r.complete_accepted) {
    text = r.kind == Kind::kExpired ? "expired, reported"
           : failed                 ? "completed"
                                    : "completed with status " + quoted(r.command_status);
  } else if (r.complete_answers > 0) {
    text = "rejected: completion answered with status " + std::to_string(r.complete_status) + " " +
           quoted(r.complete_text);
  } else if (r.complete_sent > 0) {
    text = "still unanswered at the end";
  } else {
    text = "no completion report reached the cloud";
  }
  if (!r.summary_not_object.empty()) {
    text +=
        "; the setter's result " + r.summary_not_object + " is no object, so run_task did not run";
  } else if (failed) {
    text += "; the task reported " + r.summary_status;
  }
  if (r.recovered) {
    text =
        "recovered from the store in state " +
        (r.first_state_text.empty() ? std::to_string(r.first_state) : quoted(r.first_state_text)) +
        "; " + text;
  }
  for (const std::int32_t seconds : r.deadlines) {
    text += "; deadline passed (" + std::to_string(seconds) + " s)";
  }
  Verdict verdict{text, {}};
  if (!completed) {
    verdict.attention.push_back(r.complete_answers > 0 ? kRejected : kNeverCompleted);
  }
  if (failed) {
    verdict.attention.push_back(kFailed);
  }
  if (r.in_store) {
    if (store_kept_) {
      verdict.text += "; left in the store in state " + std::to_string(r.state);
      verdict.attention.push_back(kLeft);
    } else {
      verdict.text += "; stopped in state " + std::to_string(r.state) +
                      ", and its record went with the in-memory store";
      verdict.attention.push_back(kLost);
    }
  } else if (r.record_dropped) {
    verdict.text += "; its record could not be read, and the plug-in dropped it";
    verdict.attention.push_back(kRecordDropped);
  } else if (r.finished && !completed) {
    verdict.text += "; the task went on and finished";
  }
  return verdict;
}

Summary::Verdict Summary::verdict(const Row& r, bool& none) const {
  Verdict verdict = judge(r);
  // Nothing ran for a dropped or refused command, so nothing took time.
  const int first = verdict.attention.empty() ? -1 : verdict.attention.front();
  none = first == kDropped || first == kDuplicate || first == kKept ||
         r.redelivery == Row::Redelivery::kInFlight || (r.kind == Kind::kTask && !ran(r)) ||
         (r.kind == Kind::kExpired && !r.expire_started);
  const auto times = deliveries_.find(r.id);
  if (r.delivered && times != deliveries_.end() && times->second > 1) {
    verdict.text += " (delivery " + std::to_string(r.delivery) + " of " +
                    std::to_string(times->second) + " of this command id)";
  }
  return verdict;
}

std::vector<Summary::Report> Summary::reports(std::int64_t now) const {
  std::vector<Report> reports;
  for (const Row& r : rows_) {
    bool none = false;
    const Verdict v = verdict(r, none);
    Report report;
    report.id = r.id;
    report.command = r.command;
    report.kind = kind_label(r.kind);
    report.outcome = v.text;
    for (const auto& entry : r.attempts) {
      report.retries += entry.second - 1;
    }
    report.ended = r.end >= 0;
    report.took = r.end >= 0 || !none ? took(r, now) : -1;
    for (const int category : v.attention) {
      report.attention.push_back(kCategories[category].what);
    }
    const auto times = deliveries_.find(r.id);
    report.delivery = r.delivered ? r.delivery : 0;
    report.deliveries = times != deliveries_.end() ? times->second : 0;
    reports.push_back(std::move(report));
  }
  return reports;
}

std::string Summary::table(std::int64_t now) const {
  std::string out = "zelhost summary\n";
  if (rows_.empty()) {
    return out + "  no command\n";
  }
  struct Line {
    std::string cells[6];
  };
  std::vector<Line> lines;
  lines.push_back({{"command id", "command", "kind", "took", "attempts per state", "outcome"}});
  for (const Row& r : rows_) {
    bool none = false;
    const Verdict v = verdict(r, none);
    const std::string took_text = r.end >= 0 ? seconds(took(r, now))
                                  : none     ? "-"
                                             : "over " + seconds(took(r, now));
    // A newline in an id would split the row, an escape sequence colour the log.
    lines.push_back(
        {{carried(r.id, Carrier::kTerminal),
          r.command.empty() ? "-" : carried(r.command, Carrier::kTerminal), kind_label(r.kind),
          took_text, attempts_text(r), carried(v.text, Carrier::kTerminal)}});
  }
  std::size_t width[5] = {};
  for (const Line& line : lines) {
    for (int i = 0; i < 5; ++i) {
      width[i] = std::max(width[i], line.cells[i].size());
    }
  }
  for (const Line& line : lines) {
    out += " ";
    for (int i = 0; i < 5; ++i) {
      out += " " + line.cells[i] + std::string(width[i] - line.cells[i].size(), ' ');
    }
    out += " " + line.cells[5] + "\n";
  }
  out +=
      "  took: device time from delivery to the command's end: real time, with back-off delays, "
      "cloud latencies and answer deadlines at their full length (--time-scale shortens only "
      "those)\n";
  return out;
}

// Written with fputs because the table holds ids and texts from outside, in which a percent sign
// must not act as a format.
void Summary::print(std::FILE* out, std::int64_t now) const { std::fputs(table(now).c_str(), out); }

std::vector<Summary::AttentionItem> Summary::attention_items() const {
  std::vector<std::string> ids[kCategoryCount];
  for (const Row& r : rows_) {
    for (const int category : judge(r).attention) {
      ids[category].push_back(r.id);
    }
  }
  std::vector<AttentionItem> items;
  for (int category = 0; category < kCategoryCount; ++category) {
    if (!ids[category].empty()) {
      items.push_back({kCategories[category].what, std::move(ids[category])});
    }
  }
  return items;
}

void Summary::on_store_reset(const std::string& file, const std::string& aside,
                             const std::vector<std::string>& records, bool listed) {
  std::string text =
      "the store " + file + " was damaged: moved aside to " + aside + " and started empty, so ";
  if (!listed) {
    text += "none of its task records could be read";
  } else if (records.empty()) {
    text += "no task record was lost";
  } else {
    std::string list;
    for (const auto& name : records) {
      list += (list.empty() ? "" : ", ") + name;
    }
    text += plural(static_cast<int>(records.size()), "task record", "task records") +
            " were not read (" + list + ")";
  }
  store_reset_ = text;
}

std::string Summary::run_attention() const {
  const RunEnd& e = run_end_;
  std::string text = store_reset_;
  auto add = [&text](const std::string& more) { text += (text.empty() ? "" : "; ") + more; };
  if (!e.started) {
    add("nothing ran" + (e.why.empty() ? "" : ": " + e.why));
  } else if (!e.completed) {
    std::string stop =
        (e.signal.empty() ? "the run stopped at line " : "stopped by " + e.signal + " at line ") +
        std::to_string(e.line) + (e.why.empty() ? "" : " (" + e.why + ")");
    if (e.stream) {
      stop += "; the lines after it did not run";
    } else if (!e.not_run.empty()) {
      std::string list;
      for (std::size_t i = 0; i < e.not_run.size() && i < 10; ++i) {
        list += (list.empty() ? "" : ", ") + std::to_string(e.not_run[i]);
      }
      if (e.not_run.size() > 10) {
        list += ", ... " + std::to_string(e.not_run.back());
      }
      stop += "; " + plural(static_cast<int>(e.not_run.size()), "line", "lines") +
              " did not run (" + list + ")";
    }
    add(stop);
  } else if (!e.signal.empty()) {
    add("stopped by " + e.signal + " in the final wait for idle");
  } else if (!e.idle) {
    add("not idle at the end of the scenario" + (e.why.empty() ? "" : " (" + e.why + ")"));
  }
  return text;
}

std::string Summary::attention() const {
  std::string needs = run_attention();
  for (const AttentionItem& item : attention_items()) {
    std::string list;
    for (const auto& id : item.ids) {
      list += (list.empty() ? "" : ", ") + id;
    }
    // The words for one and many come with the category.
    const Category* c = nullptr;
    for (const Category& each : kCategories) {
      c = item.what == each.what ? &each : c;
    }
    needs += (needs.empty() ? "" : "; ") +
             plural(static_cast<int>(item.ids.size()), c->one, c->many) + " " + item.what + " (" +
             list + ")";
  }
  return needs.empty() ? "none, every command completed" : needs;
}

// Works from the counts per id and not from the rows, so recovered records, which nobody delivered
// in this run, are left out. A delivered twice and B once give "3 commands delivered; command id A
// 2 times".
std::string Summary::deliveries() const {
  int events = 0;
  for (const auto& entry : deliveries_) {
    events += entry.second;
  }
  std::string text = plural(events, "command delivered", "commands delivered");
  std::string again;
  for (const auto& entry : deliveries_) {
    if (entry.second > 1) {
      again +=
          (again.empty() ? "" : ", ") + entry.first + " " + std::to_string(entry.second) + " times";
    }
  }
  return text + (again.empty() ? ", each command id once" : "; command id " + again);
}

}  // namespace zelhost
