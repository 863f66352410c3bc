// Local copies of two libstdc++ functions that keep the plug-in on the older
// libstdc++ of the device (GLIBCXX_3.4.22); the version script keeps them out
// of the exports.
#include <cstring>
#include <memory>
#include <new>
#include <typeinfo>

namespace std {

// Built for size, vector's allocation keeps an out-of-line call to it, which
// libstdc++ has only from GCC 11 on (GLIBCXX_3.4.29). Its declaration there
// says it does not return. Only a count past what the address space holds
// asks for it, which vector's own length check stops first: thrown as the
// bad_alloc it derives from, which every handler of it also catches, so
// that the plug-in makes no exception type of its own.
void __throw_bad_array_new_length() { __throw_bad_alloc(); }

// Without RTTI, make_shared's control block asks this whether a deleter
// lookup is for the tag; libstdc++ has it only from GCC 9 on (GLIBCXX_3.4.26).
// Decided by the mangled name, as type_info's operator== decides for names
// that are not merged, so that no type_info of the tag is made.
bool _Sp_make_shared_tag::_S_eq(const type_info& ti) noexcept {
  return std::strcmp(ti.name(), "St19_Sp_make_shared_tag") == 0;
}

}  // namespace std
