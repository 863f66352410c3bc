// Logging: a threshold checked with one relaxed load, and print, which fills
// in the header template and writes the line with a single write(2).
#include "zel/log.h"

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "zelutils/standin.h"

namespace zel {
namespace log {
namespace {

constexpr char kTemplate[] = "yyyy-mm-dd HH:MM:SS.__m ____pid __lvl ";
constexpr std::size_t kTemplateSize = sizeof(kTemplate) - 1;
static_assert(kTemplateSize == 38, "the header template is 38 characters");

std::atomic<int> g_threshold{3};

struct SinkState {
  std::mutex mutex;
  std::shared_ptr<const testing::Sink> sink;
};

// Never destroyed: threads may still log while the process exits.
SinkState& sink_state() {
  static SinkState* state = new SinkState;
  return *state;
}

std::shared_ptr<const testing::Sink> current_sink() {
  SinkState& state = sink_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.sink;
}

// "2026-12-22 18:30:04.123 " then the pid in 7 and the level in 5 columns;
// a wider pid widens the header rather than being cut.
std::string header(int level) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char buffer[96];
  const int millis = static_cast<int>(now.tv_nsec / 1000000);
  const int size =
      std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d.%03d %7ld %5d ",
                    local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec, millis, static_cast<long>(getpid()), level);
  if (size <= 0) {
    return std::string();
  }
  return std::string(buffer, static_cast<std::size_t>(size) < sizeof(buffer)
                                 ? static_cast<std::size_t>(size)
                                 : sizeof(buffer) - 1);
}

void write_all(const std::string& text) noexcept {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

bool can_log(int /*module*/, int level) noexcept {
  return level <= g_threshold.load(std::memory_order_relaxed);
}

void print(int module, int level, std::string&& text) noexcept {
  if (!can_log(module, level)) {
    return;
  }
  try {
    std::string line = testing::fill_header(level, std::move(text));
    std::shared_ptr<const testing::Sink> sink = current_sink();
    if (sink != nullptr && *sink) {
      (*sink)(module, level, line);
      return;
    }
    // One write for the whole line: lines of several threads never interleave.
    write_all(line);
  } catch (...) {
    // Logging never fails its caller.
  }
}

void set_threshold(int threshold) noexcept {
  g_threshold.store(threshold, std::memory_order_relaxed);
}

int threshold() noexcept { return g_threshold.load(std::memory_order_relaxed); }

namespace testing {

void set_sink(Sink sink) {
  std::shared_ptr<const Sink> next;
  if (sink) {
    next = std::make_shared<const Sink>(std::move(sink));
  }
  SinkState& state = sink_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.sink = std::move(next);
}

std::string fill_header(int level, std::string text) {
  if (text.compare(0, kTemplateSize, kTemplate) != 0) {
    return text;
  }
  const std::string filled = header(level);
  if (filled.empty()) {
    return text;
  }
  text.replace(0, kTemplateSize, filled);
  return text;
}

}  // namespace testing
}  // namespace log
}  // namespace zel
