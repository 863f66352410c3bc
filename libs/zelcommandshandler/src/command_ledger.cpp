#include "command_ledger.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "json_ptr.h"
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

// The compact JSON text of one entry; empty when a text is not UTF-8.
std::string entry_text(const char* id, std::size_t id_size, const char* status,
                       std::size_t status_size) {
  JsonPtr entry(json_array());
  if (json_array_append_new(entry.get(), json_stringn(id, id_size)) != 0 ||
      json_array_append_new(entry.get(), json_stringn(status, status_size)) != 0) {
    return std::string();
  }
  TextPtr text(json_dumps(entry.get(), JSON_COMPACT));
  return text ? std::string(text.get()) : std::string();
}

}  // namespace

void CommandLedger::load() {
  // Held throughout, so that a completion on another thread meanwhile is
  // either read back or added after.
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  loaded_ = true;
  std::string text;
  if (zel::setMgmt::getKey(ledger_key(), text) == -1) {
    // Running a command twice is the old behaviour, never worse.
    if (!ledger_absent()) {
      LOG(0, "Cannot read the ledger of finished commands {:s}: starting with an empty one",
          ledger_key());
    }
    return;
  }
  JsonPtr parsed(json_loads(text.c_str(), 0, nullptr));
  if (!well_formed(parsed.get())) {
    LOG(0, "Replacing the ledger of finished commands {:s}: its text does not parse", ledger_key());
    return;
  }
  // A later build may keep more: the newest count here.
  const std::size_t size = json_array_size(parsed.get());
  for (std::size_t i = size > kLedgerSize ? size - kLedgerSize : 0; i < size; ++i) {
    const json_t* entry = json_array_get(parsed.get(), i);
    const json_t* id = json_array_get(entry, 0);
    const json_t* status = json_array_get(entry, 1);
    Entry kept{std::string(json_string_value(id), json_string_length(id)),
               std::string(json_string_value(status), json_string_length(status)), std::string()};
    kept.text = entry_text(kept.id.data(), kept.id.size(), kept.status.data(), kept.status.size());
    entries_.push_back(std::move(kept));
  }
}

bool CommandLedger::find(const char* command_id, std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!loaded_ || command_id == nullptr) {
    return false;
  }
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    if (entry->id == command_id) {
      status = entry->status;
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
  const std::string id = command_id.to_string();
  const std::string status_text = status.to_string();
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&id](const Entry& entry) { return entry.id == id; });
  if (found != entries_.end()) {
    // A task resumed in its completion state reports it again: no write.
    if (found->status == status_text) {
      return;
    }
    entries_.erase(found);
  }
  // Texts that are not UTF-8 cannot be stored; such a command is not kept.
  std::string text = entry_text(id.data(), id.size(), status_text.data(), status_text.size());
  if (text.empty()) {
    return;
  }
  if (entries_.size() >= kLedgerSize) {
    entries_.erase(entries_.begin(), entries_.end() - (kLedgerSize - 1));
  }
  entries_.push_back({id, status_text, std::move(text)});
  if (!write_locked()) {
    LOG(0, "Failed to save the ledger of finished commands {:s}", ledger_key());
  }
}

// Under the lock, so that an older text never overwrites a newer one.
bool CommandLedger::write_locked() {
  std::size_t size = 2;
  for (const Entry& entry : entries_) {
    size += entry.text.size() + 1;
  }
  std::string text;
  text.reserve(size);
  text += '[';
  for (const Entry& entry : entries_) {
    if (text.size() > 1) {
      text += ',';
    }
    text += entry.text;
  }
  text += ']';
  return zel::setMgmt::setKey(ledger_key(), text) != -1;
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
    entries_.clear();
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
