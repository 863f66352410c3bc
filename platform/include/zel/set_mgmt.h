// The device's settings store: hierarchical keys such as /tasks/<name>/state.
// Integer results are 0 on success and -1 on failure.
#pragma once

#include <string>
#include <vector>

namespace zel {
namespace setMgmt {

int setKey(const std::string& key, const std::string& value);
int getKey(const std::string& key, std::string& value);
int getKeyValue(const std::string& key, int fallback);
// Removes the key and every key below it.
int deleteKey(const std::string& key);
// Fills names with the names of the keys directly below key.
int enumSubkeys(const std::string& key, std::vector<std::string>& names);

}  // namespace setMgmt
}  // namespace zel
