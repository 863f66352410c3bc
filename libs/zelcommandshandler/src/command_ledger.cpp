// The ledger of finished command ids, and the direct commands running now.
#include "command_ledger.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "json_ptr.h"
#include "json_util.h"
#include "log.h"
#include "zel/path.h"
#include "zel/set_mgmt.h"

namespace zch {
namespace {

constexpr const char kLedgerParent[] = "/commands";
constexpr const char kLedgerName[] = "finished";

std::string ledger_key() {
  return zel::path().add_piece(true, kLedgerParent).add_piece(true, kLedgerName).to_string();
}

// Whether entry is an array that starts with the id and the status (a later
// build may add members after them).
bool well_formed_entry(const json_t* entry) {
  return json_is_array(entry) && json_array_size(entry) >= 2 &&
         json_is_string(json_array_get(entry, 0)) && json_is_string(json_array_get(entry, 1));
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
  if (key_.empty()) {
    key_ = ledger_key();
  }
  // A new start: what this process knew of the store is read again, and
  // entries that it could not write are kept to be written with it.
  loaded_ = true;
  switch (read_locked()) {
    case Stored::kUnreadable:
      LOG(0, "Cannot read the ledger of finished commands {:s}: starting with an empty one", key_);
      break;
    case Stored::kReplaced:
      LOG(0, "Replacing the ledger of finished commands {:s}: its text does not parse", key_);
      break;
    case Stored::kRead:
    case Stored::kAbsent:
      break;
  }
}

CommandLedger::Stored CommandLedger::read_locked() {
  std::string text;
  if (zel::setMgmt::getKey(key_, text) == -1) {
    // A key that is not there is a first start, not a fault.
    unread_ = !ledger_absent();
    return unread_ ? Stored::kUnreadable : Stored::kAbsent;
  }
  unread_ = false;
  JsonPtr parsed(zch::text_nests_within(text.c_str(), zch::kMaxParamsDepth)
                     ? json_loads(text.c_str(), 0, nullptr)
                     : nullptr);
  if (!json_is_array(parsed.get())) {
    return Stored::kReplaced;
  }
  std::vector<Entry> merged;
  std::size_t malformed = 0;
  for (std::size_t i = 0; i < json_array_size(parsed.get()); ++i) {
    const json_t* entry = json_array_get(parsed.get(), i);
    if (!well_formed_entry(entry)) {
      ++malformed;
      continue;
    }
    const json_t* id = json_array_get(entry, 0);
    const json_t* status = json_array_get(entry, 1);
    Entry kept{std::string(json_string_value(id), json_string_length(id)),
               std::string(json_string_value(status), json_string_length(status)), std::string()};
    // What this load recorded since is newer than the stored entry.
    if (std::any_of(entries_.begin(), entries_.end(),
                    [&kept](const Entry& known) { return known.id == kept.id; })) {
      continue;
    }
    kept.text = entry_text(kept.id.data(), kept.id.size(), kept.status.data(), kept.status.size());
    merged.push_back(std::move(kept));
  }
  if (malformed != 0) {
    LOG(0, "Dropping {:d} malformed entries of the ledger of finished commands {:s}", malformed,
        key_);
  }
  for (Entry& entry : entries_) {
    merged.push_back(std::move(entry));
  }
  // A later build may keep more: the newest count here.
  if (merged.size() > kLedgerSize) {
    merged.erase(merged.begin(), merged.end() - kLedgerSize);
  }
  entries_ = std::move(merged);
  return Stored::kRead;
}

bool CommandLedger::readable_locked() {
  if (unread_ && read_locked() == Stored::kReplaced) {
    LOG(0, "Replacing the ledger of finished commands {:s}: its text does not parse", key_);
  }
  return !unread_;
}

bool CommandLedger::find(const char* command_id, std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!loaded_ || command_id == nullptr) {
    return false;
  }
  readable_locked();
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
  if (command_id.size() > kLedgerTextLimit || status.size() > kLedgerTextLimit) {
    LOG(0,
        "Not keeping a command in the ledger of finished commands {:s}: its id or status is "
        "longer than {:d} bytes",
        key_, kLedgerTextLimit);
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
  // Written over a ledger that could not be read, it would lose every id it holds.
  if (!readable_locked()) {
    LOG(0, "Not saving the ledger of finished commands {:s}: it could not be read", key_);
    return;
  }
  if (!write_locked()) {
    LOG(0, "Failed to save the ledger of finished commands {:s}", key_);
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
  return zel::setMgmt::setKey(key_, text) != -1;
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
    std::vector<Entry>().swap(entries_);
    loaded_ = false;
    unread_ = false;
    std::string().swap(key_);
  }
  std::lock_guard<std::mutex> lock(running_mutex_);
  std::vector<std::string>().swap(running_);
}

CommandLedger& command_ledger() {
  // Never destroyed, as the table of requests: a completion at exit finds it.
  alignas(CommandLedger) static unsigned char storage[sizeof(CommandLedger)];
  static CommandLedger* const ledger = new (storage) CommandLedger();
  return *ledger;
}

}  // namespace zch
