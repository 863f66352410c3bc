#include "command_ledger.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "log.h"
#include "zel/path.h"
#include "zel/set_mgmt.h"

namespace zch {
namespace {

constexpr const char kLedgerParent[] = "/commands";
constexpr const char kLedgerName[] = "finished";

const std::string& ledger_key() {
  static const std::string key =
      zel::path().add_piece(true, kLedgerParent).add_piece(true, kLedgerName).to_string();
  return key;
}

// An array of entries, each an array that starts with the id and the status
// (a later build may add members after them).
bool well_formed(const json_t* entries) {
  if (!json_is_array(entries)) {
    return false;
  }
  for (std::size_t i = 0; i < json_array_size(entries); ++i) {
    const json_t* entry = json_array_get(entries, i);
    if (!json_is_array(entry) || json_array_size(entry) < 2 ||
        !json_is_string(json_array_get(entry, 0)) || !json_is_string(json_array_get(entry, 1))) {
      return false;
    }
  }
  return true;
}

// Whether the store lists the ledger's key: a failed read of a key that is
// not there is a first start, not a fault.
bool ledger_absent() {
  std::vector<std::string> names;
  return zel::setMgmt::enumSubkeys(zel::path().add_piece(true, kLedgerParent).to_string(), names) ==
             0 &&
         std::find(names.begin(), names.end(), kLedgerName) == names.end();
}

json_t* text_of(zel::basic_string_view<char> text) {
  return json_stringn(text.data() != nullptr ? text.data() : "", text.size());
}

bool same_text(const json_t* value, zel::basic_string_view<char> text) {
  return json_string_length(value) == text.size() &&
         (text.size() == 0 || std::memcmp(json_string_value(value), text.data(), text.size()) == 0);
}

}  // namespace

void CommandLedger::load() {
  // Held throughout, so that a completion on another thread meanwhile is
  // either read back or added after.
  std::lock_guard<std::mutex> lock(mutex_);
  JsonPtr entries(json_array());
  std::string text;
  if (zel::setMgmt::getKey(ledger_key(), text) == -1) {
    // Running a command twice is the old behaviour, never worse.
    if (!ledger_absent()) {
      LOG(0, "Cannot read the ledger of finished commands {:s}: starting with an empty one",
          ledger_key());
    }
  } else {
    JsonPtr parsed(json_loads(text.c_str(), 0, nullptr));
    if (well_formed(parsed.get())) {
      // A later build may keep more: the newest count here.
      while (json_array_size(parsed.get()) > kLedgerSize) {
        json_array_remove(parsed.get(), 0);
      }
      entries = std::move(parsed);
    } else {
      LOG(0, "Replacing the ledger of finished commands {:s}: its text does not parse",
          ledger_key());
    }
  }
  entries_ = std::move(entries);
  loaded_ = entries_ != nullptr;
}

bool CommandLedger::find(const char* command_id, std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!loaded_ || command_id == nullptr) {
    return false;
  }
  for (std::size_t i = json_array_size(entries_.get()); i-- > 0;) {
    const json_t* entry = json_array_get(entries_.get(), i);
    if (std::strcmp(json_string_value(json_array_get(entry, 0)), command_id) == 0) {
      status = json_string_value(json_array_get(entry, 1));
      return true;
    }
  }
  return false;
}

void CommandLedger::add(zel::basic_string_view<char> command_id,
                        zel::basic_string_view<char> status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!loaded_) {
    return;
  }
  json_t* entries = entries_.get();
  for (std::size_t i = 0; i < json_array_size(entries); ++i) {
    const json_t* entry = json_array_get(entries, i);
    if (same_text(json_array_get(entry, 0), command_id)) {
      // A task resumed in its completion state reports it again: no write.
      if (same_text(json_array_get(entry, 1), status)) {
        return;
      }
      json_array_remove(entries, i);
      break;
    }
  }
  // Texts that are not UTF-8 cannot be stored; such a command is not kept.
  JsonPtr entry(json_array());
  if (json_array_append_new(entry.get(), text_of(command_id)) != 0 ||
      json_array_append_new(entry.get(), text_of(status)) != 0 ||
      json_array_append_new(entries, entry.release()) != 0) {
    return;
  }
  while (json_array_size(entries) > kLedgerSize) {
    json_array_remove(entries, 0);
  }
  // Under the lock, so that an older text never overwrites a newer one.
  TextPtr text(json_dumps(entries, JSON_COMPACT));
  if (!text || zel::setMgmt::setKey(ledger_key(), text.get()) == -1) {
    LOG(0, "Failed to save the ledger of finished commands {:s}", ledger_key());
  }
}

bool CommandLedger::begin_direct(const char* command_id) {
  std::lock_guard<std::mutex> lock(running_mutex_);
  if (std::find(running_.begin(), running_.end(), command_id) != running_.end()) {
    return false;
  }
  running_.emplace_back(command_id);
  return true;
}

void CommandLedger::end_direct(const std::string& command_id) {
  std::lock_guard<std::mutex> lock(running_mutex_);
  const auto it = std::find(running_.begin(), running_.end(), command_id);
  if (it != running_.end()) {
    running_.erase(it);
  }
}

void CommandLedger::reset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.reset();
    loaded_ = false;
  }
  std::lock_guard<std::mutex> lock(running_mutex_);
  running_.clear();
}

CommandLedger& command_ledger() {
  static CommandLedger ledger;
  return ledger;
}

}  // namespace zch
