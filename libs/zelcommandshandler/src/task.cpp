// The task record: written to, and read back from, the settings store.
#include "task.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "command_utils.h"
#include "json_util.h"
#include "log.h"
#include "zel/set_mgmt.h"

namespace {

// The C library's conversion: std::to_string brings a copy of its digit
// table and code into the plug-in.
std::string decimal(int value) {
  char text[12];
  const int size = std::snprintf(text, sizeof text, "%d", value);
  return std::string(text, static_cast<std::size_t>(size));
}

// A member's name holds no '/': the key is the record's, '/' and the name,
// as the path helper would join them, without its copy and its scan. Into
// key's own memory: one key of a record serves for its next member too.
// record: its first record_size bytes.
void member_key_into(const std::string& record, std::size_t record_size, const char* member,
                     std::string& key) {
  const std::size_t size = std::strlen(member);
  key.reserve(record_size + 1 + size);
  key.assign(record, 0, record_size).push_back('/');
  key.append(member, size);
}

void member_key_into(const std::string& record, const char* member, std::string& key) {
  member_key_into(record, record.size(), member, key);
}

std::string member_key_of(const std::string& record, const char* member) {
  std::string key;
  member_key_into(record, member, key);
  return key;
}

constexpr const char kInterruptedMember[] = "interrupted";

// Strict decimal text within int: no sign but '-', no blanks, nothing after.
bool parse_int(const char* first, const char* last, int& value) {
  const auto result = std::from_chars(first, last, value, 10);
  return first != last && result.ec == std::errc() && result.ptr == last;
}

bool parse_int(const std::string& text, int& value) {
  return parse_int(text.data(), text.data() + text.size(), value);
}

// Parameters of any kind: an object or array as jansson's dump with flags 0
// writes it, a scalar or null as its JSON text, so that every task can be
// read back with what it was given.
zch::TextPtr dump_params(const json_t* params) {
  return zch::TextPtr(json_dumps(params != nullptr ? params : json_null(), JSON_ENCODE_ANY));
}

// Replaces every scalar with "***" so that the shape stays readable.
json_t* masked_copy(const json_t* value) {
  if (json_is_object(value)) {
    json_t* copy = json_object();
    const char* member = nullptr;
    json_t* child = nullptr;
    // The iteration macro takes a non-const object; it does not modify it.
    json_object_foreach(const_cast<json_t*>(value), member, child) {
      json_object_set_new(copy, member, masked_copy(child));
    }
    return copy;
  }
  if (json_is_array(value)) {
    json_t* copy = json_array();
    for (size_t i = 0; i < json_array_size(value); ++i) {
      json_array_append_new(copy, masked_copy(json_array_get(value, i)));
    }
    return copy;
  }
  return json_is_null(value) ? json_null() : json_string("***");
}

}  // namespace

// The members of one record, listed once and only when a read fails: a
// member that is listed but could not be read was not read now; one that is
// not listed is absent. A listing that fails cannot tell either.
class RecordMembers {
 public:
  explicit RecordMembers(const std::string& record) : record_(record) {}
  const std::string& record() const { return record_; }
  bool absent(const char* member) {
    if (!listed_) {
      listed_ = true;
      ok_ = zel::setMgmt::enumSubkeys(record_, names_) == 0;
    }
    return ok_ && place_of(names_, member) == names_.size();
  }
  // Listed by absent() and has no member at all.
  bool gone() const { return ok_ && names_.empty(); }

 private:
  const std::string& record_;
  std::vector<std::string> names_;
  bool listed_ = false;
  bool ok_ = false;
};

namespace {

enum class Got { kRead, kAbsent, kFailed };

// key: the member's, built into it here.
Got get_member(RecordMembers& members, const char* member, std::string& key, std::string& text) {
  member_key_into(members.record(), member, key);
  if (zel::setMgmt::getKey(key, text) != -1) {
    return Got::kRead;
  }
  text.clear();
  return members.absent(member) ? Got::kAbsent : Got::kFailed;
}

}  // namespace

std::string mask_params_text(const std::string& params_text) {
  if (params_text.empty()) {
    return params_text;
  }
  if (!zch::text_nests_within(params_text.c_str(), zch::kMaxParamsDepth)) {
    return "***";
  }
  zch::JsonPtr parsed(json_loads(params_text.c_str(), 0, nullptr));
  if (!parsed) {
    return "***";
  }
  zch::JsonPtr masked(masked_copy(parsed.get()));
  return zch::json_text_or(masked.get(), "***");
}

Task::Task(std::string name_in, const char* command_id_in, json_t* params_in)
    : name(std::move(name_in)),
      command_id(command_id_in != nullptr ? command_id_in : ""),
      params(params_in != nullptr ? json_deep_copy(params_in) : nullptr),
      path(record_path(name)) {}

