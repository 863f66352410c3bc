// Guards the boundary types' layouts against the device's: the bytes are laid
// out by hand in the documented order and read back through the interface
// headers. A test that used the headers on both sides could not see a swap.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "zel/basic_string_view.h"
#include "zel_cloud_api.h"

namespace {

// What the device's libraries put in memory, member by member.
struct RawView {
  std::size_t length;
  const char* pointer;
};

struct RawResponse {
  std::uint32_t status;
  const char* text_pointer;
  std::size_t text_length;
  json_t* json;
  void* owner_object;
  void* owner_control;
};

TEST(BoundaryLayout, StringView_IsLengthThenPointer) {
  static_assert(std::is_trivially_copyable<zel::basic_string_view<char>>::value,
                "passed by value across the boundary");
  static const char kText[] = "command-42 and more";
  const RawView raw{10, kText};
  ASSERT_EQ(sizeof raw, sizeof(zel::basic_string_view<char>));

  zel::basic_string_view<char> view;
  std::memcpy(static_cast<void*>(&view), &raw, sizeof raw);
  EXPECT_EQ(view.size(), 10u);
  EXPECT_EQ(view.data(), kText);
  EXPECT_EQ(view.to_string(), "command-42");

  // And the other way: a view the plug-in makes reads as the device expects.
  const zel::basic_string_view<char> made(kText, 7);
  RawView back{};
  std::memcpy(&back, &made, sizeof back);
  EXPECT_EQ(back.length, 7u);
  EXPECT_EQ(back.pointer, kText);
}

TEST(BoundaryLayout, Response_IsStatusTextPointerAndLengthJsonOwner) {
  static const char kText[] = "accepted, thank you";
  json_t* json = json_object();
  const RawResponse raw{7, kText, 8, json, nullptr, nullptr};
  ASSERT_EQ(sizeof raw, sizeof(zel::zelnc::Response));

  alignas(zel::zelnc::Response) unsigned char storage[sizeof(zel::zelnc::Response)];
  std::memcpy(storage, &raw, sizeof raw);
  // Read only: no Response is constructed or destroyed in this storage.
  const auto* response = std::launder(reinterpret_cast<const zel::zelnc::Response*>(storage));
  EXPECT_EQ(response->status, 7u);
  EXPECT_EQ(response->text.data(), kText);
  EXPECT_EQ(response->text.size(), 8u);
  EXPECT_EQ(response->json.get(), json);
  EXPECT_EQ(response->owner.get(), nullptr);
  json_decref(json);
}

}  // namespace
