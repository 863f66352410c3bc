// Task states come from two sources that agree by construction. The store's
// /tasks/<name>/state key is read at every request, after every scenario line
// and while waiting for idle; and the requests and answers themselves say
// where a task stands: its "running" report is state 0, its completion state
// 3, its summary 4, its "idle" report 5, and an accepted answer moves it to
// the next row of the fixed state table. Config and run (states 1 and 2) make
// no request and take a moment, so they share one span. Within one load of
// the plug-in a task's state only moves forward, which keeps a late store
// read from pulling a span back.
#include "recorder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "scenario.h"
#include "text.h"
#include "zel/set_mgmt.h"

namespace zelhost {
namespace {

// The trace track for whatever belongs to no task. open_trace writes this track's name and sort
// order with the number 1 spelled out in its JSON text, so the two must be changed together.
constexpr int kCommandsTid = 1;
// Requests to this service name their task in the body, whereas a "complete" request carries only
// a command id. classify tells the two kinds apart by this.
constexpr const char kTasksService[] = "connect/tasks_mgmt";

// States 1 and 2 share a span; anything outside 0..6 keeps its own value.
int state_group(int state) { return state == 2 ? 1 : state; }

// The names of the spans in the trace. There is no case for 2 because state_group has already
// turned it into 1. A state such as 9 is shown as "unknown state 9".
std::string group_label(int group) {
  switch (group) {
    case 0:
      return "0 report running";
    case 1:
      return "1-2 config, run";
    case 3:
      return "3 complete command";
    case 4:
      return "4 report summary";
    case 5:
      return "5 report idle";
    case 6:
      return "6 finish";
    default:
      return "unknown state " + std::to_string(group);
  }
}

// The group an accepted answer in group moves a task to.
int next_group(int group) {
  // 0 leads to 1, the shared config and run span, and from there only the store or the completion
  // request moves the task on, so 1 has no case. A group without a case returns itself, which
  // set_group ignores while that span is open.
  switch (group) {
    case 0:
      return 1;
    case 3:
      return 4;
    case 4:
      return 5;
    case 5:
      return 6;
    default:
      return group;
  }
}

// Never returns a null pointer: a body that is empty or not JSON becomes JSON null. Callers can
// then look up members without a check, because jansson's lookups give nothing on a value that is
// not an object.
JsonPtr parse_body(const std::string& body) {
  JsonPtr json(json_loads(body.c_str(), JSON_DECODE_ANY, nullptr));
  return json ? std::move(json) : JsonPtr(json_null());
}

// json_dumps returns a buffer the caller must free, which the unique_ptr does. JSON_ENCODE_ANY
// lets bare strings, numbers and null through, not just objects and arrays. If dumping fails, the
// text is "null", so a line built from it is still JSON.
std::string dump(const json_t* json, size_t flags = 0) {
  std::unique_ptr<char, zel::PtrDeleter<char>> text(json_dumps(json, flags | JSON_ENCODE_ANY));
  return text ? std::string(text.get()) : std::string("null");
}

// A missing member, a member that is not a string and an object that is not one all give the empty
// string, so callers cannot tell these from a member that is empty.
std::string text_of(const json_t* object, const char* key) {
  const char* text = json_string_value(json_object_get(object, key));
  return text != nullptr ? text : "";
}

}  // namespace

// Two clocks are read at the start: the steady one for all durations and trace times, which a
// change of the system time cannot disturb, and the system one for the JUnit timestamp.
Recorder::Recorder(std::FILE* out)
    : out_(out),
      start_(std::chrono::steady_clock::now()),
      wall_start_(std::chrono::system_clock::now()) {}

// Does nothing more when the trace was closed before, as close_trace returns early without an open
// file.
Recorder::~Recorder() { close_trace(); }

std::int64_t Recorder::now_us() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start_)
      .count();
}

// Applies from the next use on: on_backoff prints this figure and on_gave_up divides by it, so it
// must not be 0.
void Recorder::set_time_scale(double scale) {
  std::lock_guard<std::mutex> lock(mu_);
  scale_ = scale;
}

// Starts the trace as one JSON array. With no trace open, emit and emit_instant write nothing, so
// the rest of the class works the same with or without one.
bool Recorder::open_trace(const std::string& file, std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  trace_ = std::fopen(file.c_str(), "w");
  if (trace_ == nullptr) {
    error = std::string("cannot write ") + file + ": " + std::strerror(errno);
    return false;
  }
  std::fputs("[\n", trace_);
  // Events with ph "M" are metadata and carry no time: they name the process and the commands
  // track, and sort_index 0 asks the viewer to put that track first.
  emit(R"({"name":"process_name","ph":"M","pid":1,"tid":0,"args":{"name":"zelhost"}})");
  emit(R"({"name":"thread_name","ph":"M","pid":1,"tid":1,"args":{"name":"commands"}})");
  emit(R"({"name":"thread_sort_index","ph":"M","pid":1,"tid":1,"args":{"sort_index":0}})");
  return true;
}

// May be called more than once. Open spans are ended first, since their end events have to stand
// inside the array, and trace_ is cleared last so that later events are dropped instead of written
// to a closed file.
void Recorder::close_trace() {
  std::lock_guard<std::mutex> lock(mu_);
  if (trace_ == nullptr) {
    return;
  }
  for (auto& entry : tracks_) {
    close_span(entry.second);
  }
  std::fputs("\n]\n", trace_);
  std::fclose(trace_);
  trace_ = nullptr;
}

