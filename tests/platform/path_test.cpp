// Guards the path builder: one '/' between levels, and no piece of outside
// text can add, remove or climb a level of the key it names.
#include "zel/path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zel/set_mgmt.h"
#include "zelutils/standin.h"

namespace {

struct PathCase {
  // In each pair, true starts a new level and false continues the last one: "a" followed by false
  // with "_1" gives "a_1".
  std::vector<std::pair<bool, std::string>> pieces;
  std::string expected;
};

TEST(PathTest, AddPiece_JoinsLevelsWithOneSlashAndKeepsPiecesInTheirLevel) {
  // Slashes at the ends of a new level are trimmed, while inner ones become %2F. A level left with
  // no text becomes %00, so it still counts as a level and the key cannot collapse onto its
  // parent. A continuing piece keeps its leading slash in escaped form, as in "a%2Fx". A percent
  // sign passes through unchanged.
  const PathCase cases[] = {
      {{}, ""},
      {{{true, "/tasks"}}, "/tasks"},
      {{{true, "tasks"}}, "/tasks"},
      {{{true, "/tasks"}, {true, "reset_wifi"}}, "/tasks/reset_wifi"},
      {{{true, "/tasks/"}, {true, "/reset_wifi/"}, {true, "state"}}, "/tasks/reset_wifi/state"},
      {{{true, "//tasks//"}, {true, "a"}}, "/tasks/a"},
      {{{true, "/tasks"}, {true, "a/b"}}, "/tasks/a%2Fb"},
      {{{true, "/tasks"}, {true, "../state"}}, "/tasks/..%2Fstate"},
      {{{true, "/tasks"}, {true, ".."}}, "/tasks/.."},
      {{{true, "/tasks"}, {true, "."}}, "/tasks/."},
      {{{true, "/tasks"}, {true, ""}}, "/tasks/%00"},
      {{{true, "/tasks"}, {true, "///"}}, "/tasks/%00"},
      {{{true, "/tasks"}, {true, "a"}, {false, "_1"}}, "/tasks/a_1"},
      {{{true, "/tasks"}, {true, "a"}, {false, "/x"}}, "/tasks/a%2Fx"},
      {{{true, "/tasks"}, {true, "100%_done"}}, "/tasks/100%_done"},
  };
  for (const PathCase& c : cases) {
    zel::path path;
    std::string trace;
    for (const auto& piece : c.pieces) {
      path.add_piece(piece.first, piece.second);
      trace += (piece.first ? " +" : " ~") + piece.second;
    }
    EXPECT_EQ(path.to_string(), c.expected) << trace;
    EXPECT_EQ(path.empty(), c.expected.empty()) << trace;
  }
}

// Recovery lists names with enumSubkeys and builds their keys again: a name
// read back must address the key it was read from.
TEST(PathTest, AddPiece_AddressesSameKeyWhenNameIsReadBack) {
  zel::setMgmt::testing::reset();
  // These names cover the changes add_piece makes. Adding a name twice must change nothing more:
  // if "a%2Fb" became "a%252Fb" on the second pass, the rebuilt key would miss the stored row.
  for (const std::string name : {"plain", "a/b", "/lead", "x%2Fy", ""}) {
    const std::string key = zel::path()
                                .add_piece(true, "/tasks")
                                .add_piece(true, name)
                                .add_piece(true, "state")
                                .to_string();
    ASSERT_EQ(zel::setMgmt::setKey(key, "1"), 0) << name;
  }
  std::vector<std::string> names;
  ASSERT_EQ(zel::setMgmt::enumSubkeys("/tasks", names), 0);
  // Five different names must stay five different subkeys; two that fell together would overwrite
  // each other's state.
  EXPECT_EQ(names.size(), 5u);
  for (const std::string& read_back : names) {
    const std::string key = zel::path()
                                .add_piece(true, "/tasks")
                                .add_piece(true, read_back)
                                .add_piece(true, "state")
                                .to_string();
    // The fallback -1 differs from the stored 1, so a key that was rebuilt wrongly shows up here.
    EXPECT_EQ(zel::setMgmt::getKeyValue(key, -1), 1) << read_back;
  }
  zel::setMgmt::testing::reset();
}

}  // namespace
