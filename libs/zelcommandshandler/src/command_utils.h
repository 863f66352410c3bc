// The completion report of a command, and how a cloud response is logged.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "zel/basic_string_view.h"
#include "zel_cloud_api.h"

// Starts the "complete" request for command_id with status. Returns false when
// the request has been started (callback(response, user) follows once), true
// when it was not, in which case the callback is never called.
bool set_command_done(ZelCloudAPI* api, zel::basic_string_view<char> command_id,
                      zel::basic_string_view<char> status, zel::zelnc::Callback callback,
                      void* user);

// Whether text is UTF-8 as the cloud's JSON takes it (as jansson checks a
// string: no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_utf8(zel::basic_string_view<char> text) noexcept;

// The place of text in texts, texts.size() when it is not there: one plain
// loop for every list of names, where std::find unrolls one at each type.
std::size_t place_of(const std::vector<std::string>& texts,
                     zel::basic_string_view<char> text) noexcept;

// fmt view of a platform text (a view or an answer's text), safe for an empty
// one with a null pointer.
template <typename Text>
fmt::string_view to_fmt(const Text& text) noexcept {
  return text.data() != nullptr ? fmt::string_view(text.data(), text.size()) : fmt::string_view();
}

template <>
struct fmt::formatter<zel::zelnc::Response> {
  template <typename ParseContext>
  constexpr auto parse(ParseContext& ctx) {
    return ctx.begin();
  }

  // LOG checks its formats against this; its lines write a response the
  // same way themselves (log.cpp), without fmt's code.
  template <typename FormatContext>
  auto format(const zel::zelnc::Response& response, FormatContext& ctx) const {
    const std::string text =
        fmt::format("status={:d}\n|{:s}|\n", response.status, to_fmt(response.text));
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
