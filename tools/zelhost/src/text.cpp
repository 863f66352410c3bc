#include "text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zelhost {
namespace {

// The length of the well-formed UTF-8 sequence at text[at], with its code
// point; 0 when there is none (a stray, overlong or truncated sequence, a
// surrogate or a code point past U+10FFFF).
std::size_t sequence(const std::string& text, std::size_t at, std::uint32_t& code) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  std::size_t length = 0;
  std::uint32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0u) != 0x80u) {
      return 0;
    }
    code = (code << 6) | (byte(at + i) & 0x3Fu);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

bool fits(std::uint32_t code, Carrier carrier) {
  switch (carrier) {
    case Carrier::kTerminal:
      return code >= 0x20 && code != 0x7F && !(code >= 0x80 && code <= 0x9F);
    case Carrier::kJson:
      return true;
    case Carrier::kXml:
      return (code >= 0x20 || code == '\t' || code == '\n' || code == '\r') && code != 0xFFFE &&
             code != 0xFFFF;
  }
  return false;
}

// \xNN for a byte (or an ASCII character), \uNNNN for a character above.
std::string hex(std::uint32_t value, bool character) {
  char text[16];
  if (character && value >= 0x80) {
    std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(value));
  } else {
    std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned>(value));
  }
  return text;
}

// What stands for a character carrier cannot hold.
std::string replacement(std::uint32_t code) {
  switch (code) {
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    default:
      return hex(code, true);
  }
}

}  // namespace

std::string carried(const std::string& text, Carrier carrier, bool* replaced) {
  std::string out;
  bool any = false;
  // Two passes at most: a text with nothing to replace is returned as it is,
  // its backslashes single.
  for (int pass = 0; pass < 2; ++pass) {
    out.clear();
    for (std::size_t at = 0; at < text.size();) {
      std::uint32_t code = 0;
      const std::size_t length = sequence(text, at, code);
      if (length == 0) {
        out += hex(static_cast<unsigned char>(text[at]), false);
        any = true;
        ++at;
        continue;
      }
      if (!fits(code, carrier)) {
        out += replacement(code);
        any = true;
      } else if (code == '\\' && pass == 1) {
        out += "\\\\";
      } else {
        out.append(text, at, length);
      }
      at += length;
    }
    if (!any) {
      break;
    }
  }
  if (replaced != nullptr) {
    *replaced = any;
  }
  return out;
}

std::string xml_escaped(const std::string& text) {
  std::string out;
  for (const char c : carried(text, Carrier::kXml)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace zelhost
