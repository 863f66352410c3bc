// The release, readable in the binary itself: `strings` on a device image
// tells which plug-in it carries.
#ifndef ZCH_VERSION
#error "ZCH_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace {

__attribute__((used)) constexpr char kVersion[] = "zelcommandshandler " ZCH_VERSION;

}  // namespace
