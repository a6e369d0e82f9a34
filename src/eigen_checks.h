// Included by every source before any Eigen header.
//
// Eigen checks sizes and indices with eigen_assert. R builds with NDEBUG, so
// those checks vanish in a release build and every size that can come from R
// is checked explicitly by the library. In a build with the checks switched
// on (-UNDEBUG) a failed check must still not abort the R session: it is
// turned into a C++ exception, which the module boundary reports to R as an
// ordinary error.
#ifndef DORVEMAT_EIGEN_CHECKS_H
#define DORVEMAT_EIGEN_CHECKS_H

#include <stdexcept>
#include <string>

namespace dorvemat {
namespace detail {

class eigen_assertion_failure : public std::logic_error {
public:
    explicit eigen_assertion_failure(const std::string& what)
        : std::logic_error(what) {}
};

[[noreturn]] inline void fail_eigen_assertion(const char* condition, const char* file, int line) {
    throw eigen_assertion_failure(std::string("internal consistency check failed: ") +
                                  condition + " (" + file + ":" + std::to_string(line) + ")");
}

}  // namespace detail
}  // namespace dorvemat

#ifdef eigen_assert
#error "eigen_checks.h must be included before any Eigen header"
#endif
#define eigen_assert(x) \
    ((x) ? static_cast<void>(0) : ::dorvemat::detail::fail_eigen_assertion(#x, __FILE__, __LINE__))

#endif
