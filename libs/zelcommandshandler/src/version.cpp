// The release, readable in the binary itself: `strings` on a device image
// tells which plug-in it carries. The build passes the project's version.
#ifndef ZCH_VERSION
#define ZCH_VERSION "unversioned"
#endif

namespace {

__attribute__((used)) constexpr char kVersion[] = "zelcommandshandler " ZCH_VERSION;

}  // namespace
