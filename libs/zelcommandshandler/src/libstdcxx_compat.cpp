// Local copies of two libstdc++ functions that keep the plug-in on the older
// libstdc++ of the device (GLIBCXX_3.4.22); the version script keeps them out
// of the exports. This file alone is compiled with RTTI.
#include <memory>
#include <new>
#include <typeinfo>

namespace std {

// Built for size, vector's allocation keeps an out-of-line call to it, which
// libstdc++ has only from GCC 11 on (GLIBCXX_3.4.29). Its declaration there
// says it does not return.
void __throw_bad_array_new_length() { throw bad_array_new_length(); }

// Without RTTI, make_shared's control block asks this whether a deleter
// lookup is for the tag; libstdc++ has it only from GCC 9 on (GLIBCXX_3.4.26).
bool _Sp_make_shared_tag::_S_eq(const type_info& ti) noexcept {
  return ti == typeid(_Sp_make_shared_tag);
}

}  // namespace std
