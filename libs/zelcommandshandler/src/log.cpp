// The one function that builds the plug-in's log lines. It writes the same
// bytes as fmt would for the placeholders the plug-in uses ({}, {:s}, {:d}):
// the formats were checked against their arguments while compiling, so here
// every placeholder takes the next argument as it is.
#include "log.h"

#include <cstring>
#include <exception>

#include "zel_cloud_api.h"

namespace zch {
namespace {

void append_number(std::string& out, unsigned long value, bool negative) {
  char digits[3 * sizeof value + 1];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (negative) {
    *--p = '-';
  }
  out.append(p, static_cast<std::size_t>(end - p));
}

// Control bytes as \xHH, everything else (UTF-8 included) as it is.
void append_text(std::string& out, const char* text, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* const end = text + size;
  while (text != end) {
    const char* plain = text;
    while (plain != end && static_cast<unsigned char>(*plain) >= 0x20 && *plain != 0x7f) {
      ++plain;
    }
    out.append(text, static_cast<std::size_t>(plain - text));
    if (plain == end) {
      return;
    }
    const auto byte = static_cast<unsigned char>(*plain);
    const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
    out.append(escaped, sizeof escaped);
    text = plain + 1;
  }
}

void append_arg(std::string& out, LogKind kind, LogWord word) {
  const void* const pointer = reinterpret_cast<const void*>(word);
  switch (kind) {
    case LogKind::kEnd:
      break;
    case LogKind::kString: {
      const auto& text = *static_cast<const std::string*>(pointer);
      append_text(out, text.data(), text.size());
      break;
    }
    case LogKind::kView: {
      const auto& text = *static_cast<const fmt::string_view*>(pointer);
      append_text(out, text.data(), text.size());
      break;
    }
    case LogKind::kCString: {
      const auto* text = static_cast<const char*>(pointer);
      append_text(out, text, std::strlen(text));
      break;
    }
    case LogKind::kSigned: {
      const auto value = static_cast<unsigned long>(word);
      const bool negative = static_cast<long>(value) < 0;
      // The magnitude in unsigned arithmetic: LONG_MIN has no positive long.
      append_number(out, negative ? 0UL - value : value, negative);
      break;
    }
    case LogKind::kUnsigned:
      append_number(out, static_cast<unsigned long>(word), false);
      break;
    case LogKind::kResponse: {
      // As "status={:d}\n|{:s}|\n": the tail lines the log tooling expects.
      const auto& response = *static_cast<const zel::zelnc::Response*>(pointer);
      out.append("status=");
      append_number(out, response.status, false);
      out.append("\n|");
      if (response.text.data() != nullptr) {
        append_text(out, response.text.data(), response.text.size());
      }
      out.append("|\n");
      break;
    }
  }
}

}  // namespace

const char* exception_text() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void print_line(unsigned where, const char* message, const LogWord* words) noexcept {
  print_line_of(where, name_at(kLogFunctions, where >> (kLogFileBits + 2) & kOtherLogFunction),
                message, words);
}

void print_line_of(unsigned where, const char* function, const char* message,
                   const LogWord* words) noexcept {
  print_line_in(name_at(kLogFiles, where >> 2 & kOtherLogFile), where, function, message, words);
}

void print_line_in(const char* file, unsigned where, const char* function, const char* message,
                   const LogWord* words) noexcept {
  const int level = static_cast<int>(where & 3U);
  auto kinds = static_cast<unsigned>(words != nullptr ? *words++ : 0);
  try {
    std::string text;
    text.reserve(160);
    text.append(kLogHeader).append(base_name(file)).push_back(':');
    append_number(text, where >> kLogLineShift, false);
    text.append("][").append(function).append("()]: ");
    for (const char* p = message; *p != '\0';) {
      const char* const run = p;
      while (*p != '\0' && *p != '{' && *p != '}') {
        ++p;
      }
      text.append(run, static_cast<std::size_t>(p - run));
      if (*p == '\0') {
        break;
      }
      if (*p == '}' || p[1] == '{') {  // "}}" or "{{"; fmt's check lets no lone '}' through
        text.push_back(*p);
        p += p[1] == *p ? 2 : 1;
        continue;
      }
      while (*p != '\0' && *p != '}') {  // the placeholder's format
        ++p;
      }
      if (*p == '\0') {
        break;
      }
      ++p;
      if (kinds != 0) {
        append_arg(text, static_cast<LogKind>(kinds & ((1U << kLogKindBits) - 1)), *words++);
        kinds >>= kLogKindBits;
      }
    }
    text.push_back('\n');
    zel::log::print(0, level, std::move(text));
  } catch (...) {
    // A line that cannot be built is dropped; logging never stops the caller.
  }
}

}  // namespace zch
