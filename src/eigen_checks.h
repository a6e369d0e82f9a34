// Included by every source before any Eigen header.
//
// Eigen checks sizes and indices with eigen_assert, which it compiles away
// under NDEBUG (R's default build). Defining eigen_assert here keeps those
// checks in every build and turns a failed one into a C++ exception, which
// the module boundary reports to R as an ordinary error: a size that slipped
// past the library's own argument checks then costs the user an error
// message, never the R session. The checks are a comparison each, outside
// Eigen's vectorised inner loops.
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
