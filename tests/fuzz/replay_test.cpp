// Replays a fuzz target's seed corpus and every input under its regressions
// directory (crashes found by fuzzing, kept once fixed) in a plain build.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Turns stored inputs into ordinary tests: files_in lists a directory and replay passes each
// file's bytes to the entry point declared here, which the fuzz target linked into the build
// defines.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// A directory that cannot be opened gives the same empty list as one with no files, and the order
// is whatever readdir yields.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name[0] != '.' && name != "README.md") {
        files.push_back(dir + "/" + name);
      }
    }
    closedir(d);
  }
  return files;
}

void replay(const std::vector<std::string>& files) {
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        0);
  }
}

TEST(FuzzReplay, SeedCorpus_RunsWithoutAFault) {
  const auto files = files_in(ZCH_FUZZ_CORPUS);
  // Without this check a missing corpus would pass having replayed nothing. An empty regressions
  // directory is accepted.
  EXPECT_FALSE(files.empty()) << "no seeds in " << ZCH_FUZZ_CORPUS;
  replay(files);
}

TEST(FuzzReplay, Regressions_RunWithoutAFault) { replay(files_in(ZCH_FUZZ_REGRESSIONS)); }

}  // namespace
