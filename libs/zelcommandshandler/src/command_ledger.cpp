// The ledger of finished command ids.
#include "command_ledger.h"

#include <fcntl.h>
#include <link.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "command_utils.h"
#include "json_ptr.h"
#include "json_util.h"
#include "log.h"
#include "zel/path.h"
#include "zel/set_mgmt.h"

namespace {

// Marks each copy of this library, so that a copy can tell whether another
// one is mapped in the process: copies loaded from other files (an upgrade,
// a reload of a replaced file) each have their own ledger object.
struct CopyNote {
  std::uint32_t name_size;
  std::uint32_t desc_size;
  std::uint32_t type;
  char name[4];
};
constexpr std::uint32_t kCopyNoteType = 0x6c656467;  // "ledg"
__attribute__((section(".note.zch.copy"), used, aligned(4)))
const CopyNote kCopyNote{4, 0, kCopyNoteType, {'z', 'c', 'h', '\0'}};

// Read byte by byte and unchecked by the address sanitizer: a sanitized
// build pads its globals, this note too, with bytes it marks unreadable.
__attribute__((no_sanitize("address"))) std::uint32_t word_at(const unsigned char* at) {
  std::uint32_t word = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&word);
  for (std::size_t i = 0; i < sizeof(word); ++i) {
    bytes[i] = at[i];
  }
  return word;
}

__attribute__((no_sanitize("address"))) bool is_copy_note(const unsigned char* note) {
  const auto* mark = reinterpret_cast<const unsigned char*>(&kCopyNote);
  for (std::size_t i = 0; i < sizeof(CopyNote); ++i) {
    if (note[i] != mark[i]) {
      return false;
    }
  }
  return true;
}

// Whether one of the object's notes is another copy's mark.
int find_other_copy(dl_phdr_info* info, std::size_t /*size*/, void* found) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) {
      continue;
    }
    const std::size_t align = segment.p_align > 4 ? 8 : 4;
    const auto* note = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
    const unsigned char* const end = note + segment.p_memsz;
    while (static_cast<std::size_t>(end - note) >= sizeof(CopyNote)) {
      if (note != reinterpret_cast<const unsigned char*>(&kCopyNote) && is_copy_note(note)) {
        *static_cast<bool*>(found) = true;
        return 1;
      }
      const std::size_t whole = 12 + (word_at(note) + align - 1) / align * align +
                                (word_at(note + 4) + align - 1) / align * align;
      if (whole > static_cast<std::size_t>(end - note)) {
        break;
      }
      note += whole;
    }
  }
  return 0;
}

}  // namespace

