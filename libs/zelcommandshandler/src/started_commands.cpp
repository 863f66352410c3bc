// The commands that end the process, written ahead of their runner.
#include "started_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include "command_ledger.h"
#include "command_utils.h"
#include "json_ptr.h"
#include "json_util.h"
#include "log.h"
#include "running_commands.h"
#include "zel/set_mgmt.h"

namespace zch {
namespace {

// A pointer, never destroyed: a completion at exit may still read it.
const char* g_boot_id_path = "/proc/sys/kernel/random/boot_id";

// The stored entries, oldest first: [["id","command","boot id"], ...], kept
// as jansson's array. An entry that is no such array is passed over (and
// dropped by the next write). Null when out of memory.
JsonPtr read_started() {
  std::string text;
  JsonPtr entries;
  if (zel::setMgmt::getKey(kStartedKey, text) != -1 &&
      text_nests_within(text.c_str(), kMaxParamsDepth)) {
    entries.reset(json_loads(text.c_str(), 0, nullptr));
  }
  if (!json_is_array(entries.get())) {
    entries.reset(json_array());
  }
  for (std::size_t i = 0; i < json_array_size(entries.get());) {
    const json_t* entry = json_array_get(entries.get(), i);
    if (json_is_string(json_array_get(entry, 0)) && json_is_string(json_array_get(entry, 1)) &&
        json_is_string(json_array_get(entry, 2))) {
      ++i;
    } else if (json_array_remove(entries.get(), i) != 0) {
      return nullptr;
    }
  }
  return entries;
}

// An entry's id (0), command (1) or boot id (2), up to a NUL in it.
const char* field(const json_t* entries, std::size_t index, std::size_t which) {
  return json_string_value(json_array_get(json_array_get(entries, index), which));
}

// None left: the key goes, and the store is as before the first.
bool write_started(const json_t* entries) {
  if (json_array_size(entries) == 0) {
    return zel::setMgmt::deleteKey(kStartedKey) == 0;
  }
  TextPtr text(json_dumps(entries, JSON_COMPACT));
  return text && zel::setMgmt::setKey(kStartedKey, text.get()) == 0;
}

bool erase_id(json_t* entries, zel::basic_string_view<char> id) {
  for (std::size_t i = 0; i < json_array_size(entries); ++i) {
    if (zel::basic_string_view<char>(field(entries, i, 0)) == id) {
      return json_array_remove(entries, i) == 0;
    }
  }
  return false;
}

// The entry of command_id as the newest, in place of an older one.
bool append_entry(json_t* entries, const char* command_id, const char* command) {
  erase_id(entries, command_id);
  JsonPtr entry(json_array());
  return json_array_append_new(entry.get(), json_string(command_id)) == 0 &&
         json_array_append_new(entry.get(), json_string(command)) == 0 &&
         json_array_append_new(entry.get(), json_string(boot_id().c_str())) == 0 &&
         json_array_append_new(entries, entry.release()) == 0;
}

// Asked twice per report (its line, then its send): kept out of line.
[[gnu::noinline]] const char* status_for(const char* started_boot, const std::string& now) {
  if (*started_boot == '\0' || now.empty()) {
    return kUnknownBootStatus;
  }
  return now != started_boot ? kRebootedStatus : kNotRebootedStatus;
}

}  // namespace

std::string boot_id() {
  char buffer[64];
  const int fd = ::open(g_boot_id_path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    return std::string();
  }
  const ssize_t size = ::read(fd, buffer, sizeof(buffer));
  ::close(fd);
  std::size_t length = size > 0 ? static_cast<std::size_t>(size) : 0;
  while (length != 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == ' ')) {
    --length;
  }
  return std::string(buffer, length);
}

void StartedCommands::begin(const char* command, const char* command_id) {
  bool saved = false;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    begun_.push_back(std::string(command_id));
    begun_count_ = begun_.size();
    const CopiesLock copies;
    const JsonPtr entries = read_started();
    if (entries && append_entry(entries.get(), command_id, command)) {
      if (json_array_size(entries.get()) > kStartedSize) {
        LOG(0, "Forgetting the start of command {:s} {:s}: more than {:d} are started",
            field(entries.get(), 0, 1), field(entries.get(), 0, 0), kStartedSize);
        json_array_remove(entries.get(), 0);
      }
      saved = write_started(entries.get());
    }
  } catch (...) {
    // Out of memory: as a failed write.
  }
  if (!saved) {
    LOG(0, "Failed to save the start of command {:s} {:s}: it runs all the same", command,
        command_id);
  }
}

