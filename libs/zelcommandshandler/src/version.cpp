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

// Read through version() and commit(), so that the linker keeps them.
#define ZCH_NAME "zelcommandshandler "
#define ZCH_COMMIT_NAME "zelcommandshandler commit "
constexpr char kVersion[] = ZCH_NAME ZCH_VERSION;
// Its own string, so that the version line above stays exactly that.
constexpr char kCommit[] = ZCH_COMMIT_NAME ZCH_COMMIT;

}  // namespace

namespace zch {

const char* version() noexcept { return kVersion + sizeof ZCH_NAME - 1; }

const char* commit() noexcept { return kCommit + sizeof ZCH_COMMIT_NAME - 1; }

}  // namespace zch
