// The commands that end the process, written ahead of their runner.
#include "started_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include "command_ledger.h"
#include "json_ptr.h"
#include "json_util.h"
#include "log.h"
#include "running_commands.h"
#include "zel/set_mgmt.h"

namespace zch {
namespace {

// A pointer, never destroyed: a completion at exit may still read it.
const char* g_boot_id_path = "/proc/sys/kernel/random/boot_id";

struct Started {
  std::string id;
  std::string command;
  std::string boot_id;
};

// The stored entries, oldest first: [["id","command","boot id"], ...]. An
// entry that is no such array is passed over (and dropped by the next write).
std::vector<Started> read_started() {
  std::vector<Started> out;
  std::string text;
  if (zel::setMgmt::getKey(kStartedKey, text) == -1 ||
      !text_nests_within(text.c_str(), kMaxParamsDepth)) {
    return out;
  }
  JsonPtr parsed(json_loads(text.c_str(), 0, nullptr));
  for (std::size_t i = 0; i < json_array_size(parsed.get()); ++i) {
    const json_t* entry = json_array_get(parsed.get(), i);
    const json_t* id = json_array_get(entry, 0);
    const json_t* command = json_array_get(entry, 1);
    const json_t* boot = json_array_get(entry, 2);
    if (json_is_string(id) && json_is_string(command) && json_is_string(boot)) {
      out.push_back(
          Started{json_string_value(id), json_string_value(command), json_string_value(boot)});
    }
  }
  return out;
}

// None left: the key goes, and the store is as before the first.
bool write_started(const std::vector<Started>& entries) {
  if (entries.empty()) {
    return zel::setMgmt::deleteKey(kStartedKey) == 0;
  }
  JsonPtr array(json_array());
  for (const Started& entry : entries) {
    JsonPtr item(json_array());
    if (json_array_append_new(item.get(), json_string(entry.id.c_str())) != 0 ||
        json_array_append_new(item.get(), json_string(entry.command.c_str())) != 0 ||
        json_array_append_new(item.get(), json_string(entry.boot_id.c_str())) != 0 ||
        json_array_append_new(array.get(), item.release()) != 0) {
      return false;
    }
  }
  TextPtr text(json_dumps(array.get(), JSON_COMPACT));
  return text && zel::setMgmt::setKey(kStartedKey, text.get()) == 0;
}

bool erase_id(std::vector<Started>& entries, const std::string& id) {
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&id](const Started& entry) { return entry.id == id; });
  if (it == entries.end()) {
    return false;
  }
  entries.erase(it);
  return true;
}

const char* status_for(const std::string& started_boot, const std::string& now) {
  if (started_boot.empty() || now.empty()) {
    return kUnknownBootStatus;
  }
  return started_boot != now ? kRebootedStatus : kNotRebootedStatus;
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
    begun_.emplace_back(command_id);
    begun_count_ = begun_.size();
    const CopiesLock copies;
    std::vector<Started> entries = read_started();
    erase_id(entries, command_id);
    entries.push_back(Started{command_id, command, boot_id()});
    if (entries.size() > kStartedSize) {
      LOG(0, "Forgetting the start of command {:s} {:s}: more than {:d} are started",
          entries.front().command, entries.front().id, kStartedSize);
      entries.erase(entries.begin());
    }
    saved = write_started(entries);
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
  const std::string id = command_id.to_string();
  const auto it = std::find(begun_.begin(), begun_.end(), id);
  if (it == begun_.end()) {
    return;
  }
  begun_.erase(it);
  begun_count_ = begun_.size();
  if (!recorded) {
    return;
  }
  const CopiesLock copies;
  std::vector<Started> entries = read_started();
  // Kept when the write fails: its id is in the ledger, which the next start asks first.
  if (erase_id(entries, id)) {
    write_started(entries);
  }
}

void StartedCommands::report_earlier(DeadlineTicker& ticker, zel::zelnc::Callback callback) {
  try {
    report_locked(ticker, callback);
  } catch (...) {
    // Out of memory: what is stored stays for the next start.
    LOG(0, "Failed to save the started commands {:s}", kStartedKey);
  }
}

void StartedCommands::report_locked(DeadlineTicker& ticker, zel::zelnc::Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::vector<Started> stored = read_started();
  if (stored.empty()) {
    return;
  }
  const std::string now = boot_id();
  const bool other_copy = another_copy_mapped();
  std::vector<std::string> gone;
  std::vector<std::pair<std::string, const char*>> reports;
  for (const Started& entry : stored) {
    std::string status;
    if (command_ledger().find(entry.id.c_str(), status)) {
      // It ended, and the ledger answers for it.
      gone.push_back(entry.id);
    } else if (running_commands().running(entry.id) ||
               std::find(begun_.begin(), begun_.end(), entry.id) != begun_.end()) {
      // Its runner is this copy's, and still out.
    } else if (other_copy && !now.empty() && entry.boot_id == now) {
      held_.push_back(entry.id);
      any_held_ = true;
    } else {
      const char* text = status_for(entry.boot_id, now);
      LOG_AS(report_earlier, 1, "Command {:s} {:s} of an earlier start never ended: reporting {:s}",
             entry.command, entry.id, text);
      // Before the report, as for any completion; kept when it fails, so
      // that the next start tries again.
      if (command_ledger().add(entry.id, text)) {
        gone.push_back(entry.id);
      }
      reports.emplace_back(entry.id, text);
    }
  }
  if (!gone.empty()) {
    const CopiesLock copies;
    std::vector<Started> entries = read_started();
    bool changed = false;
    for (const std::string& id : gone) {
      changed = erase_id(entries, id) || changed;
    }
    if (changed && !write_started(entries)) {
      LOG_AS(report_earlier, 0, "Failed to save the started commands {:s}", kStartedKey);
    }
  }
  for (const auto& report : reports) {
    if (report_completion(ticker, report.first, report.second, {}, RunningClaim(), callback) ==
        Report::kRefused) {
      LOG_AS(report_earlier, 0, "Failed to send command response");
    }
  }
}

bool StartedCommands::held(const char* command_id) {
  if (!any_held_.load(std::memory_order_acquire)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(held_.begin(), held_.end(), command_id) != held_.end();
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