Task::Task(std::string name_in, const char* command_id_in, json_t* params_in, zel::path record)
    : name(std::move(name_in)),
      command_id(command_id_in != nullptr ? command_id_in : ""),
      params(params_in != nullptr ? json_deep_copy(params_in) : nullptr),
      path(std::move(record)) {}

Task::~Task() {
  if (owns_record && state == kFinish) {
    zel::setMgmt::deleteKey(path.to_string());
  }
}

zel::path Task::record_path(const std::string& name) {
  zel::path path;
  path.add_piece(true, kTasksKey);
  path.add_piece(true, name);
  return path;
}

// From the state's key where it was built already: one copy, not two.
__attribute__((noinline)) std::string Task::key(const char* member) const {
  if (state_key_.empty()) {
    return member_key_of(path.to_string(), member);
  }
  std::string key;
  member_key_into(state_key_, state_key_.rfind('/'), member, key);
  return key;
}

bool Task::write_state() {
  if (state_key_.empty()) {
    state_key_ = key("state");
  }
  return zel::setMgmt::setKey(state_key_, decimal(state)) != -1;
}

bool Task::write_detailed_status() {
  if (!detailed_status) {
    return true;
  }
  zch::TextPtr text = zch::dump_json(detailed_status.get());
  if (!text) {
    return true;
  }
  if (status_key_.empty()) {
    status_key_ = key("detailed_status");
  }
  return zel::setMgmt::setKey(status_key_, text.get()) != -1;
}

// The state goes last: a record is read only once its state is there, so a
// cut in the middle leaves a record without one, never a state with the
// members of an older one.
bool Task::serialize() {
  owns_record = true;
  std::string member = key("command_id");
  if (zel::setMgmt::setKey(member, command_id) == -1) {
    return false;
  }
  zch::TextPtr params_text = dump_params(params.get());
  // The same record's key, its last piece replaced.
  member.resize(member.size() - std::strlen("command_id"));
  member.append("params");
  if (params_text && zel::setMgmt::setKey(member, params_text.get()) == -1) {
    return false;
  }
  if (!write_detailed_status() || !write_state()) {
    return false;
  }
  saved = true;
  return true;
}

