// Guards docs/LOGS.md against the code: every LOG call's text in the plug-in's
// sources must be listed there, in backticks, as the source spells it. The
// scanner reads C++ as written: calls over several lines, texts made of
// adjacent literals, comments and other strings in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct LogCall {
  std::string where;  // file:line
  std::string text;   // the literals joined, escapes as written but \" and \\ read
  std::string error;  // why the call could not be read
  int level = -1;     // the level, where it is a digit; -1 otherwise
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

class Scanner {
 public:
  Scanner(std::string source, std::string file) : s_(std::move(source)), file_(std::move(file)) {}

  std::vector<LogCall> calls() {
    std::vector<LogCall> found;
    bool line_start = true;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        line_start = true;
        ++i_;
      } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
        ++i_;
      } else if (line_start && c == '#') {
        skip_directive();
      } else if (skip_comment() || skip_literal()) {
        line_start = false;
      } else if (ident(c)) {
        line_start = false;
        const std::size_t begin = i_;
        while (i_ < s_.size() && ident(s_[i_])) {
          ++i_;
        }
        if (s_.compare(begin, i_ - begin, "LOG") == 0) {
          const std::size_t at = i_;
          skip_space();
          if (i_ < s_.size() && s_[i_] == '(') {
            found.push_back(call(line_of(begin)));
          } else {
            i_ = at;
          }
        }
      } else {
        line_start = false;
        ++i_;
      }
    }
    return found;
  }

 private:
  int line_of(std::size_t at) const {
    return 1 + static_cast<int>(std::count(s_.begin(), s_.begin() + static_cast<long>(at), '\n'));
  }

  void skip_directive() {
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        ++i_;
      }
      ++i_;
    }
  }

  bool skip_comment() {
    if (s_.compare(i_, 2, "//") == 0) {
      i_ = std::min(s_.find('\n', i_), s_.size());
      return true;
    }
    if (s_.compare(i_, 2, "/*") == 0) {
      const auto end = s_.find("*/", i_ + 2);
      i_ = end == std::string::npos ? s_.size() : end + 2;
      return true;
    }
    return false;
  }

  void skip_space() {
    for (;;) {
      while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_])) != 0) {
        ++i_;
      }
      if (!skip_comment()) {
        return;
      }
    }
  }

  // A string or character literal (raw ones too); its text in out, if given.
  bool skip_literal(std::string* out = nullptr) {
    if (i_ >= s_.size()) {
      return false;
    }
    if (s_[i_] == 'R' && s_.compare(i_ + 1, 1, "\"") == 0) {
      const auto open = s_.find('(', i_);
      const std::string close = ")" + s_.substr(i_ + 2, open - i_ - 2) + "\"";
      const auto end = s_.find(close, open);
      if (out != nullptr) {
        *out += s_.substr(open + 1, end - open - 1);
      }
      i_ = end == std::string::npos ? s_.size() : end + close.size();
      return true;
    }
    const char quote = s_[i_];
    if (quote != '"' && quote != '\'') {
      return false;
    }
    for (++i_; i_ < s_.size() && s_[i_] != quote; ++i_) {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        const char next = s_[++i_];
        // A doc shows \n as written; a quote or backslash as it reads.
        if (out != nullptr) {
          *out += next == '"' || next == '\\' ? std::string(1, next) : std::string("\\") + next;
        }
      } else if (out != nullptr) {
        *out += s_[i_];
      }
    }
    ++i_;
    return true;
  }

  // After "LOG": the level up to its comma, then the adjacent literals.
  LogCall call(int line) {
    LogCall result{file_ + ":" + std::to_string(line), "", "", -1};
    ++i_;  // (
    int depth = 0;
    std::string level;
    while (i_ < s_.size() && !(depth == 0 && s_[i_] == ',')) {
      if (skip_comment() || skip_literal()) {
        level += '?';
        continue;
      }
      depth += s_[i_] == '(' ? 1 : s_[i_] == ')' ? -1 : 0;
      if (depth < 0) {
        result.error = "no text after the level";
        return result;
      }
      if (std::isspace(static_cast<unsigned char>(s_[i_])) == 0) {
        level += s_[i_];
      }
      ++i_;
    }
    if (level.size() == 1 && std::isdigit(static_cast<unsigned char>(level[0])) != 0) {
      result.level = level[0] - '0';
    }
    ++i_;  // ,
    skip_space();
    bool any = false;
    while (i_ < s_.size() && (s_[i_] == '"' || s_.compare(i_, 2, "R\"") == 0)) {
      skip_literal(&result.text);
      any = true;
      skip_space();
    }
    if (!any) {
      result.error = "the text is not a string literal";
    }
    return result;
  }

  std::string s_;
  std::string file_;
  std::size_t i_ = 0;
};

