/*
 * Keeps each task's progress as a record in the settings store, from which the task can be rebuilt
 * later. A record is a key under kTasksKey with the task's name, and its members hold the command
 * id, state, parameters, detailed status and interruption count. The first save writes the record
 * through serialize, later ones through setter_update write only what changes, and deserialize
 * turns a record back into a Task. The destructor removes the record of a finished task. A
 * separate count tracks interrupted work steps across recoveries.
 */
#include "task.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "json_util.h"
#include "log.h"
#include "zel/set_mgmt.h"

namespace {

constexpr const char kInterruptedMember[] = "interrupted";

// Extends a copy, so the caller can build further member keys from the same record path.
std::string member_key_of(const zel::path& record, const char* member) {
  zel::path path = record;
  path.add_piece(true, member);
  return path.to_string();
}

// Replaces every scalar with "***" so that the shape stays readable.
json_t* masked_copy(const json_t* value) {
  // Returns a new reference, which the "_new" setters take over from the recursive calls. Null
  // stays null: {"user":"a","ports":[1,null]} becomes {"user":"***","ports":["***",null]}.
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

// Text that does not parse is hidden whole, since its secret parts cannot be told apart. With
// flags 0 jansson accepts only an object or array at the top, so a bare string or number also ends
// as "***".
std::string mask_params_text(const std::string& params_text) {
  if (params_text.empty()) {
    return params_text;
  }
  zch::JsonPtr parsed(json_loads(params_text.c_str(), 0, nullptr));
  if (!parsed) {
    return "***";
  }
  zch::JsonPtr masked(masked_copy(parsed.get()));
  return zch::json_text_or(masked.get(), "***");
}

// The parameters are copied deeply, so the caller keeps its own reference and later changes to it
// do not reach the task. The path is built from the member name, as name_in has been moved from;
// name must therefore be declared before path in the class.
Task::Task(std::string name_in, const char* command_id_in, json_t* params_in)
    : name(std::move(name_in)),
      command_id(command_id_in != nullptr ? command_id_in : ""),
      params(params_in != nullptr ? json_deep_copy(params_in) : nullptr),
      path(record_path(name)) {}

// An unfinished task leaves its record in the store, where deserialize can find it.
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

std::string Task::member_key(const std::string& name, const char* member) {
  return member_key_of(record_path(name), member);
}

std::string Task::key(const char* member) const { return member_key_of(path, member); }

// The key is built on the first write and kept, as the state is written again at every update.
bool Task::write_state() {
  if (state_key_.empty()) {
    state_key_ = key("state");
  }
  return zel::setMgmt::setKey(state_key_, std::to_string(state)) != -1;
}

// Having no status to write counts as success; false means that the store refused the write.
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

// Ownership is taken before the first write, so a record that was only partly written is still
// deleted once the task finishes. saved is set last: after a failure the next setter_update writes
// the whole record again.
bool Task::serialize() {
  owns_record = true;
  if (zel::setMgmt::setKey(key("command_id"), command_id) == -1) {
    return false;
  }
  if (!write_state()) {
    return false;
  }
  zch::TextPtr params_text = zch::dump_json(params.get());
  if (params_text && zel::setMgmt::setKey(key("params"), params_text.get()) == -1) {
    return false;
  }
  if (!write_detailed_status()) {
    return false;
  }
  saved = true;
  return true;
}

bool Task::setter_update() {
  if (!saved) {
    return serialize();
  }
  return write_state() && write_detailed_status();
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes a copy
std::shared_ptr<Task> Task::deserialize(std::string name) {
  const zel::path record = record_path(name);
  std::string state_key = member_key_of(record, "state");
  const int state = zel::setMgmt::getKeyValue(state_key, -1);
  std::string command_id;
  std::string params_text;
  std::string status_text;
  std::shared_ptr<Task> task;

  // The task is rebuilt only when state, command id and parameters can all be read and the
  // parameters parse; otherwise the result is null.
  if (state != -1 && zel::setMgmt::getKey(member_key_of(record, "command_id"), command_id) != -1 &&
      zel::setMgmt::getKey(member_key_of(record, "params"), params_text) != -1) {
    zch::JsonPtr params(json_loads(params_text.c_str(), 0, nullptr));
    if (params) {
      task = std::make_shared<Task>(name, command_id.c_str(), params.get());
      // The keys read here are the ones the task writes next: kept, not built again.
      task->state_key_ = std::move(state_key);
      task->status_key_ = member_key_of(record, "detailed_status");
      // Stored state and saved are taken over only along with a readable status. Without one the
      // task keeps the state it was constructed with, and its next update writes the full record.
      if (zel::setMgmt::getKey(task->status_key_, status_text) != -1) {
        zch::JsonPtr status(json_loads(status_text.c_str(), 0, nullptr));
        if (status) {
          task->detailed_status = std::move(status);
          task->state = state;
          task->saved = true;
        }
      }
      // Passes the stored state, because task->state may not have been set from it above.
      task->read_interruptions(state);
    }
  }

  // Parameters can hold credentials: the line shows their names only.
  LOG(3,
      "Recovered task {:s} in state {:d} with \ncmd_id={:s}\nparams={:s}\ndetailed_status={:s}\n\n",
      name, state, command_id, mask_params_text(params_text), status_text);
  return task;
}

// Only the work steps are counted: the reporting states' work is the agent's
// and safe to repeat. A record without the member counts 0.
void Task::read_interruptions(int stored_state) {
  if (stored_state != kConfig && stored_state != kRun) {
    return;
  }
  interrupted_state = stored_state;
  std::string text;
  // A failed read can mean an absent member or a store error. Listing the members tells them
  // apart: if the listing fails or names the member, the count is unknown rather than 0.
  if (zel::setMgmt::getKey(key(kInterruptedMember), text) == -1) {
    std::vector<std::string> members;
    if (zel::setMgmt::enumSubkeys(path.to_string(), members) != 0 ||
        std::find(members.begin(), members.end(), kInterruptedMember) != members.end()) {
      interrupted_known = false;
      LOG(0, "Cannot read the interruption count of task {:s}", name);
    }
    return;
  }
  // strtol reports overflow only through errno, so it is cleared first. "12x" is rejected because
  // end stops at the x, and "-1" by the range test.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != '\0' || value < 0 || value > INT_MAX) {
    LOG(0, "Interruption count of task {:s} is no count: {:s}", name, text);
    return;
  }
  interrupted = static_cast<int>(value);
}

// Returns false, without counting or writing, when the stored count could not be read. Otherwise a
// count of 2 becomes 3 in memory and in the store; at INT_MAX it stays put instead of overflowing.
bool Task::count_interruption() {
  if (!interrupted_known) {
    return false;
  }
  if (interrupted < INT_MAX) {
    ++interrupted;
  }
  // A count that cannot be stored still decides this start.
  if (zel::setMgmt::setKey(key(kInterruptedMember), std::to_string(interrupted)) == -1) {
    LOG(0, "Failed to save the interruption count {:d} of task {:s}", interrupted, name);
  }
  return true;
}

// An unknown count is deleted too, since the store may still hold one. The fields are reset even
// if the deletion fails, so count_interruption starts again from 0.
void Task::clear_interruptions() {
  // Nothing was counted and nothing is stored: a normal course writes nothing.
  if (interrupted != 0 || !interrupted_known) {
    if (zel::setMgmt::deleteKey(key(kInterruptedMember)) == -1) {
      LOG(0, "Failed to clear the interruption count of task {:s}", name);
    }
  }
  interrupted = 0;
  interrupted_state = -1;
  interrupted_known = true;
}
