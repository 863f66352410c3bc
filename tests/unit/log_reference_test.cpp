// Guards docs/LOGS.md against the code: every LOG call's text in the plug-in's
// sources must be listed there, in backticks, as the source spells it. The
// scanner reads C++ as written: calls over several lines, texts made of
// adjacent literals, comments and other strings in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct LogCall {
  std::string where;     // file:line
  std::string text;      // the literals joined, escapes as written but \" and \\ read
  std::string error;     // why the call could not be read
  int level = -1;        // the level, where it is a digit; -1 otherwise
  std::string function;  // the function the line names: LOG_AS's, else the enclosing one's
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cast matters: isalnum is undefined for a negative char, which a UTF-8 byte in a source file
// can be.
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
        header_ += ' ';
        ++i_;
      } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
        header_ += ' ';
        ++i_;
      } else if (line_start && c == '#') {
        skip_directive();
      } else if (skip_comment()) {
        header_ += ' ';
      } else if (skip_literal()) {
        line_start = false;
        header_ += '"';
      } else if (ident(c)) {
        line_start = false;
        const std::size_t begin = i_;
        while (i_ < s_.size() && ident(s_[i_])) {
          ++i_;
        }
        const std::string word = s_.substr(begin, i_ - begin);
        header_ += word;
        if (word == "LOG" || word == "LOG_AS") {
          const std::size_t at = i_;
          skip_space();
          if (i_ < s_.size() && s_[i_] == '(') {
            found.push_back(word == "LOG" ? call(line_of(begin), function())
                                          : named_call(line_of(begin)));
          } else {
            i_ = at;
          }
        }
      } else {
        line_start = false;
        scope_char(c);
        ++i_;
      }
    }
    return found;
  }

 private:
  // What a brace opens, as far as the name a line carries is concerned: a
  // function (its name), a lambda (whose __func__ is "operator()"), a block
  // within either, or a scope outside any function (a namespace, a class, an
  // initializer), in which functions are defined.
  struct Scope {
    enum Kind { kOutside, kFunction, kBlock, kInitializer } kind;
    std::string name;
  };

  std::string function() const {
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
      if (scope->kind == Scope::kFunction) {
        return scope->name;
      }
    }
    return "";
  }

  bool in_function() const { return !function().empty(); }

  void scope_char(char c) {
    if (c == ';') {
      header_.clear();
    } else if (c == '{') {
      scopes_.push_back(open_scope());
      if (scopes_.back().kind != Scope::kInitializer) {
        header_.clear();
      }
    } else if (c == '}') {
      const bool initializer = !scopes_.empty() && scopes_.back().kind == Scope::kInitializer;
      if (!scopes_.empty()) {
        scopes_.pop_back();
      }
      if (!initializer) {
        header_.clear();
      }
    } else {
      header_ += c;
    }
  }

  // The header is the code since the last ';', '{' or '}'.
  Scope open_scope() const {
    static const std::regex lambda(R"(\]\s*(\([^()]*(\([^()]*\)[^()]*)*\))?\s*(mutable\s*)?)"
                                   R"((noexcept\s*)?(->[^(){}]*)?$)");
    if (in_function()) {
      return std::regex_search(header_, lambda) ? Scope{Scope::kFunction, "operator()"}
                                                : Scope{Scope::kBlock, ""};
    }
    // A member initialized with braces in a constructor's list: "...) : a_(x), b_{".
    static const std::regex member_braces(R"(\)\s*:[^{};]*[A-Za-z0-9_>]\s*$)");
    if (std::regex_search(header_, member_braces)) {
      return {Scope::kInitializer, ""};
    }
    const std::string name = defined_name();
    return name.empty() ? Scope{Scope::kOutside, ""} : Scope{Scope::kFunction, name};
  }

  // The unqualified name before the header's parameter list, as __func__
  // gives it; empty where the header defines no function.
  std::string defined_name() const {
    const std::string& h = header_;
    if (h.find('=') != std::string::npos && h.find('(') > h.find('=')) {
      return "";  // an initializer: "x = f(...)"
    }
    for (std::size_t open = h.find('('); open != std::string::npos; open = h.find('(', open + 1)) {
      std::size_t end = open;
      while (end > 0 && h[end - 1] == ' ') {
        --end;
      }
      std::size_t begin = end;
      while (begin > 0 && (ident(h[begin - 1]) || h[begin - 1] == '~')) {
        --begin;
      }
      const std::string word = h.substr(begin, end - begin);
      if (word == "__attribute__" || word == "alignas" || word == "decltype" ||
          word == "noexcept") {
        open = closing(open);
        continue;
      }
      if (word == "operator") {
        return h.compare(open, 2, "()") == 0 ? "operator()" : "operator";
      }
      return word;
    }
    return "";
  }

  std::size_t closing(std::size_t open) const {
    int depth = 0;
    for (std::size_t i = open; i < header_.size(); ++i) {
      depth += header_[i] == '(' ? 1 : header_[i] == ')' ? -1 : 0;
      if (depth == 0) {
        return i;
      }
    }
    return header_.size() - 1;
  }

  // LOG_AS(function, level, text, ...): the name, then as LOG from the level on.
  LogCall named_call(int line) {
    ++i_;  // (
    skip_space();
    const std::size_t begin = i_;
    while (i_ < s_.size() && ident(s_[i_])) {
      ++i_;
    }
    const std::string name = s_.substr(begin, i_ - begin);
    skip_space();
    if (name.empty() || i_ >= s_.size() || s_[i_] != ',') {
      LogCall result{file_ + ":" + std::to_string(line), "", "", -1, ""};
      result.error = "LOG_AS names no function";
      return result;
    }
    return call(line, name);  // at the ',' before the level, as at LOG's '('
  }

  int line_of(std::size_t at) const {
    return 1 + static_cast<int>(std::count(s_.begin(), s_.begin() + static_cast<long>(at), '\n'));
  }

  void skip_directive() {
    while (i_ < s_.size() && s_[i_] != '\n') {
      // A backslash at the line end carries the directive on, so a LOG inside a macro body of
      // several lines is not taken for a call.
      if (s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        ++i_;
      }
      ++i_;
    }
  }

  bool skip_comment() {
    if (s_.compare(i_, 2, "//") == 0) {
      // Stops on the newline, not after it, because calls() needs it to see that a line starts.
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
      // The end mark repeats the delimiter: for R"src( the characters between the quote and the
      // parenthesis are src, so the text runs to )src" and a plain )" inside it does not end it.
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
      // The escape is taken as a pair, so an escaped quote does not end the literal.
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
  LogCall call(int line, std::string function) {
    LogCall result{file_ + ":" + std::to_string(line), "", "", -1, std::move(function)};
    ++i_;  // ( or ,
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
  std::string header_;
  std::vector<Scope> scopes_;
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

// Every LOG call of the plug-in's sources.
std::vector<LogCall> plugin_calls() {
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
  return calls;
}

// The scanner names the function a line carries as __func__ would: members
// and constructors unqualified, a lambda's "operator()", LOG_AS's own name.
TEST(LogReference, Scanner_NamesTheFunctionOfEachCall) {
  const std::string source = R"src(
namespace zch {
namespace {
struct Hook {
  void operator()(int x) const { LOG(0, "in operator"); }
  int inline_member() { if (a) { LOG(0, "in member"); } return 0; }
};
constexpr Row kRows[] = {{1, f(2)}, {3, g(4)}};
}  // namespace
__attribute__((noinline)) void answer(Response* r, int id) noexcept {
  try { LOG(0, "in try"); } catch (const std::exception& e) { LOG(0, "in catch"); }
}
TaskHandler::TaskHandler(ZelCloudAPI* api, std::string name) : api_(api), name_{std::move(name)} {
  LOG(3, "in constructor");
  std::for_each(a.begin(), a.end(), [&](const std::pair<int, int>& p) { LOG(3, "in lambda"); });
  states_ = {{[this] { return run(); }}};
  LOG(3, "after the lambdas");
}
Task::~Task() { LOG(0, "in destructor"); }
void TaskHandler::back_off() {
  LOG_AS(do_work, 3, "named");
  LOG_AS( deserialize , 3, "named with spaces");
}
}  // namespace zch
)src";
  std::vector<std::pair<std::string, std::string>> found;
  for (const LogCall& call : scan(source)) {
    EXPECT_EQ(call.error, "") << call.where;
    found.emplace_back(call.text, call.function);
  }
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{
                       {"in operator", "operator()"},
                       {"in member", "inline_member"},
                       {"in try", "answer"},
                       {"in catch", "answer"},
                       {"in constructor", "TaskHandler"},
                       {"in lambda", "operator()"},
                       {"after the lambdas", "TaskHandler"},
                       {"in destructor", "~Task"},
                       {"named", "do_work"},
                       {"named with spaces", "deserialize"},
                   }));
}