std::vector<LogCall> scan(const std::string& text, const std::string& file = "test.cpp") {
  return Scanner(text, file).calls();
}

// The scanner on the shapes a call can take.
TEST(LogReference, Scanner_ReadsEveryShapeOfCall) {
  const std::string source = R"src(
#define LOG(level, ...) something(__VA_ARGS__)
// LOG(0, "in a comment");
/* LOG(0, "in a block comment"); */
const char* s = "LOG(0, \"in a string\")";
void f() {
  LOG(0, "plain {:s}", name);
  LOG(3,
      "split over " "two literals"
      " and lines {:d}", n);
  LOG(level_of(a, b), /* why */ "after a call " // and a comment
      "in the level");
  LOG(2, "escapes \"quoted\" \\ and \nnew line");
  MY_LOG(0, "not ours");
  LOG (1, R"(raw "text")");
}
)src";
  const std::vector<LogCall> calls = scan(source);
  std::vector<std::string> texts;
  std::vector<int> levels;
  for (const LogCall& call : calls) {
    EXPECT_EQ(call.error, "") << call.where;
    texts.push_back(call.text);
    levels.push_back(call.level);
  }
  EXPECT_EQ(levels, (std::vector<int>{0, 3, -1, 2, 1}));
  EXPECT_EQ(texts,
            (std::vector<std::string>{"plain {:s}", "split over two literals and lines {:d}",
                                      "after a call in the level",
                                      "escapes \"quoted\" \\ and \\nnew line", "raw \"text\""}));
  const auto odd = scan("void g() { LOG(0, kFormat, x); }");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].error, "the text is not a string literal");
}

TEST(LogReference, LogReference_EveryLogTextIsListed) {
  const std::string reference = read_file(ZCH_LOGS_MD);
  ASSERT_FALSE(reference.empty()) << "cannot read " << ZCH_LOGS_MD;
  std::vector<LogCall> calls;
  for (const auto& entry : fs::recursive_directory_iterator(ZCH_PLUGIN_SOURCES)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) {
      continue;
    }
    const std::string name =
        fs::relative(entry.path(), fs::path(ZCH_PLUGIN_SOURCES).parent_path()).string();
    for (LogCall& call : scan(read_file(entry.path()), name)) {
      calls.push_back(std::move(call));
    }
  }
  // A scanner that misses calls would pass any reference: the sources hold
  // about ninety, and fewer than eighty means it lost some.
  ASSERT_GE(calls.size(), 80u) << "the scanner found too few LOG calls";
  // The reference's rows: "| level | `text` | ...".
  std::set<std::pair<int, std::string>> rows;
  const std::regex row(R"(^\| ([0-9]) \| `([^`]*)` \|)");
  std::istringstream lines(reference);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) {
      rows.emplace(m[1].str()[0] - '0', m[2].str());
    }
  }
  ASSERT_GE(rows.size(), 60u) << "the reference's rows were not read";
  std::string missing;
  std::set<std::pair<int, std::string>> logged;
  for (const LogCall& call : calls) {
    if (!call.error.empty()) {
      ADD_FAILURE() << call.where << ": " << call.error;
      continue;
    }
    bool listed = false;
    for (int level = 0; level <= 3; ++level) {
      if ((call.level == -1 || call.level == level) && rows.count({level, call.text}) != 0) {
        listed = true;
        logged.emplace(level, call.text);
      }
    }
    if (!listed) {
      missing +=
          "  " + call.where + ": level " + std::to_string(call.level) + " `" + call.text + "`\n";
    }
  }
  EXPECT_TRUE(missing.empty())
      << "docs/LOGS.md lacks these log texts at these levels; add a row for each (level, text "
         "in backticks as below, meaning, what to do):\n"
      << missing;
  std::string left_over;
  for (const auto& r : rows) {
    if (logged.count(r) == 0) {
      left_over += "  level " + std::to_string(r.first) + " `" + r.second + "`\n";
    }
  }
  EXPECT_TRUE(left_over.empty()) << "docs/LOGS.md lists lines that no LOG call writes:\n"
                                 << left_over;
}

}  // namespace
