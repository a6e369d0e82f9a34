#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer and
# with Eigen's assertions switched on (-UNDEBUG; src/eigen_checks.h turns a
# failed assertion into an R error), installs it into a private library and
# runs the whole test suite with the ASan runtime preloaded into R.
#
# Exits non-zero when the build fails, a test fails, or any sanitizer report
# appears, in the R session itself or in one of the child R processes the
# tests start (their reports go to log files, which are checked at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh tests

# The ASan runtime that matches the compiler. Debian's libgcc-<N>-dev, which
# gcc itself depends on, brings it; install that if the runtime is missing.
libasan=$(readlink -f "$(gcc -print-file-name=libasan.so)")
if [ ! -e "$libasan" ]; then
    gcc_major=$(gcc -dumpversion | cut -d. -f1)
    bash tools/apt-install.sh "libgcc-$gcc_major-dev"
    libasan=$(readlink -f "$(gcc -print-file-name=libasan.so)")
fi
[ -e "$libasan" ] || { echo "sanitize: no libasan found for $(gcc --version | head -1)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The instrumented build is made from a copy of the tree, so that its objects
# never meet an ordinary build of the tree.
source tools/install-package.sh
tarball=$(package_tarball "$work")
lib="$work/lib"
reports="$work/reports"
mkdir -p "$lib" "$reports"

# The package compiles as C++17, so R reads CXX17FLAGS; CXXFLAGS is set too in
# case the standard changes. CPPFLAGS comes after R's own -DNDEBUG, so
# -UNDEBUG there switches on Eigen's assertions and its debug-only checks
# (aliasing of a transposed assignment and the like) in the core sources.
# The sources that include Rcpp (the bindings, through module.h) keep NDEBUG: without it Rcpp
# 1.0.10 aborts the process where it would throw "Not compatible with
# requested type" (r_cast.h), so an ordinary bad argument from R would end
# the run. All of them must keep it, not only the one a bad argument enters
# by: Rcpp's inline templates are merged across objects at link time, so one
# binding source built without NDEBUG gives every binding the aborting cast.
# Their Eigen code still checks sizes: eigen_checks.h defines eigen_assert
# whatever NDEBUG says.
bindings=$(grep -lE '#include [<"](Rcpp|module[.]h)' src/*.cpp | xargs -n1 basename | sed 's/[.]cpp$/.o/' | tr '\n' ' ')
[ -n "$bindings" ] || { echo "sanitize: no source includes Rcpp"; exit 1; }
san="-fsanitize=address,undefined -fno-sanitize=float-divide-by-zero -fno-omit-frame-pointer"
cat >"$work/Makevars" <<EOF
CPPFLAGS = -UNDEBUG
$bindings: CPPFLAGS =
CFLAGS = -g -O1 $san
CXXFLAGS = -g -O1 $san
CXX17FLAGS = -g -O1 $san
LDFLAGS = $san
EOF
export R_MAKEVARS_USER="$work/Makevars"

# Every R process from here on (the install's test load, the test runner and
# the child processes that the tests start) runs with the ASan runtime first.
# R keeps memory until it exits, so leak detection is off; reports also go to
# files so that those of child processes are not lost with their stderr.
export LD_PRELOAD="$libasan"
export ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"

log="$work/install.log"
if ! R CMD INSTALL --preclean --no-multiarch -l "$lib" "$tarball" >"$log" 2>&1; then
    cat "$log"
    cat "$reports"/* 2>/dev/null || true
    echo "sanitize: the sanitizer build failed"
    exit 1
fi
# A build that silently lost its flags would check nothing.
if ! grep -q -- "-fsanitize=address,undefined" "$log" || ! grep -q -- "-UNDEBUG" "$log"; then
    cat "$log"
    echo "sanitize: the build did not use the sanitizer flags"
    exit 1
fi

export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
# The whole suite, including the bad-input sweeps and the gctorture runs that
# CRAN's check skips: under the sanitizers they are the point.
export NOT_CRAN=true
status=0
Rscript tools/run-tests.R 2>&1 | tee "$work/tests.log" || status=$?

found=0
if grep -q -E "ERROR: AddressSanitizer|runtime error:" "$work/tests.log"; then found=1; fi
for report in "$reports"/*; do
    [ -e "$report" ] || continue
    found=1
    echo "---- $report"
    cat "$report"
done
if [ "$found" != 0 ]; then
    echo "sanitize: sanitizer reports found (see above)"
    exit 1
fi
if [ "$status" != 0 ]; then
    echo "sanitize: the test suite failed under the sanitizers"
    exit "$status"
fi
echo "sanitize: no sanitizer reports"
