// Texts from the store, a runner or a scenario, made fit for where zelhost
// writes them: a terminal, JSON or XML 1.0. None of those can carry bytes
// that are not UTF-8, and each has characters of its own it cannot show or
// hold. Those are written as \xNN (a byte) or \uNNNN (a character), and in a
// text where anything was replaced every backslash is doubled, so that the
// original bytes can still be read back from it.
#pragma once

#include <string>

namespace zelhost {

enum class Carrier {
  kTerminal,  // no control characters: a newline would split a row, ESC colours a log
  kJson,      // any character: only bytes that are not UTF-8 are replaced
  kXml,       // XML 1.0's characters: no C0 controls but tab and line ends, no U+FFFE/U+FFFF
};

// text as carrier can hold it; replaced (if given) tells whether anything was.
std::string carried(const std::string& text, Carrier carrier, bool* replaced = nullptr);

// carried(text, kXml) with XML's markup escaped, and tab and line ends as
// character references, which an attribute keeps (a literal one reads as a
// space) and which a text keeps from line-end normalisation.
std::string xml_escaped(const std::string& text);

}  // namespace zelhost
