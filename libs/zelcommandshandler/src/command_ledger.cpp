// The ledger of finished command ids.
#include "command_ledger.h"

#include <algorithm>
#include <cstring>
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

// Printable ASCII but the quote and the backslash: what the dump writes as
// it stands, so that such texts need no JSON value to be written.
bool plain_text(const char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      return false;
    }
  }
  return true;
}

// The bytes entry_text makes of plain texts, into out's own memory.
void write_plain_entry(const char* id, std::size_t id_size, const char* status,
                       std::size_t status_size, std::string& out) {
  out.assign("[\"", 2).append(id, id_size).append("\",\"", 3).append(status, status_size);
  out.append("\"]", 2);
}

bool same_text(const std::string& text, const char* other, std::size_t size) {
  return text.size() == size && std::memcmp(text.data(), other, size) == 0;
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
  // As this load last read or wrote it: nothing new.
  if (text == joined_) {
    return Stored::kRead;
  }
  in_order_locked();
  JsonPtr parsed(zch::text_nests_within(text.c_str(), zch::kMaxParamsDepth)
                     ? json_loads(text.c_str(), 0, nullptr)
                     : nullptr);
  if (!json_is_array(parsed.get())) {
    // Said once: the next write replaces it.
    joined_.swap(text);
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
    if (std::any_of(entries_.end() - static_cast<std::ptrdiff_t>(unsynced_), entries_.end(),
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
  // The rest is stored, or was dropped from the store by a newer write.
  for (auto it = entries_.end() - static_cast<std::ptrdiff_t>(unsynced_); it != entries_.end();
       ++it) {
    merged.push_back(std::move(*it));
  }
  // A later build may keep more: the newest count here.
  if (merged.size() > kLedgerSize) {
    merged.erase(merged.begin(), merged.end() - kLedgerSize);
  }
  unsynced_ = std::min(unsynced_, merged.size());
  entries_ = std::move(merged);
  joined_.swap(text);
  return Stored::kRead;
}

bool CommandLedger::readable_locked() {
  if (read_locked() == Stored::kReplaced) {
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
  const Entry* entry = find_locked(command_id, std::strlen(command_id));
  if (entry == nullptr) {
    return false;
  }
  status = entry->status;
  return true;
}

// Ids are unique in the ledger: the order of the search does not matter.
CommandLedger::Entry* CommandLedger::find_locked(const char* id, std::size_t size) {
  for (Entry& entry : entries_) {
    if (same_text(entry.id, id, size)) {
      return &entry;
    }
  }
  return nullptr;
}

void CommandLedger::in_order_locked() {
  if (first_ != 0) {
    std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(first_),
                entries_.end());
    first_ = 0;
  }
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
  const char* const id = command_id.data();
  const std::size_t id_size = command_id.size();
  // Written over a ledger that could not be read, it would lose every id it holds.
  const bool readable = readable_locked();
  if (Entry* found = find_locked(id, id_size)) {
    // A task resumed in its completion state reports it again: no write.
    if (same_text(found->status, status.data(), status.size())) {
      return;
    }
    // Its place counted from the oldest, the vector's order once in order.
    const std::size_t size = entries_.size();
    const std::size_t place =
        (static_cast<std::size_t>(found - entries_.data()) + size - first_) % size;
    in_order_locked();
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(place));
  }
  // Texts that are not UTF-8 cannot be stored; such a command is not kept.
  const bool plain = plain_text(id, id_size) && plain_text(status.data(), status.size());
  std::string text;
  if (!plain) {
    text = entry_text(id, id_size, status.data(), status.size());
    if (text.empty()) {
      return;
    }
  }
  if (entries_.size() > kLedgerSize) {
    in_order_locked();
    entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(kLedgerSize));
  }
  Entry* slot = nullptr;
  if (entries_.size() == kLedgerSize) {
    // The oldest goes: the newest takes its place and its memory.
    slot = &entries_[first_];
    first_ = (first_ + 1) % kLedgerSize;
  } else {
    in_order_locked();
    entries_.emplace_back();
    slot = &entries_.back();
  }
  unsynced_ = std::min(unsynced_ + 1, entries_.size());
  slot->id.assign(id, id_size);
  slot->status.assign(status.data(), status.size());
  if (plain) {
    write_plain_entry(id, id_size, status.data(), status.size(), slot->text);
  } else {
    slot->text = std::move(text);
  }
  if (!readable) {
    LOG(0, "Not saving the ledger of finished commands {:s}: it could not be read", key_);
    return;
  }
  if (!write_locked()) {
    LOG(0, "Failed to save the ledger of finished commands {:s}", key_);
  }
}

// Under the lock, so that an older text never overwrites a newer one.
bool CommandLedger::write_locked() {
  joined_.clear();
  joined_ += '[';
  const std::size_t size = entries_.size();
  for (std::size_t i = 0; i < size; ++i) {
    if (i != 0) {
      joined_ += ',';
    }
    joined_ += entries_[(first_ + i) % size].text;
  }
  joined_ += ']';
  if (zel::setMgmt::setKey(key_, joined_) == -1) {
    return false;
  }
  unsynced_ = 0;
  return true;
}

void CommandLedger::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Entry>().swap(entries_);
  first_ = 0;
  std::string().swap(joined_);
  unsynced_ = 0;
  loaded_ = false;
  unread_ = false;
  std::string().swap(key_);
}

}  // namespace zch