// Called with mu_ held, so lines from different threads do not mix. The flush lets a program
// reading the pipe see each line as it happens.
void Recorder::print_line(const std::string& line) {
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

// Called with mu_ held. The separator goes in front of each event but the first, so the array
// never ends in a comma: two events give "[", a, ",", b, "]". The flush keeps what was written if
// the process dies, and trace viewers accept an array whose closing bracket is absent.
void Recorder::emit(const std::string& json) {
  if (trace_ == nullptr) {
    return;
  }
  if (!first_event_) {
    std::fputs(",\n", trace_);
  }
  first_event_ = false;
  std::fputs(json.c_str(), trace_);
  std::fflush(trace_);
}

void Recorder::emit_instant(int tid, const std::string& name, const char* category, json_t* args,
                            bool global) {
  // Takes over the caller's reference before anything else, so that args is freed even when there
  // is no trace. args may be null, and the event then has none.
  JsonPtr owned_args(args);
  if (trace_ == nullptr) {
    return;
  }
  JsonPtr event(json_object());
  json_object_set_new(event.get(), "name", json_string(name.c_str()));
  json_object_set_new(event.get(), "cat", json_string(category));
  json_object_set_new(event.get(), "ph", json_string("i"));
  // The scope of an instant: "g" draws it across the whole trace, "t" on its own track only.
  json_object_set_new(event.get(), "s", json_string(global ? "g" : "t"));
  json_object_set_new(event.get(), "ts", json_integer(now_us()));
  json_object_set_new(event.get(), "pid", json_integer(1));
  json_object_set_new(event.get(), "tid", json_integer(tid));
  if (owned_args) {
    json_object_set_new(event.get(), "args", owned_args.release());
  }
  emit(dump(event.get(), JSON_COMPACT));
}

// Finds a task's track or makes it, with the next free tid and a metadata event that names it.
// Tracks are not removed, so a task name keeps its tid through reloads and when a later command
// uses the name again. Called with mu_ held.
Recorder::Track& Recorder::track(const std::string& name) {
  auto it = tracks_.find(name);
  if (it != tracks_.end()) {
    return it->second;
  }
  Track& created = tracks_[name];
  created.tid = next_tid_++;
  JsonPtr meta(json_pack("{s:s, s:s, s:i, s:i, s:{s:s}}", "name", "thread_name", "ph", "M", "pid",
                         1, "tid", created.tid, "args", "name", ("task " + name).c_str()));
  // json_pack returns null for text that is not valid UTF-8, which a task name from the store may
  // hold. The track then goes without a name in the trace, but still works.
  if (meta) {
    emit(dump(meta.get(), JSON_COMPACT));
  }
  return created;
}

// An "E" event carries no name: the viewer pairs it with the last "B" on the same pid and tid. A
// track may therefore have just one span open at a time, which the open flag ensures.
void Recorder::close_span(Track& track) {
  if (!track.open) {
    return;
  }
  track.open = false;
  JsonPtr end(json_pack("{s:s, s:I, s:i, s:i}", "ph", "E", "ts", static_cast<json_int_t>(now_us()),
                        "pid", 1, "tid", track.tid));
  if (end) {
    emit(dump(end.get(), JSON_COMPACT));
  }
}

void Recorder::set_group(const std::string& name, int group) {
  Track& t = track(name);
  // While a span is open, a group that is equal or lower changes nothing: with 3 open, a store
  // read that still says 1 is ignored. Once the span is closed any group may open, so a recovered
  // task or a new command of the same name can start again at 0.
  if (t.open && group <= t.group) {
    return;
  }
  close_span(t);
  t.group = group;
  t.open = true;
  // A track whose record had gone counts as running again, so on_event keeps its command id from
  // now on.
  t.finished = false;
  JsonPtr begin(json_pack("{s:s, s:s, s:s, s:I, s:i, s:i, s:{s:s}}", "name",
                          group_label(group).c_str(), "cat", "state", "ph", "B", "ts",
                          static_cast<json_int_t>(now_us()), "pid", 1, "tid", t.tid, "args", "task",
                          name.c_str()));
  if (begin) {
    emit(dump(begin.get(), JSON_COMPACT));
  }
}

// Works out which task, command and state group a request belongs to. A task report names its task
// and gets the command id from the track; a completion names the command and gets the task from
// the tracks. It polls the store and may use up an entry of ledger_answers_, so it must be called
// once per request, with mu_ held.
Recorder::Sent Recorder::classify(const std::string& service, const std::string& method,
                                  const std::string& body) {
  Sent sent;
  JsonPtr json = parse_body(body);
  if (service == kTasksService) {
    sent.task = text_of(json.get(), "task_name");
    poll_store_locked();  // the task's command id, admitted since the last look
    if (method == "report_summary") {
      sent.group = 4;
    } else if (method == "report_status") {
      const std::string status = text_of(json.get(), "status");
      // Any other status gives -1, which keeps the request from moving the task's span and from
      // being counted as an attempt.
      sent.group = status == "running" ? 0 : status == "idle" ? 5 : -1;
    }
  } else if (method == "complete") {
    const std::string command_id = text_of(json.get(), "command_id");
    sent.command_id = command_id;
    sent.group = 3;
    // on_redelivery has announced that the plug-in will answer this id from its ledger. Such a
    // completion is no step of a task, so it returns before a track with the same id is looked up.
    // The entry is used up, so two redeliveries need two completions.
    const auto answer = std::find(ledger_answers_.begin(), ledger_answers_.end(), command_id);
    if (answer != ledger_answers_.end()) {
      ledger_answers_.erase(answer);
      return sent;
    }
    auto by_id = [&command_id](const auto& entry) {
      // An empty id must match nothing, or a completion without an id would be credited to the
      // first track that has none yet.
      return !command_id.empty() && entry.second.command_id == command_id;
    };
    auto it = std::find_if(tracks_.begin(), tracks_.end(), by_id);
    if (it == tracks_.end()) {
      poll_store_locked();  // a task recovered or admitted since the last look
      it = std::find_if(tracks_.begin(), tracks_.end(), by_id);
    }
    if (it != tracks_.end()) {
      sent.task = it->first;
    }
  }
  if (!sent.task.empty()) {
    Track& t = track(sent.task);
    sent.tid = t.tid;
    if (sent.command_id.empty()) {
      // Task reports do not set an id above, and without one neither count_attempt nor on_answer
      // would pass the request on to the summary.
      sent.command_id = t.command_id;
    }
  }
  return sent;
}

// Records a request that reached the cloud: prints its line, works out whose it is, moves the
// task's span and counts the attempt. What is learnt is kept in sent_ under the request's number
// until on_answer takes it out.
void Recorder::on_request(const zel::sim::RequestRecord& request) {
  std::lock_guard<std::mutex> lock(mu_);
  JsonPtr line(json_object());
  json_object_set_new(line.get(), "service", json_string(request.service.c_str()));
  json_object_set_new(line.get(), "method", json_string(request.method.c_str()));
  json_object_set_new(line.get(), "body", parse_body(request.body).release());
  print_line(dump(line.get()));

  ++requests_;
  ++requests_by_method_[request.service + " " + request.method];
  Sent sent = classify(request.service, request.method, request.body);
  if (!sent.task.empty()) {
    // The store is read before the request moves the span. The other way round, a state the store
    // had already reached, such as 1 before a completion's 3, would come too late and be ignored
    // as a step back.
    poll_store_locked();
    if (sent.group >= 0) {
      set_group(sent.task, sent.group);
    }
  }
  // Must run before the entry is stored: it fills in sent.row, which on_answer and on_gave_up
  // later use to find the summary's row.
  count_attempt(sent, false, request.body);
  sent.service = request.service;
  sent.method = request.method;
  sent_[request.seq] = sent;
  emit_instant(sent.tid, "request " + request.method, "request",
               json_pack("{s:s, s:s, s:o}", "service", request.service.c_str(), "method",
                         request.method.c_str(), "body", parse_body(request.body).release()));
}

// Pairs an answer with its request by number. An answer given by an unload is printed and counted
// apart; one from the cloud is counted, moves the task on when its status is 0, and goes to the
// summary.
void Recorder::on_answer(const zel::sim::AnswerRecord& answer) {
  std::lock_guard<std::mutex> lock(mu_);
  if (answer.flushed) {
    // Not the cloud's answer: the host is unloading the plug-in. Still an
    // answer line, so that stdout pairs every request with its end.
    ++unload_answers_;
    // The extra member "unload" sets this line apart from an answer of the cloud. The answer
    // counters and the summary are left alone.
    JsonPtr inner(json_pack("{s:s, s:s, s:I, s:s, s:b}", "service", answer.service.c_str(),
                            "method", answer.method.c_str(), "status",
                            static_cast<json_int_t>(answer.status), "text", answer.text.c_str(),
                            "unload", 1));
    JsonPtr line(json_pack("{s:o}", "answer", inner.release()));
    if (line) {
      print_line(dump(line.get()));
    }
    std::fprintf(stderr, "zelhost: unloading: %s %s answered with status %u \"%s\"\n",
                 answer.service.c_str(), answer.method.c_str(), answer.status, answer.text.c_str());
    auto it = sent_.find(answer.seq);
    emit_instant(it != sent_.end() ? it->second.tid : kCommandsTid,
                 "cut short by unload " + answer.method, "answer", nullptr);
    if (it != sent_.end()) {
      // Without this, outstanding would go on listing a request that can get no further answer.
      sent_.erase(it);
    }
    return;
  }
  JsonPtr inner(json_object());
  json_object_set_new(inner.get(), "service", json_string(answer.service.c_str()));
  json_object_set_new(inner.get(), "method", json_string(answer.method.c_str()));
  json_object_set_new(inner.get(), "status", json_integer(answer.status));
  json_object_set_new(inner.get(), "text", json_string(answer.text.c_str()));
  JsonPtr line(json_object());
  json_object_set_new(line.get(), "answer", inner.release());
  print_line(dump(line.get()));

  ++answers_;
  if (answer.status != 0) {
    ++failed_answers_;
  }
  // An answer whose number is not known leaves this entry as it is, with no task and no command
  // id, so it is printed and counted but touches no span and no summary row.
  Sent sent;
  auto it = sent_.find(answer.seq);
  if (it != sent_.end()) {
    sent = it->second;
    sent_.erase(it);
  }
  emit_instant(sent.tid, "answer " + answer.method + " status " + std::to_string(answer.status),
               "answer",
               json_pack("{s:s, s:s, s:I, s:s}", "service", answer.service.c_str(), "method",
                         answer.method.c_str(), "status", static_cast<json_int_t>(answer.status),
                         "text", answer.text.c_str()));
  // A failed answer leaves the span open, so the retries of a step and the waits between them show
  // as one span. An accepted "running" report moves the task from 0 to 1, an accepted "idle"
  // report from 5 to 6.
  if (!sent.task.empty() && sent.group >= 0 && answer.status == 0) {
    set_group(sent.task, next_group(sent.group));
  }
  if (!sent.command_id.empty()) {
    // The latency goes along twice in microseconds, as scaled and at full length, so that the
    // summary can turn real time into device time. A latency_ms of 500 is passed as 500000.
    summary_.on_answer(sent.row, sent.group, answer.status, answer.text, now_us(),
                       static_cast<std::int64_t>(answer.scaled_latency_ms * 1000),
                       static_cast<std::int64_t>(answer.latency_ms) * 1000);
  }
}

void Recorder::on_refusal(const zel::sim::Refusal& refusal) {
  std::lock_guard<std::mutex> lock(mu_);
  // A creation is refused before the request has a service, method or body, so there is nothing to
  // classify: it is counted and noted, and charged to no command.
  if (refusal.at_create) {
    ++refused_create_;
    std::fprintf(stderr, "zelhost: [real %.3f s] the cloud refused a create_request\n",
                 static_cast<double>(now_us()) / 1e6);
    emit_instant(kCommandsTid, "refused create_request", "refusal", nullptr);
    return;
  }
  ++refused_send_;
  std::fprintf(stderr, "zelhost: [real %.3f s] the cloud refused to send %s %s\n",
               static_cast<double>(now_us()) / 1e6, refusal.service.c_str(),
               refusal.method.c_str());
  // A refused send still counts as an attempt of its command. It did not reach the cloud, so it is
  // neither printed on stdout nor entered in sent_, and it does not move the task's span.
  Sent sent = classify(refusal.service, refusal.method, refusal.body);
  count_attempt(sent, true, refusal.body);
  emit_instant(sent.tid, "refused send " + refusal.method, "refusal",
               json_pack("{s:s, s:s, s:o}", "service", refusal.service.c_str(), "method",
                         refusal.method.c_str(), "body", parse_body(refusal.body).release()));
}

// Adds a request or a refused send to its command's row and leaves that row's place in sent.row.
// Without a command id or a state group there is no row to charge, and sent stays as it was.
void Recorder::count_attempt(Sent& sent, bool refused, const std::string& body) {
  if (sent.command_id.empty() || sent.group < 0) {
    return;
  }
  JsonPtr json = parse_body(body);
  // The completion's status, or the task's own result in its summary.
  const std::string status = sent.group == 4
                                 ? text_of(json_object_get(json.get(), "summary"), "status")
                                 : text_of(json.get(), "command_status");
  sent.row = summary_.on_attempt(sent.command_id, sent.task, sent.group, refused, status);
  json_t* summary = json_object_get(json.get(), "summary");
  // With such a summary the status above comes out empty, so the value itself is passed on as
  // text. A summary that is JSON null counts here as well, while one that is absent does not.
  if (sent.group == 4 && summary != nullptr && !json_is_object(summary)) {
    summary_.on_summary_not_object(sent.row, dump(summary));
  }
}

// Takes no lock: it reads only start_, which does not change after construction.
std::int64_t Recorder::now() { return now_us(); }

// Records the delivery of a command, or its loss when drop_reason is not empty. The time is passed
// in, so the row starts at the moment the caller measured and not when the lock was obtained.
void Recorder::on_event(const std::string& command, const std::string& command_id,
                        Summary::Kind kind, const std::string& drop_reason, std::int64_t at) {
  const bool task = kind == Summary::Kind::kTask;
  std::lock_guard<std::mutex> lock(mu_);
  const bool delivered = drop_reason.empty();
  int tid = kCommandsTid;
  std::string running_id;
  if (task && delivered) {
    // A second command of a running task's name is refused by the plug-in;
    // the running task keeps its record and its id.
    if (zel::setMgmt::getKey("/tasks/" + command + "/command_id", running_id) != 0) {
      running_id.clear();
    }
    Track& t = track(command);
    // The track takes the new id only when no task is running under this name. Otherwise the
    // running task's completion would no longer be found by its own id.
    if (!t.open || t.finished) {
      t.command_id = command_id;
    }
    tid = t.tid;
  }
  // running_id is empty unless a task was delivered and the store already had a command id under
  // its name.
  summary_.on_event(command_id, command, kind, drop_reason, running_id, at);
  emit_instant(
      tid, (delivered ? "event " : "dropped event ") + command, "event",
      json_pack("{s:s, s:s}", "command", command.c_str(), "command_id", command_id.c_str()));
}

void Recorder::on_expire_delivered(const std::string& command, const std::string& command_id,
                                   std::int64_t at) {
  std::lock_guard<std::mutex> lock(mu_);
  summary_.on_expire(command_id, command, true, at);
}

void Recorder::on_expire(const std::string& /*command*/, const std::string& command_id, bool result,
                         std::int64_t /*at*/) {
  std::lock_guard<std::mutex> lock(mu_);
  // A false result leaves the summary as it is; the trace gets its instant either way.
  if (result) {
    summary_.on_expire_not_started(command_id);
  }
  emit_instant(kCommandsTid, "expire " + command_id, "event",
               json_pack("{s:s, s:b}", "command_id", command_id.c_str(), "handle_cmd_result",
                         result ? 1 : 0));
}

void Recorder::on_plugin_loaded() {
  std::lock_guard<std::mutex> lock(mu_);
  // Not cleared again by an unload, so it says that the plug-in has loaded at least once in this
  // run. needs_attention and the JSON's end object rely on that.
  loaded_ = true;
  emit_instant(kCommandsTid, "plug-in loaded", "host", nullptr, true);
  // init has restored what the store held; no new command was admitted yet.
  poll_store_locked(true);
}

void Recorder::on_plugin_unloading(bool restart) {
  std::lock_guard<std::mutex> lock(mu_);
  // Read once more before the spans are closed, so that a state reached just before the unload
  // still gets its span.
  poll_store_locked();
  if (restart) {
    ++restarts_;
  }
  emit_instant(kCommandsTid, restart ? "restart" : "plug-in unloaded", "host", nullptr, true);
  // After a reload a recovered task opens a new span, even in the same state.
  for (auto& entry : tracks_) {
    close_span(entry.second);
    entry.second.group = -1;
  }
}

// For callers that do not hold mu_. Methods of this class use poll_store_locked, because locking a
// std::mutex twice on one thread is undefined.
void Recorder::poll_store(bool recovered) {
  std::lock_guard<std::mutex> lock(mu_);
  poll_store_locked(recovered);
}

void Recorder::on_redelivery(const std::string& command, const std::string& command_id,
                             bool from_ledger, const std::string& status) {
  std::lock_guard<std::mutex> lock(mu_);
  if (from_ledger) {
    // Has to be noted before the plug-in's "complete" request arrives, since classify looks for
    // the id here to keep that request apart from a task's own completion.
    ledger_answers_.push_back(command_id);
  }
  summary_.on_redelivery(command_id, command, from_ledger, status, now_us());
  emit_instant(
      kCommandsTid, (from_ledger ? "answered from the ledger " : "already running ") + command,
      "event",
      json_pack("{s:s, s:s}", "command", command.c_str(), "command_id", command_id.c_str()));
}

void Recorder::on_record_kept(const std::string& task, const std::string& why) {
  std::lock_guard<std::mutex> lock(mu_);
  // Polled as recovered, so that a record whose state is no number gets its row before the reason
  // is attached to it.
  poll_store_locked(true);
  summary_.on_record_kept(task, why);
}

void Recorder::on_store_reset(const std::string& file, const std::string& aside,
                              const std::vector<std::string>& records, bool listed) {
  std::lock_guard<std::mutex> lock(mu_);
  summary_.on_store_reset(file, aside, records, listed);
  emit_instant(kCommandsTid, "store reset", "host", nullptr, true);
}

void Recorder::on_record_dropped(const std::string& task) {
  std::lock_guard<std::mutex> lock(mu_);
  // Kept until a poll finds the record gone. The poll then reports it as dropped and not as
  // finished, so this must be called before that poll.
  dropped_.push_back(task);
}

void Recorder::on_backoff(const std::string& task, std::int32_t seconds, double scale) {
  std::lock_guard<std::mutex> lock(mu_);
  poll_store_locked();  // a task's first step may come before any look at its record
  // scale is a factor to multiply by, unlike scale_, which is the --time-scale figure and is only
  // printed here. A wait of 60 s with a factor of 0.05 takes 3 s, shown with --time-scale 20.
  const double real = static_cast<double>(seconds) * scale;
  std::string shortened;
  if (scale != 1.0) {
    char text[64];
    std::snprintf(text, sizeof text, " (%.3f s real at --time-scale %g)", real, scale_);
    shortened = text;
  }
  std::fprintf(stderr, "zelhost: [real %.3f s] %s: next attempt in %d s%s\n",
               static_cast<double>(now_us()) / 1e6,
               task.empty() ? "a task" : carried(task, Carrier::kTerminal).c_str(),
               static_cast<int>(seconds), shortened.c_str());
  summary_.on_backoff(task, seconds, static_cast<std::int64_t>(real * 1e6), now_us());
  // An unnamed task's back-off goes on the commands track; a named one gets a track here if it has
  // none yet.
  emit_instant(task.empty() ? kCommandsTid : track(task).tid,
               "next attempt in " + std::to_string(seconds) + " s", "backoff", nullptr);
}

// Takes a last look at the task records before the summary is closed, so the store must still be
// open when this is called.
void Recorder::on_end(bool store_kept) {
  std::lock_guard<std::mutex> lock(mu_);
  poll_store_locked();
  summary_.on_end(store_kept);
}

// Brings tracks and summary in line with the store, in two passes: first the records that are
// there, then the tracks whose record has gone. recovered is set when the records come from an
// earlier run or load, so that a damaged one is reported instead of passed over. The caller holds
// mu_.
void Recorder::poll_store_locked(bool recovered) {
  std::vector<std::string> names;
  if (zel::setMgmt::enumSubkeys("/tasks", names) != 0) {
    // A listing that fails counts as an empty one, so the second pass then treats the tasks seen
    // in the store before as gone.
    names.clear();
  }
  for (const std::string& name : names) {
    const std::string key = "/tasks/" + name;
    // The default of -1 makes a negative number mean that there is no usable state. The steps
    // below all test for that.
    const int state = zel::setMgmt::getKeyValue(key + "/state", -1);
    // A record of an earlier run or load with a state that is no number
    // still gets its row; a new one may not be written whole yet.
    std::string state_text;
    // For a recovered record, state_text gets the raw text found under the key, or "none" when
    // there is no such key. In a poll that is not for recovery it does not matter, as the record
    // is skipped next.
    if (state < 0 && (!recovered || zel::setMgmt::getKey(key + "/state", state_text) != 0)) {
      state_text = "none";
    }
    if (state < 0 && !recovered) {
      continue;
    }
    std::string command_id;
    Track& t = track(name);
    t.in_store = true;
    if (zel::setMgmt::getKey(key + "/command_id", command_id) != 0 || command_id.empty()) {
      // The summary files its rows by command id, so a damaged record without one is given an id
      // made from its name: "record reboot" for /tasks/reboot. A record with a good state but no
      // id yet gets no row now; a later poll can supply it.
      command_id = state < 0 ? "record " + name : "";
    }
    if (!command_id.empty()) {
      t.command_id = command_id;
      summary_.on_record(command_id, name, state, recovered, now_us(), state < 0 ? state_text : "");
    }
    if (state >= 0) {
      // Opens or advances the span, and does nothing when requests have already taken the task
      // further.
      set_group(name, state_group(state));
    }
  }
  for (auto& entry : tracks_) {
    Track& t = entry.second;
    // in_store keeps out tracks whose record was not seen in the store, such as one made by
    // on_event just before the plug-in writes the record. Without it, such a task would count as
    // finished before it began.
    if (!t.in_store || std::find(names.begin(), names.end(), entry.first) != names.end()) {
      continue;
    }
    // The record is gone: the task finished, or the plug-in could not read it.
    const auto said = std::find(dropped_.begin(), dropped_.end(), entry.first);
    const bool dropped = said != dropped_.end();
    if (dropped) {
      // Used up here, so that a later task of the same name that finishes normally is not reported
      // as dropped.
      dropped_.erase(said);
    }
    close_span(t);
    // finished lets on_event give the track to the next command of this name, and clearing
    // in_store makes the removal be reported once and not at every poll.
    t.finished = true;
    t.in_store = false;
    if (!t.command_id.empty()) {
      summary_.on_record_gone(t.command_id, entry.first, dropped, now_us());
    }
    emit_instant(t.tid, dropped ? "record dropped as unreadable" : "record removed", "state",
                 nullptr);
  }
}

// Tells the summary that the plug-in stopped waiting for an answer. Only the service and method
// are known, so the request has to be found among those still out; when none matches, nothing is
// recorded.
void Recorder::on_gave_up(const std::string& service, const std::string& method,
                          std::int32_t seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  // Requests are numbered in the order they were made: the oldest one out
  // is the one whose deadline came first.
  for (auto& entry : sent_) {
    Sent& sent = entry.second;
    if (!sent.abandoned && sent.service == service && sent.method == method) {
      // The entry stays in sent_, because an answer or an unload may still end the request. The
      // mark makes the next deadline for the same service and method go to the next request in
      // line.
      sent.abandoned = true;
      // Here the time scale divides: a deadline of 30 s at a scale of 20 passed after 1.5 s of
      // real time, given to the summary as 1500000 microseconds next to the full 30 s.
      const double real = static_cast<double>(seconds) / scale_;
      summary_.on_deadline(sent.row, seconds, static_cast<std::int64_t>(real * 1e6), now_us());
      emit_instant(sent.tid, "deadline passed " + method, "deadline", nullptr);
      return;
    }
  }
}

// Returns a copy, so the caller needs no lock to read it. A request drops out of the set once it
// is answered, since on_answer removes its entry.
std::set<std::uint64_t> Recorder::abandoned() {
  std::lock_guard<std::mutex> lock(mu_);
  std::set<std::uint64_t> seqs;
  for (const auto& entry : sent_) {
    if (entry.second.abandoned) {
      seqs.insert(entry.first);
    }
  }
  return seqs;
}

void Recorder::on_run_end(const Summary::RunEnd& end) {
  std::lock_guard<std::mutex> lock(mu_);
  summary_.on_run_end(end);
}

bool Recorder::needs_attention() {
  std::lock_guard<std::mutex> lock(mu_);
  // A plug-in that never loaded and a scenario that never started count as well, although neither
  // need have a row in the summary. The result is complete only after on_run_end has stored how
  // the run ended.
  return !loaded_ || !summary_.run_end().started || !summary_.run_attention().empty() ||
         !summary_.attention_items().empty();
}

void Recorder::set_name(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  name_ = name;
}

// Copies what is known of each request without an answer, so that it can be read while others
// still arrive. Requests given up on are included, with their abandoned flag set.
std::vector<Recorder::Outstanding> Recorder::outstanding() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Outstanding> out;
  for (const auto& entry : sent_) {
    const Sent& sent = entry.second;
    out.push_back(
        {entry.first, sent.service, sent.method, sent.command_id, sent.task, sent.abandoned});
  }
  return out;
}

