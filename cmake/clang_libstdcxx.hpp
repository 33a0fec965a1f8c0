// Included first in every file of a clang build (see the top-level CMakeLists.txt).
//
// libstdc++ 12 marks std::get_temporary_buffer deprecated and still calls it itself, from the
// buffer behind std::stable_sort, std::stable_partition and std::inplace_merge. Clang 18 and later
// report that library-internal call in every file that instantiates one of them (GCC does not;
// libstdc++ 13 silences it in the header). The call is the library's own and correct, so the
// warning is turned off for that one header, parsed here before anything else reads it; a
// deprecated call in our own code is still reported.
#pragma once

#if defined(__clang__) && __has_include(<bits/stl_tempbuf.h>)
#include <version>
#if defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma GCC diagnostic pop
#endif
#endif