// The detailed status first: a cut between the two writes repeats the step
// that produced it instead of reporting an older one in the new state.
bool Task::setter_update() {
  if (!saved) {
    return serialize();
  }
  return write_detailed_status() && write_state();
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes a copy
std::shared_ptr<Task> Task::deserialize(std::string name) {
  std::shared_ptr<Task> task;
  read(name, task);
  return task;
}

Task::Read Task::read(const std::string& name, std::shared_ptr<Task>& task) {
  task.reset();
  zel::path record_at = record_path(name);
  const std::string record = record_at.to_string();
  RecordMembers members(record);
  std::string state_text;
  std::string command_id;
  std::string params_text;
  std::string status_text;
  int state = -1;
  Read outcome = Read::kTask;
  zch::JsonPtr params;

  // The members a task needs, in this order; the first that fails decides.
  // The state's key is the one the task writes next: kept, not built again.
  std::string state_key;
  // Room for the longest member read through it, made once.
  std::string key;
  key.reserve(record.size() + sizeof("/detailed_status"));
  Got got = get_member(members, "state", state_key, state_text);
  if (got == Got::kRead &&
      (!parse_int(state_text, state) || state < kReportRunning || state > kFinish)) {
    // A state without a row would block the name for ever.
    state = -1;
    outcome = Read::kUnusable;
  }
  if (got == Got::kRead && outcome == Read::kTask) {
    got = get_member(members, "command_id", key, command_id);
    // An id the cloud cannot be sent would run the task and never report it.
    if (got == Got::kRead && !is_utf8(command_id)) {
      outcome = Read::kUnusable;
    }
  }
  if (got == Got::kRead && outcome == Read::kTask) {
    got = get_member(members, "params", key, params_text);
  }
  if (got == Got::kRead && outcome == Read::kTask) {
    // Told before parsing: a record nested thousands deep (an older build
    // took any depth) would overflow the stack at every start.
    if (zch::text_nests_within(params_text.c_str(), zch::kMaxParamsDepth)) {
      params.reset(json_loads(params_text.c_str(), JSON_DECODE_ANY | JSON_ALLOW_NUL, nullptr));
    }
    if (!params) {
      outcome = Read::kUnusable;
    }
  }
  if (got != Got::kRead) {
    outcome = got == Got::kFailed ? Read::kUnreadable
              : members.gone()    ? Read::kGone
                                  : Read::kUnusable;
  }

  if (outcome == Read::kTask) {
    // No parameters were given: null stays none. The parsed value is the
    // task's own: no copy of it.
    if (json_is_null(params.get())) {
      params.reset();
    }
    task = std::make_shared<Task>(name, command_id.c_str(), nullptr, std::move(record_at));
    task->params = std::move(params);
    // The keys read here are the ones the task writes next: kept, not built again.
    task->state_key_ = std::move(state_key);
    member_key_into(record, "detailed_status", key);
    task->status_key_ = std::move(key);
    // In states 0 and 1 the task starts over whether or not the status is
    // there: only from state 2 on must a failed read keep the record.
    const bool status_needed = state >= kRun;
    if (zel::setMgmt::getKey(task->status_key_, status_text) == -1) {
      status_text.clear();
      if (status_needed && !members.absent("detailed_status")) {
        // Without it the task would replay from its first state.
        task.reset();
        outcome = Read::kUnreadable;
      }
    } else if (!zch::text_nests_within(status_text.c_str(), zch::kMaxParamsDepth)) {
      task.reset();
      outcome = Read::kUnusable;
    } else {
      // A NUL in a string is written as \u0000: read back as written.
      zch::JsonPtr status(json_loads(status_text.c_str(), JSON_ALLOW_NUL, nullptr));
      // Past the run step the status text is what the summary reports: one
      // another writer left without it is the run's failure, as a setter's is.
      if (status && (state == kCompleteCommand || state == kReportSummary) &&
          !json_is_string(json_object_get(status.get(), "status"))) {
        LOG_AS(deserialize, 0,
               "Status of task {:s} replaced by error_system: its record holds no status text",
               name);
        zch::set_error_system(status);
      }
      if (status) {
        task->detailed_status = std::move(status);
        task->state = state;
        task->saved = true;
      }
    }
    if (task) {
      task->read_interruptions(state, members);
    }
  }

  // Parameters can hold credentials: the line shows their names only.
  LOG_AS(
      deserialize, 3,
      "Recovered task {:s} in state {:d} with \ncmd_id={:s}\nparams={:s}\ndetailed_status={:s}\n\n",
      name, state, command_id, mask_params_text(params_text), status_text);
  return outcome;
}

// Only the work steps are counted: the reporting states' work is the agent's
// and safe to repeat. A record without the member counts 0. The count names
// the state it was written in; one found with another stored state (a clear
// that failed or was cut) is not this state's and goes.
void Task::read_interruptions(int stored_state, RecordMembers& members) {
  const bool counted = stored_state == kConfig || stored_state == kRun;
  if (counted) {
    interruptions.counted_state = stored_state;
  }
  std::string text;
  if (zel::setMgmt::getKey(member_key_of(members.record(), kInterruptedMember), text) == -1) {
    if (counted && !members.absent(kInterruptedMember)) {
      interruptions.known = false;
      LOG(0, "Cannot read the interruption count of task {:s}", name);
    }
    return;
  }
  // "<count>:<state>"; a bare count (0.2.0) refers to the stored state.
  int count = 0;
  int of_state = stored_state;
  const char* const first = text.data();
  const char* const last = first + text.size();
  const char* colon = first;
  while (colon != last && *colon != ':') {
    ++colon;
  }
  const bool parsed = colon == last
                          ? parse_int(first, last, count)
                          : parse_int(first, colon, count) && parse_int(colon + 1, last, of_state);
  if (!parsed || count < 0) {
    LOG(0, "Interruption count of task {:s} is no count: {:s}", name, text);
    return;
  }
  if (!counted || of_state != stored_state) {
    LOG(0, "Dropping the interruption count {:s} of task {:s}: it is not for state {:d}", text,
        name, stored_state);
    if (zel::setMgmt::deleteKey(key(kInterruptedMember)) == -1) {
      LOG(0, "Failed to clear the interruption count of task {:s}", name);
    }
    return;
  }
  interruptions.count = count;
}

bool Task::count_interruption() {
  if (!interruptions.known) {
    return false;
  }
  if (interruptions.count < INT_MAX) {
    ++interruptions.count;
  }
  // A count that cannot be stored still decides this start.
  char text[24];
  const int size =
      std::snprintf(text, sizeof text, "%d:%d", interruptions.count, interruptions.counted_state);
  const std::string text_of_count(text, static_cast<std::size_t>(size));
  if (zel::setMgmt::setKey(key(kInterruptedMember), text_of_count) == -1) {
    LOG(0, "Failed to save the interruption count {:d} of task {:s}", interruptions.count, name);
  }
  return true;
}

void Task::clear_interruptions() {
  // Nothing was counted and nothing is stored: a normal course writes nothing.
  if (interruptions.count != 0 || !interruptions.known) {
    if (zel::setMgmt::deleteKey(key(kInterruptedMember)) == -1) {
      LOG(0, "Failed to clear the interruption count of task {:s}", name);
    }
  }
  interruptions = Interruptions{};
}
