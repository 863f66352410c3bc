// The plug-in's release and the commit it was built from ("" when the build
// did not know it).
#pragma once

namespace zch {

const char* version() noexcept;
const char* commit() noexcept;

}  // namespace zch