namespace zch {
namespace {

constexpr const char kLedgerParent[] = "/commands";
constexpr const char kLedgerName[] = "finished";

std::string ledger_key() {
  return zel::path().add_piece(true, kLedgerParent).add_piece(true, kLedgerName).to_string();
}

// Whether the store lists the ledger's key: a failed read of a key that is
// not there is a first start, not a fault.
bool ledger_absent() {
  std::vector<std::string> names;
  return zel::setMgmt::enumSubkeys(zel::path().add_piece(true, kLedgerParent).to_string(), names) ==
             0 &&
         place_of(names, kLedgerName) == names.size();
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

// The entry's text as the dump makes it; false when a text is not UTF-8.
bool make_text(const char* id, std::size_t id_size, const char* status, std::size_t status_size,
               std::string& out) {
  if (plain_text(id, id_size) && plain_text(status, status_size)) {
    write_plain_entry(id, id_size, status, status_size, out);
    return true;
  }
  out = entry_text(id, id_size, status, status_size);
  return !out.empty();
}

// Ids of one cloud differ most in their last bytes (a count, a random
// tail): that byte turns most of a lookup's 32 entries away without a
// compare of the whole text.
bool same_text(const std::string& text, const char* other, std::size_t size) {
  return text.size() == size && (size == 0 || text[size - 1] == other[size - 1]) &&
         std::memcmp(text.data(), other, size) == 0;
}

// One element of a stored array, as its text holds it.
struct Span {
  const char* data;
  std::size_t size;
  std::size_t depth;  // how deep arrays and objects nest in it
};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The elements of a JSON array's text, found without parsing them, so that
// one bad element costs only itself and no depth reaches the parser's
// recursion. False when the text is no array.
bool split_array(const std::string& text, std::vector<Span>& out) {
  const char* c = text.data();
  const char* const end = c + text.size();
  while (c != end && space(*c)) {
    ++c;
  }
  if (c == end || *c != '[') {
    return false;
  }
  ++c;
  const char* start = c;
  std::size_t level = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool closed = false;
  for (; c != end && !closed; ++c) {
    if (in_string) {
      if (*c == '\\' && c + 1 != end) {
        ++c;
      } else if (*c == '"') {
        in_string = false;
      }
    } else if (*c == '"') {
      in_string = true;
    } else if (*c == '[' || *c == '{') {
      deepest = std::max(deepest, ++level);
    } else if ((*c == ']' || *c == '}') && level > 0) {
      --level;
    } else if (level == 0 && (*c == ',' || *c == ']')) {
      const char* last = c;
      while (last != start && space(last[-1])) {
        --last;
      }
      while (start != last && space(*start)) {
        ++start;
      }
      closed = *c == ']';
      // "[]" holds no element.
      if (!(closed && out.empty() && start == last)) {
        out.push_back(Span{start, static_cast<std::size_t>(last - start), deepest});
      }
      start = c + 1;
      deepest = 0;
    }
  }
  while (c != end && space(*c)) {
    ++c;
  }
  return closed && c == end;
}

// The entry an element holds: an array that starts with the id and the
// status (a later build may add members after them), each within the limit
// that a write applies. False for anything else.
bool read_entry(const Span& span, std::string& id, std::string& status) {
  if (span.depth > static_cast<std::size_t>(kMaxParamsDepth)) {
    return false;
  }
  // NUL is allowed: a status that holds one is written as \u0000.
  JsonPtr entry(json_loadb(span.data, span.size, JSON_ALLOW_NUL, nullptr));
  if (!json_is_array(entry.get()) || json_array_size(entry.get()) < 2) {
    return false;
  }
  const json_t* id_value = json_array_get(entry.get(), 0);
  const json_t* status_value = json_array_get(entry.get(), 1);
  if (!json_is_string(id_value) || !json_is_string(status_value) ||
      json_string_length(id_value) > kLedgerTextLimit ||
      json_string_length(status_value) > kLedgerTextLimit) {
    return false;
  }
  id.assign(json_string_value(id_value), json_string_length(id_value));
  status.assign(json_string_value(status_value), json_string_length(status_value));
  return true;
}

}  // namespace

bool another_copy_mapped() {
  bool found = false;
  dl_iterate_phdr(find_other_copy, &found);
  return found;
}

// flock excludes every other open of the file, in this process too, and a
// file of this process is locked by no other process. Without /proc the
// copies go unlocked, as each copy's own lock alone would leave them. Not
// "stat": qemu-user makes a new file at each open of that one.
CopiesLock::CopiesLock() : fd_(::open("/proc/self/status", O_RDONLY | O_CLOEXEC)) {
  while (fd_ != -1 && ::flock(fd_, LOCK_EX) == -1 && errno == EINTR) {
  }
}

CopiesLock::~CopiesLock() {
  if (fd_ != -1) {
    ::close(fd_);
  }
}

void CommandLedger::load() {
  // Held throughout, so that a completion on another thread meanwhile is
  // either read back or added after.
  std::lock_guard<std::mutex> lock(mutex_);
  if (key_.empty()) {
    key_ = ledger_key();
  }
  if (!shared_ && another_copy_mapped()) {
    shared_ = true;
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

void CommandLedger::share() {
  std::lock_guard<std::mutex> lock(mutex_);
  shared_ = true;
}

CommandLedger::Stored CommandLedger::read_locked() {
  std::string text;
  if (zel::setMgmt::getKey(key_, text) == -1) {
    // A key that is not there is a first start, not a fault.
    unread_ = !ledger_absent();
    if (unread_) {
      return Stored::kUnreadable;
    }
    // Known to hold nothing: whatever it holds later came later.
    joined_.assign("[]", 2);
    known_ = true;
    return Stored::kAbsent;
  }
  unread_ = false;
  // As this load last read or wrote it: nothing new.
  if (known_ && text == joined_) {
    return Stored::kRead;
  }
  std::vector<Span> spans;
  if (!split_array(text, spans)) {
    // Said once: the next write replaces it.
    joined_.swap(text);
    known_ = true;
    return Stored::kReplaced;
  }
  // The store's elements that this load read or wrote before are older than
  // its unstored entries; the others were written since, by another copy.
  std::vector<Span> before;
  const bool unstored = std::any_of(
      entries_.begin(), entries_.end(),
      [this](const std::unique_ptr<Entry>& entry) { return entry->added > stored_upto_; });
  if (unstored && known_) {
    split_array(joined_, before);
    // Past the newest few none is kept anyway.
    if (before.size() > 2 * kLedgerSize) {
      before.erase(before.begin(), before.end() - 2 * kLedgerSize);
    }
  }
  auto older = [&](const Span& span) {
    if (!unstored || !known_) {
      return true;
    }
    return std::any_of(before.begin(), before.end(), [&span](const Span& known) {
      return known.size == span.size && std::memcmp(known.data, span.data, span.size) == 0;
    });
  };
  // Newest first: the store's later elements, this load's unstored entries,
  // the store's older elements. The first of each id is its newest status;
  // the first kLedgerSize ids are kept.
  std::vector<std::unique_ptr<Entry>> kept;
  std::size_t malformed = 0;
  auto keep = [&](std::unique_ptr<Entry> entry) {
    if (std::none_of(kept.begin(), kept.end(), [&entry](const std::unique_ptr<Entry>& newer) {
          return newer->id == entry->id;
        })) {
      kept.push_back(std::move(entry));
    }
  };
  auto keep_stored = [&](bool want_older) {
    for (auto it = spans.rbegin(); it != spans.rend() && kept.size() < kLedgerSize; ++it) {
      if (older(*it) != want_older) {
        continue;
      }
      std::unique_ptr<Entry> entry(new Entry{std::string(), std::string(), std::string(), 0});
      if (!read_entry(*it, entry->id, entry->status) ||
          !make_text(entry->id.data(), entry->id.size(), entry->status.data(), entry->status.size(),
                     entry->text)) {
        ++malformed;
        continue;
      }
      keep(std::move(entry));
    }
  };
  keep_stored(false);
  for (auto it = entries_.rbegin(); it != entries_.rend() && kept.size() < kLedgerSize; ++it) {
    if ((*it)->added > stored_upto_) {
      keep(std::move(*it));
    }
  }
  keep_stored(true);
  if (malformed != 0) {
    LOG(0, "Dropping {:d} malformed entries of the ledger of finished commands {:s}", malformed,
        key_);
  }
  std::reverse(kept.begin(), kept.end());
  entries_ = std::move(kept);
  joined_.swap(text);
  known_ = true;
  return Stored::kRead;
}

bool CommandLedger::readable_locked() {
  if ((shared_ || unread_) && read_locked() == Stored::kReplaced) {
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
  const auto entry = find_locked(command_id, std::strlen(command_id));
  if (entry == entries_.end()) {
    return false;
  }
  status = (*entry)->status;
  return true;
}

// Ids are unique in the ledger: the order of the search does not matter.
std::vector<std::unique_ptr<CommandLedger::Entry>>::iterator CommandLedger::find_locked(
    const char* id, std::size_t size) {
  return std::find_if(
      entries_.begin(), entries_.end(),
      [id, size](const std::unique_ptr<Entry>& entry) { return same_text(entry->id, id, size); });
}

bool CommandLedger::add(zel::basic_string_view<char> command_id,
                        zel::basic_string_view<char> status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!loaded_) {
    return false;
  }
  if (command_id.size() > kLedgerTextLimit || status.size() > kLedgerTextLimit) {
    LOG(0,
        "Not keeping a command in the ledger of finished commands {:s}: its id or status is "
        "longer than {:d} bytes",
        key_, kLedgerTextLimit);
    return false;
  }
  const char* const id = command_id.data();
  const std::size_t id_size = command_id.size();
  std::optional<CopiesLock> copies;
  if (shared_) {
    copies.emplace();
  }
  // Written over a ledger that could not be read, it would lose every id it holds.
  const bool readable = readable_locked();
  const auto found = find_locked(id, id_size);
  // A task resumed in its completion state reports it again: no write.
  if (found != entries_.end() && same_text((*found)->status, status.data(), status.size())) {
    return (*found)->added <= stored_upto_;
  }
  // Texts that are not UTF-8 cannot be stored; such a command is not kept.
  // Plain texts are written straight into the entry's own memory below.
  const bool plain = plain_text(id, id_size) && plain_text(status.data(), status.size());
  std::string text;
  if (!plain) {
    text = entry_text(id, id_size, status.data(), status.size());
    if (text.empty()) {
      return false;
    }
  }
  // The newest goes last; the oldest, or this id's older status, makes room
  // and lends the new entry its memory.
  std::unique_ptr<Entry> entry;
  if (found != entries_.end() || entries_.size() >= kLedgerSize) {
    const auto gone = found != entries_.end() ? found : entries_.begin();
    entry = std::move(*gone);
    entries_.erase(gone);
  } else {
    entry.reset(new Entry{std::string(), std::string(), std::string(), 0});
  }
  entry->id.assign(id, id_size);
  entry->status.assign(status.data(), status.size());
  if (plain) {
    write_plain_entry(id, id_size, status.data(), status.size(), entry->text);
  } else {
    entry->text.swap(text);
  }
  entry->added = ++added_;
  entries_.push_back(std::move(entry));
  if (!readable) {
    LOG(0, "Not saving the ledger of finished commands {:s}: it could not be read", key_);
    return false;
  }
  if (!write_locked()) {
    LOG(0, "Failed to save the ledger of finished commands {:s}", key_);
    return false;
  }
  return true;
}

// Under the lock, so that an older text never overwrites a newer one. A
// failed write leaves joined_ as the store last held it: an element of it
// that this text drops (an id's older status) is not taken for another
// copy's newer one at the next read.
bool CommandLedger::write_locked() {
  // Sized first and filled in one pass: one copy of each entry's text.
  std::size_t size = 2 + (entries_.empty() ? 0 : entries_.size() - 1);
  for (const auto& entry : entries_) {
    size += entry->text.size();
  }
  attempt_.resize(size);
  char* out = &attempt_[0];
  *out++ = '[';
  for (const auto& entry : entries_) {
    if (out != attempt_.data() + 1) {
      *out++ = ',';
    }
    std::memcpy(out, entry->text.data(), entry->text.size());
    out += entry->text.size();
  }
  *out = ']';
  if (zel::setMgmt::setKey(key_, attempt_) == -1) {
    return false;
  }
  joined_.swap(attempt_);
  known_ = true;
  stored_upto_ = added_;
  return true;
}

void CommandLedger::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::unique_ptr<Entry>>().swap(entries_);
  std::string().swap(joined_);
  std::string().swap(attempt_);
  added_ = 0;
  stored_upto_ = 0;
  loaded_ = false;
  shared_ = false;
  unread_ = false;
  known_ = false;
  std::string().swap(key_);
}

}  // namespace zch
