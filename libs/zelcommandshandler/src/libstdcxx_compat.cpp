// Built for size, vector's allocation keeps an out-of-line call to
// std::__throw_bad_array_new_length, which libstdc++ has only from GCC 11 on
// (GLIBCXX_3.4.29). A local copy keeps the plug-in on the older libstdc++ of
// the device (GLIBCXX_3.4.22); the version script keeps it out of the exports.
#include <new>

namespace std {
[[noreturn]] void __throw_bad_array_new_length() { throw bad_array_new_length(); }
}  // namespace std