namespace {

bool write_text(const std::string& file, const std::string& text, std::string& error) {
  std::FILE* out = std::fopen(file.c_str(), "w");
  if (out == nullptr) {
    error = "cannot write " + file + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // fclose writes out what stdio still holds, so a full disk may show only here. It is called even
  // after a short write, or the file would stay open.
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) {
    error = "cannot write " + file + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The summary's texts as JSON strings. One that held bytes that are not
// UTF-8 (a stored command id, a runner's status) has them as \xNN, and its
// JSON Pointer is listed, so that a reader knows to read it back.
class JsonTexts {
 public:
  // Converts one value and notes its pointer if bytes had to be replaced. The pointer must
  // therefore name the exact place where the caller puts the string.
  json_t* text(const std::string& value, const std::string& pointer) {
    bool replaced = false;
    const std::string text = carried(value, Carrier::kJson, &replaced);
    if (replaced) {
      escaped_.push_back(pointer);
    }
    // Takes the length from the string and not from a NUL, so text with a NUL inside is not cut
    // short.
    return json_stringn(text.data(), text.size());
  }
  json_t* texts(const std::vector<std::string>& values, const std::string& pointer) {
    json_t* array = json_array();
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Elements are addressed by index below the array's pointer, as in
      // /deliveries/0/attention/1.
      json_array_append_new(array, text(values[i], pointer + "/" + std::to_string(i)));
    }
    return array;
  }
  // Lists what has been replaced so far, so it has to be called after the last text or texts of
  // the document.
  json_t* escaped() const {
    json_t* array = json_array();
    for (const auto& pointer : escaped_) {
      json_array_append_new(array, json_string(pointer.c_str()));
    }
    return array;
  }

 private:
  std::vector<std::string> escaped_;
};

std::string three_decimals(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// A UTC ISO 8601 time without zone, as JUnit's timestamp has it.
std::string timestamp(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  // gmtime_r fills a buffer of the caller's own; plain gmtime shares one buffer between threads.
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return text;
}

}  // namespace

// Builds the whole document in memory and then writes it, under the lock throughout, so that rows,
// attention items and end describe the same moment.
bool Recorder::write_summary_json(const std::string& file, int exit_status, std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  // Read once and used for all rows, so that deliveries still under way are measured up to the
  // same instant.
  const std::int64_t now = now_us();
  JsonTexts texts;
  JsonPtr deliveries(json_array());
  const std::vector<Summary::Report> reports = summary_.reports(now);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const Summary::Report& r = reports[i];
    // These pointers repeat the member names set below and the row's position in the array.
    // Renaming a member or leaving out a row means changing them too.
    const std::string at = "/deliveries/" + std::to_string(i) + "/";
    json_t* row = json_object();
    json_object_set_new(row, "id", texts.text(r.id, at + "id"));
    json_object_set_new(row, "command", texts.text(r.command, at + "command"));
    json_object_set_new(row, "kind", json_string(r.kind.c_str()));
    json_object_set_new(row, "outcome", texts.text(r.outcome, at + "outcome"));
    json_object_set_new(row, "retries", json_integer(r.retries));
    json_object_set_new(row, "ended", json_boolean(r.ended));
    // A negative time means that none is known and is written as null, so that a reader does not
    // take it for a delivery that took no time.
    json_object_set_new(row, "device_time_us", r.took < 0 ? json_null() : json_integer(r.took));
    json_object_set_new(row, "attention", texts.texts(r.attention, at + "attention"));
    json_array_append_new(deliveries.get(), row);
  }
  JsonPtr attention(json_array());
  auto add_item = [&](const std::string& what, const std::vector<std::string>& ids) {
    // The array's size before the append is the index the new item will have, so the first item is
    // /attention/0.
    const std::string at = "/attention/" + std::to_string(json_array_size(attention.get())) + "/";
    json_t* item = json_object();
    json_object_set_new(item, "what", texts.text(what, at + "what"));
    json_object_set_new(item, "ids", texts.texts(ids, at + "ids"));
    json_array_append_new(attention.get(), item);
  };
  // What went wrong with the run as a whole comes first and has no ids, as it belongs to no single
  // command.
  const std::string run = summary_.run_attention();
  if (!run.empty()) {
    add_item(run, {});
  }
  for (const Summary::AttentionItem& item : summary_.attention_items()) {
    add_item(item.what, item.ids);
  }
  const Summary::RunEnd& e = summary_.run_end();
  json_t* end = json_object();
  json_object_set_new(end, "loaded", json_boolean(loaded_));
  json_object_set_new(end, "started", json_boolean(e.started));
  // A run that never started did not complete, and had no final wait.
  json_object_set_new(end, "completed", json_boolean(e.completed && e.started));
  json_object_set_new(end, "idle", e.started ? json_boolean(e.idle) : json_null());
  json_object_set_new(end, "exit_status", json_integer(exit_status));
  // The line is given only for a run that started and was cut short; otherwise there is no line it
  // stopped at.
  json_object_set_new(end, "stopped_at_line",
                      e.completed || !e.started ? json_null() : json_integer(e.line));
  json_object_set_new(end, "why", e.why.empty() ? json_null() : texts.text(e.why, "/end/why"));
  // Held by a JsonPtr because it is not always used: for a stream that was cut short it is not
  // released into the document, and is freed here instead.
  JsonPtr not_run(json_array());
  for (const int line : e.not_run) {
    json_array_append_new(not_run.get(), json_integer(line));
  }
  // From a stream the lines after the stop are not known: null.
  json_object_set_new(end, "lines_not_run",
                      e.stream && !e.completed ? json_null() : not_run.release());
  json_object_set_new(end, "signal",
                      e.signal.empty() ? json_null() : json_string(e.signal.c_str()));
  JsonPtr top(json_object());
  json_object_set_new(top.get(), "name", texts.text(name_, "/name"));
  json_object_set_new(top.get(), "deliveries", deliveries.release());
  json_object_set_new(top.get(), "attention", attention.release());
  json_object_set_new(top.get(), "end", end);
  json_object_set_new(top.get(), "restarts", json_integer(restarts_));
  // Comes last because the name, the rows, the attention items and the reason above may each have
  // added a pointer.
  json_object_set_new(top.get(), "escaped", texts.escaped());
  return write_text(file, dump(top.get(), JSON_INDENT(2)) + "\n", error);
}

// A suite named after the run, with the run's real time; a test case per
// delivery (classname: the run and the kind, time: its device time) and one
// for the scenario, which takes no time of its own: the suite has it.
bool Recorder::write_junit(const std::string& file, std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::int64_t now = now_us();
  // The test cases are collected as text first, because the counts stand in the opening tags in
  // front of them.
  std::string cases;
  int tests = 0;
  int failures = 0;
  int errors = 0;
  // Adds one test case and counts it. An empty message means that it passed and gives a closed
  // tag; otherwise the named element carries the message, with the detail as its text.
  auto add = [&](const std::string& classname, const std::string& name, double time,
                 const char* element, const std::string& message, const std::string& detail) {
    ++tests;
    cases += "    <testcase classname=\"" + xml_escaped(classname) + "\" name=\"" +
             xml_escaped(name) + "\" time=\"" + three_decimals(time) + "\"";
    if (message.empty()) {
      cases += "/>\n";
      return;
    }
    // The conditional yields the counter itself and not a copy, so the increment reaches errors or
    // failures.
    ++(std::string(element) == "error" ? errors : failures);
    cases += ">\n      <" + std::string(element) + " message=\"" + xml_escaped(message) + "\">" +
             xml_escaped(detail) + "</" + element + ">\n    </testcase>\n";
  };
  const Summary::RunEnd& e = summary_.run_end();
  const std::string run = summary_.run_attention();
  // What is not the plug-in's fault is an error, not a failure.
  add(name_ + ".run", "scenario", 0.0, e.tool_error ? "error" : "failure", run, run);
  for (const Summary::Report& r : summary_.reports(now)) {
    std::string failure;
    for (const auto& what : r.attention) {
      // JUnit takes one message per failure, so several reasons are joined as "a; b". With no
      // reasons the message stays empty and the case passes.
      failure += (failure.empty() ? "" : "; ") + what;
    }
    // One id delivered twice is two cases, which a reader must not merge.
    const std::string delivery =
        r.deliveries > 1 && r.delivery > 0 ? " (delivery " + std::to_string(r.delivery) + ")" : "";
    // The second of two deliveries of c1 for reboot is named "c1 reboot (delivery 2)"; a delivery
    // without a command shows "-" in its place. Unlike the JSON, which has null, an unknown time
    // is written as 0 here, as the attribute needs a number.
    add(name_ + "." + r.kind, r.id + " " + (r.command.empty() ? "-" : r.command) + delivery,
        r.took < 0 ? 0.0 : static_cast<double>(r.took) / 1e6, "failure", failure, r.outcome);
  }
  // Starts with the quote that closes the name attribute, because the same text follows the name
  // in both the testsuites and the testsuite tag.
  const std::string counts = "\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                             "\" time=\"" + three_decimals(static_cast<double>(now) / 1e6) + "\"";
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" +
                          xml_escaped(name_) + counts + ">\n  <testsuite name=\"" +
                          xml_escaped(name_) + counts + " skipped=\"0\" timestamp=\"" +
                          timestamp(wall_start_) + "\">\n" + cases +
                          "  </testsuite>\n</testsuites>\n";
  return write_text(file, xml, error);
}

// Prints the summary's rows, then the run's totals, with the attention line last. Texts that may
// come from commands, requests or the store go through carried first, so that they are fit for a
// terminal.
void Recorder::print_summary(std::FILE* err) {
  std::lock_guard<std::mutex> lock(mu_);
  summary_.print(err, now_us());
  std::fprintf(err, "  delivered: %s\n",
               carried(summary_.deliveries(), Carrier::kTerminal).c_str());
  std::fprintf(err, "  requests:  %d reached the cloud, %d answered (%d with a non-zero status)",
               requests_, answers_, failed_answers_);
  // Requests ended by an unload are not among the answered ones, so they are named separately, and
  // only when there were some.
  if (unload_answers_ > 0) {
    std::fprintf(err, ", %s cut short by an unload",
                 plural(unload_answers_, "request", "requests").c_str());
  }
  std::fprintf(err, "\n");
  for (const auto& entry : requests_by_method_) {
    std::fprintf(err, "    %-40s %d\n", carried(entry.first, Carrier::kTerminal).c_str(),
                 entry.second);
  }
  std::fprintf(err, "  refused:   %s, %s (a creation is refused before it names a command)\n",
               plural(refused_send_, "send", "sends").c_str(),
               plural(refused_create_, "creation", "creations").c_str());
  std::fprintf(err, "  restarts:  %d\n", restarts_);
  const std::string run = carried(summary_.run_attention(), Carrier::kTerminal);
  // A scenario that never started has no line here, since an empty run_attention would otherwise
  // print as "ran to its end".
  if (summary_.run_end().started) {
    std::fprintf(err, "  scenario:  %s\n", run.empty() ? "ran to its end" : run.c_str());
  }
  std::fprintf(err, "  attention: %s\n", carried(summary_.attention(), Carrier::kTerminal).c_str());
}

}  // namespace zelhost
