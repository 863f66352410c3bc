// Controls of the PC stand-in of the utility library that the device's real
// library does not have: where the store lives, the log threshold and sink,
// and hooks for tests. Hosts and tests include this; the plug-in never does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zel {
namespace log {

// Lines of level <= threshold are written; default 3 (everything).
void set_threshold(int threshold) noexcept;
int threshold() noexcept;

namespace testing {
// Receives every line that passes the threshold instead of stderr; empty: stderr.
using Sink = std::function<void(int module, int level, const std::string& text)>;
void set_sink(Sink sink);
// What print makes of text: a text that begins with the 38-character header
// template gets it filled in (local time with milliseconds, pid, level);
// any other text comes back as it is. Sinks receive lines made this way.
std::string fill_header(int level, std::string text);
}  // namespace testing
}  // namespace log

namespace setMgmt {
namespace standin {
// Opens the store in file (owner-only, WAL, synchronous=FULL); an empty name
// means an in-memory store, which is also what the first use gets by default.
// 0 or -1.
int open(const std::string& file);
void close();
}  // namespace standin

namespace testing {
// Whether a store file opened from now on syncs each write to the disk
// (synchronous=FULL, the default) or leaves it to the system (OFF): a host
// whose processes are killed but whose machine never loses power keeps every
// write either way, without waiting on a busy disk.
void set_synchronous(bool full);
enum class Op { kSet, kGet, kGetValue, kDelete, kEnum };
// The next count calls of op fail with -1 (or the fallback for getKeyValue).
void fail_next(Op op, int count = 1);
// Every call of op on a key that starts with prefix fails until cleared.
void fail_keys(Op op, const std::string& prefix);
void clear_failures();
// The write (setKey or deleteKey, whatever the key) that comes index calls
// from now fails with -1: 0 is the next one. A negative index disarms it;
// clear_failures and reset too.
void fail_write_at(int index);
// The next count setKey calls return 0 and store nothing, as a store that
// loses its last writes at a power cut; they are not recorded as writes.
// clear_failures and reset disarm it.
void lose_next_writes(int count = 1);
// Whether the write fail_write_at chose is still to come: false once it has
// failed, or when none is armed.
bool fail_write_pending();
// Called with the key at the start of every getKey and getKeyValue, on the
// caller's thread and outside the store's lock, so that a test can hold a
// reader at a chosen read. Empty: no hook.
void set_read_hook(std::function<void(const std::string& key)> hook);
// The same at the start of every setKey and deleteKey: a test can let
// another writer in between a reader's read and its write.
void set_write_hook(std::function<void(const std::string& key)> hook);
// Every key below prefix (prefix itself included) with its value.
std::map<std::string, std::string> dump(const std::string& prefix = "/");
// Each successful setKey and deleteKey, in order: (op, key, value).
struct Write {
  Op op;
  std::string key;
  std::string value;
};
std::vector<Write> writes();
// Forgets the record of writes, and nothing else (a long run's bookkeeping).
void clear_writes();
// Whether writes are recorded (default yes; reset leaves it as it is). The
// benchmarks turn it off: the device's store keeps no such record.
void keep_writes(bool keep);
// Empties the in-memory store, the record of writes and the failures.
void reset();
// The value of PRAGMA name on the store's own connection ("journal_mode",
// "synchronous", ...); names other than letters and '_' give "".
std::string pragma(const std::string& name);
}  // namespace testing
}  // namespace setMgmt

namespace time {
// Armed delays run scale times their length: 0.001 makes seconds milliseconds.
void set_scale(double scale) noexcept;
double scale() noexcept;

namespace testing {
struct Armed {
  int fd;
  std::int32_t seconds;
  std::int32_t interval;
  bool absolute;
  bool failed = false;  // failed on purpose (fail_next_start): nothing armed
};
// Every timer_start call, in order.
std::vector<Armed> armed();
void clear_armed();
// Whether timer_start calls are recorded (default yes). A long run that
// never reads them turns it off: every request arms a timer.
void keep_armed(bool keep);
// The next count timer_init calls fail with -1 and errno EMFILE.
void fail_next_init(int count = 1);
// The next count timer_start calls whose delay lies within [from_seconds,
// to_seconds] fail with -1 and arm nothing (recorded, and told to the start
// hook, with failed set). A new call replaces what is left of the last.
void fail_next_start(int count, std::int32_t from_seconds, std::int32_t to_seconds);
// What a relative delay of 0 seconds does. The device's timer promises only
// delays in whole seconds and has no disarm: 0 may expire at once (the
// default here) or disarm. Code that relies on either is wrong on a device
// with the other; tests run both.
void set_zero_disarms(bool disarms);
// Called after every timer_start, on the caller's thread and outside the
// stand-in's lock, with the call and the scale its delay runs at, so that a
// host can tell a retry wait from idleness. Empty: no hook.
using StartHook = std::function<void(const Armed& armed, double scale)>;
void set_start_hook(StartHook hook);
// Called after every timer_init that made a timer, with its descriptor, on
// the caller's thread and outside the stand-in's lock: a host tells by it
// whose timer a descriptor is from then on. Empty: no hook.
using InitHook = std::function<void(int fd)>;
void set_init_hook(InitHook hook);
}  // namespace testing
}  // namespace time

}  // namespace zel
