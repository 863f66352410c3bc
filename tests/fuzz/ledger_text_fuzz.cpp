// Fuzzes the ledger's stored text, as a damaged store or another build may
// leave it: the input is an id, a newline, a status, a newline and the text
// under the ledger's key. The ledger is loaded from it, asked for the id and
// given the id's completion. Whatever it then writes must read back: a JSON
// array of at most 32 [id, status] pairs, each id once, the newest last, byte
// for byte the compact dump of itself, and a ledger loaded from it finds
// every id with its status and drops nothing. The same again in a copy that
// shares the ledger and holds an entry it could not store.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "command_ledger.h"
#include "fuzz_support.h"
#include "json_ptr.h"
#include "zel/set_mgmt.h"
#include "zelutils/standin.h"

namespace {

namespace store = zel::setMgmt::testing;

// Level-0 lines of the ledger that say a stored entry or text was not read.
int& unread_lines() {
  static int count = 0;
  return count;
}

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

int ledger_writes() {
  int n = 0;
  for (const auto& w : store::writes()) {
    n += w.key == zch::kLedgerKey ? 1 : 0;
  }
  return n;
}

// The written text: its pairs, each id once, the added one newest, the
// whole the compact dump of what it parses to.
void check_written(const std::string& written, const std::string& id, const std::string& status) {
  zch::JsonPtr parsed(json_loadb(written.data(), written.size(), JSON_ALLOW_NUL, nullptr));
  check(json_is_array(parsed.get()));
  const std::size_t size = json_array_size(parsed.get());
  check(size >= 1 && size <= zch::kLedgerSize);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < size; ++i) {
    const json_t* entry = json_array_get(parsed.get(), i);
    check(json_is_array(entry) && json_array_size(entry) == 2);
    const json_t* entry_id = json_array_get(entry, 0);
    check(json_is_string(entry_id) && json_is_string(json_array_get(entry, 1)));
    check(
        ids.insert(std::string(json_string_value(entry_id), json_string_length(entry_id))).second);
  }
  const json_t* newest = json_array_get(parsed.get(), size - 1);
  check(std::string(json_string_value(json_array_get(newest, 0)),
                    json_string_length(json_array_get(newest, 0))) == id);
  check(std::string(json_string_value(json_array_get(newest, 1)),
                    json_string_length(json_array_get(newest, 1))) == status);
  zch::TextPtr dumped(json_dumps(parsed.get(), JSON_COMPACT));
  check(dumped != nullptr && written == dumped.get());

  // What it wrote, read back as the next start reads it.
  const int before = unread_lines();
  zch::CommandLedger next;
  next.load();
  check(unread_lines() == before);
  for (std::size_t i = 0; i < size; ++i) {
    const json_t* entry = json_array_get(parsed.get(), i);
    const json_t* entry_id = json_array_get(entry, 0);
    const json_t* entry_status = json_array_get(entry, 1);
    // A lookup takes a C text: an id with a NUL cannot be asked for.
    if (std::strlen(json_string_value(entry_id)) != json_string_length(entry_id)) {
      continue;
    }
    std::string found;
    check(next.find(json_string_value(entry_id), found));
    check(found == std::string(json_string_value(entry_status), json_string_length(entry_status)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool configured = [] {
    fuzzsupport::agent();
    zel::log::testing::set_sink([](int, int level, const std::string& text) {
      if (level == 0 && (text.find("Dropping ") != std::string::npos ||
                         text.find("Replacing the ledger") != std::string::npos ||
                         text.find("Cannot read the ledger") != std::string::npos)) {
        ++unread_lines();
      }
    });
    return true;
  }();
  (void)configured;
  store::reset();

  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\n');
  const std::size_t second = first == std::string::npos ? first : input.find('\n', first + 1);
  if (second == std::string::npos) {
    return 0;
  }
  const std::string id = input.substr(0, first);
  const std::string status = input.substr(first + 1, second - first - 1);
  zel::setMgmt::setKey(zch::kLedgerKey, input.substr(second + 1));
  {
    zch::CommandLedger ledger;
    ledger.load();
    std::string found;
    const bool known = ledger.find(id.c_str(), found);
    const int writes = ledger_writes();
    ledger.add(zel::basic_string_view<char>(id.data(), id.size()),
               zel::basic_string_view<char>(status.data(), status.size()));
    if (ledger_writes() != writes) {
      std::string written;
      check(zel::setMgmt::getKey(zch::kLedgerKey, written) == 0);
      check_written(written, id, status);
    } else if (known && found == status && id.find('\0') == std::string::npos) {
      // Already there with that status: nothing to write, and it stays found.
      check(ledger.find(id.c_str(), found) && found == status);
    }
  }
  // The same text written by another copy of the library while this one
  // holds an entry its own write failed to store: the copy joins the two.
  store::reset();
  {
    zch::CommandLedger kept;
    kept.load();
    kept.share();
    store::fail_next(store::Op::kSet);
    kept.add(zel::basic_string_view<char>("unsaved"), zel::basic_string_view<char>("done"));
    zel::setMgmt::setKey(zch::kLedgerKey, input.substr(second + 1));
    const int writes = ledger_writes();
    kept.add(zel::basic_string_view<char>(id.data(), id.size()),
             zel::basic_string_view<char>(status.data(), status.size()));
    if (ledger_writes() != writes) {
      std::string written;
      check(zel::setMgmt::getKey(zch::kLedgerKey, written) == 0);
      check_written(written, id, status);
    }
  }
  store::reset();
  return 0;
}
