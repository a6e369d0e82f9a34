#!/usr/bin/env bash
# Runs the test suite, or the test files whose names match the regular
# expression given as the first argument, in an R session under valgrind's
# memcheck: any invalid read or write, use of uninitialised memory in a
# decision, or memory lost for good (a "definite" leak) fails the run.
#
#   bash tools/valgrind.sh                 # the part CI runs (see below)
#   bash tools/valgrind.sh .               # every test file
#   bash tools/valgrind.sh 'frame|sweep'   # a chosen part
#
# The tests that start child R processes run those children outside valgrind
# (they are the sanitizer run's business); the session under valgrind is the
# one that loads the library and makes the calls of the other tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh tests

command -v valgrind >/dev/null 2>&1 || bash tools/apt-install.sh valgrind

# The default part: the tests of the library's own entries. Left out are the
# bad-input sweeps, the gctorture and unwinding runs, whose cases run in child
# processes that valgrind does not follow anyway (the sanitizer run covers
# them), and the workflow tests, which are R code over the same entries and
# would take most of CI's time under valgrind; so would design_check(), whose
# tests are many whole fits.
filter=${1:-'^(?!sweep|gctorture|unwind|workflow|design-check)'}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib="$work/lib"
mkdir -p "$lib"
source tools/install-package.sh
tarball=$(package_tarball "$work")

if ! R CMD INSTALL --preclean --no-multiarch -l "$lib" "$tarball" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    echo "valgrind: the build failed"
    exit 1
fi
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"

# Exit code 42 marks valgrind's own verdict, apart from a failing test (1).
# Origins of uninitialised values are not tracked: it would almost double the
# run, and it only explains a finding, it does not make one. To see where an
# uninitialised value came from, rerun the failing file with
# DORVEMAT_VALGRIND_OPTIONS=--track-origins=yes bash tools/valgrind.sh <file>.
vg="valgrind --tool=memcheck --error-exitcode=42 --leak-check=full --errors-for-leak-kinds=definite"
vg="$vg --show-leak-kinds=definite --num-callers=30 ${DORVEMAT_VALGRIND_OPTIONS:-}"
vg="$vg --suppressions=tools/valgrind.supp"

cat >"$work/run.R" <<'EOF'
filter <- Sys.getenv("DORVEMAT_VALGRIND_FILTER")
results <- testthat::test_dir("tests/testthat", filter = filter, perl = TRUE,
                              package = "dorvemat", load_package = "installed",
                              reporter = "summary", stop_on_failure = FALSE)
df <- as.data.frame(results)
failed <- sum(df$failed > 0 | df$error)
cat(sprintf("valgrind: %d test blocks run, %d failed\n", nrow(df), failed))
quit(status = if (failed > 0) 1 else 0, save = "no")
EOF

status=0
DORVEMAT_VALGRIND_FILTER="$filter" R -d "$vg" --vanilla --no-echo -f "$work/run.R" 2>&1 | tee "$work/valgrind.log" || status=$?

case "$status" in
0) ;;
42) echo "valgrind: memcheck reported errors (see above)"; exit 1 ;;
*) echo "valgrind: the tests failed under valgrind (status $status)"; exit 1 ;;
esac
# Belt and braces: an error summary with a non-zero count fails too.
if grep -q -E "ERROR SUMMARY: [1-9]" "$work/valgrind.log"; then
    echo "valgrind: memcheck reported errors (see above)"
    exit 1
fi
echo "valgrind: no memcheck errors"