TEST(LogReference, LogReference_EveryLogTextIsListed) {
  const std::string reference = read_file(ZCH_LOGS_MD);
  ASSERT_FALSE(reference.empty()) << "cannot read " << ZCH_LOGS_MD;
  const std::vector<LogCall> calls = plugin_calls();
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

// The log tooling keys lines on their function: each row of docs/LOGS.md
// sits in the section of the file that writes it and names, after the text,
// every function its line carries ("| level | `text` | `f`, `g` | ...").
TEST(LogReference, LogReference_EveryLineIsListedWithItsFileAndFunction) {
  const std::string reference = read_file(ZCH_LOGS_MD);
  ASSERT_FALSE(reference.empty()) << "cannot read " << ZCH_LOGS_MD;
  // (file, level, text) -> the functions the row names.
  std::map<std::tuple<std::string, int, std::string>, std::set<std::string>> rows;
  const std::regex section(R"(^## .*\(`([^`]+\.(cpp|h))`\))");
  const std::regex row(R"(^\| ([0-9]) \| `([^`]*)` \| ([^|]*) \|)");
  const std::regex name(R"(`([^`]+)`)");
  const std::regex names(R"(`[A-Za-z_~][A-Za-z0-9_~()]*`(, `[A-Za-z_~][A-Za-z0-9_~()]*`)*)");
  std::string file;
  std::string malformed;
  std::istringstream lines(reference);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, section)) {
      file = m[1].str();
    } else if (line.rfind("## ", 0) == 0) {
      file.clear();
    } else if (std::regex_search(line, m, row)) {
      const std::string cell = m[3].str();
      std::set<std::string>& functions = rows[{file, m[1].str()[0] - '0', m[2].str()}];
      for (auto it = std::sregex_iterator(cell.begin(), cell.end(), name);
           it != std::sregex_iterator(); ++it) {
        functions.insert((*it)[1].str());
      }
      if (file.empty() || !std::regex_match(cell, names)) {
        malformed += "  " + line.substr(0, 100) + "\n";
      }
    }
  }
  EXPECT_TRUE(malformed.empty())
      << "docs/LOGS.md rows outside a file's section, or naming no function in backticks:\n"
      << malformed;
  std::set<std::tuple<std::string, int, std::string, std::string>> written;
  std::string missing;
  for (const LogCall& call : plugin_calls()) {
    const std::string base = fs::path(call.where.substr(0, call.where.rfind(':'))).filename();
    bool listed = false;
    for (int level = 0; level <= 3; ++level) {
      if (call.level != -1 && call.level != level) {
        continue;
      }
      const auto found = rows.find({base, level, call.text});
      if (found != rows.end() && found->second.count(call.function) != 0) {
        listed = true;
        written.emplace(base, level, call.text, call.function);
      }
    }
    if (!listed) {
      missing += "  " + base + ": " + std::to_string(call.level) + " `" + call.text + "` `" +
                 call.function + "` (" + call.where + ")\n";
    }
  }
  EXPECT_TRUE(missing.empty())
      << "docs/LOGS.md lacks these lines in their file's section with their function (file: "
         "level `text` `function`):\n"
      << missing;
  std::string stale;
  for (const auto& [key, functions] : rows) {
    for (const std::string& function : functions) {
      const auto& [row_file, level, text] = key;
      if (written.count({row_file, level, text, function}) == 0) {
        stale +=
            "  " + row_file + ": " + std::to_string(level) + " `" + text + "` `" + function + "`\n";
      }
    }
  }
  EXPECT_TRUE(stale.empty()) << "docs/LOGS.md names a file or function that writes no such line:\n"
                             << stale;
}

}  // namespace