void StartedCommands::end(zel::basic_string_view<char> command_id, bool recorded) {
  // Other commands: nothing to do, and no lock taken.
  if (begun_count_.load(std::memory_order_acquire) == 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t place = place_of(begun_, command_id);
  if (place == begun_.size()) {
    return;
  }
  begun_.erase(begun_.begin() + static_cast<std::ptrdiff_t>(place));
  begun_count_ = begun_.size();
  if (!recorded) {
    return;
  }
  const CopiesLock copies;
  const JsonPtr entries = read_started();
  // Kept when the write fails: its id is in the ledger, which the next start asks first.
  if (entries && erase_id(entries.get(), command_id)) {
    write_started(entries.get());
  }
}

void StartedCommands::report_earlier(DeadlineTicker& ticker, zel::zelnc::Callback callback) {
  bool reported = false;
  try {
    reported = report_locked(ticker, callback);
  } catch (...) {
  }
  if (!reported) {
    // Out of memory: what is stored stays for the next start.
    LOG(0, "Failed to save the started commands {:s}", kStartedKey);
  }
}

bool StartedCommands::report_locked(DeadlineTicker& ticker, zel::zelnc::Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  const JsonPtr stored = read_started();
  if (json_array_size(stored.get()) == 0) {
    return stored != nullptr;
  }
  const std::string now = boot_id();
  const bool other_copy = another_copy_mapped();
  std::vector<std::string> gone;
  // The ids to report and their boot ids, whose status status_for makes
  // again when each is sent.
  std::vector<std::string> reports;
  std::vector<std::string> report_boots;
  for (std::size_t i = 0; i < json_array_size(stored.get()); ++i) {
    const std::string id = field(stored.get(), i, 0);
    const char* const boot = field(stored.get(), i, 2);
    std::string status;
    if (command_ledger().find(id.c_str(), status)) {
      // It ended, and the ledger answers for it.
      gone.push_back(id);
    } else if (running_commands().running(id) || place_of(begun_, id) != begun_.size()) {
      // Its runner is this copy's, and still out.
    } else if (other_copy && !now.empty() && now == boot) {
      held_.push_back(id);
      any_held_ = true;
    } else {
      const char* text = status_for(boot, now);
      LOG_AS(report_earlier, 1, "Command {:s} {:s} of an earlier start never ended: reporting {:s}",
             field(stored.get(), i, 1), id, text);
      // Before the report, as for any completion; kept when it fails, so
      // that the next start tries again.
      if (command_ledger().add(id, text)) {
        gone.push_back(id);
      }
      reports.push_back(id);
      report_boots.push_back(boot);
    }
  }
  if (!gone.empty()) {
    const CopiesLock copies;
    const JsonPtr entries = read_started();
    if (!entries) {
      return false;
    }
    bool changed = false;
    for (const std::string& id : gone) {
      changed = erase_id(entries.get(), id) || changed;
    }
    if (changed && !write_started(entries.get())) {
      LOG_AS(report_earlier, 0, "Failed to save the started commands {:s}", kStartedKey);
    }
  }
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (report_completion(ticker, reports[i], status_for(report_boots[i].c_str(), now), {},
                          RunningClaim(), callback) == Report::kRefused) {
      LOG_AS(report_earlier, 0, "Failed to send command response");
    }
  }
  return true;
}

bool StartedCommands::held(const char* command_id) {
  if (!any_held_.load(std::memory_order_acquire)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return place_of(held_, command_id) != held_.size();
}

void StartedCommands::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string>().swap(begun_);
  begun_count_ = 0;
  std::vector<std::string>().swap(held_);
  any_held_ = false;
}

StartedCommands& started_commands() {
  // Never destroyed, as the ledger: a completion at exit finds it.
  alignas(StartedCommands) static unsigned char storage[sizeof(StartedCommands)];
  static StartedCommands* const started = new (storage) StartedCommands();
  return *started;
}

namespace testing {
void set_boot_id_path(const char* path) { g_boot_id_path = path; }
}  // namespace testing

}  // namespace zch
