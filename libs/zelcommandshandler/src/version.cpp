// The release, readable in the binary itself: `strings` on a device image
// tells which plug-in it carries, and init logs it. The build passes the
// project's version, and the commit where it knows one.
#include "version.h"

#ifndef ZCH_VERSION
#define ZCH_VERSION "unversioned"
#endif
#ifndef ZCH_COMMIT
#define ZCH_COMMIT ""
#endif

namespace {

__attribute__((used)) constexpr char kVersion[] = "zelcommandshandler " ZCH_VERSION;
// Its own string, so that the version line above stays exactly that.
__attribute__((used)) constexpr char kCommit[] = "zelcommandshandler commit " ZCH_COMMIT;
constexpr char kText[] = ZCH_VERSION;
constexpr char kCommitText[] = ZCH_COMMIT;

}  // namespace

namespace zch {

const char* version() noexcept { return kText; }

const char* commit() noexcept { return kCommitText; }

}  // namespace zch
