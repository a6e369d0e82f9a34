#!/usr/bin/env bash
# Builds the source tarball and runs `R CMD check --as-cran --no-manual` on it.
# Fails on any ERROR or WARNING, and on any NOTE other than the ones listed in
# `allowed_notes` below (which a local check cannot remove).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash tools/install-deps.sh

# HTML Rd validation needs HTML Tidy; without it the check notes that it
# skipped the validation.
command -v tidy >/dev/null 2>&1 || bash tools/apt-install.sh tidy

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
R CMD build --no-manual "$root" >build.log 2>&1 || { cat build.log; echo "check: R CMD build failed"; exit 1; }
tarball=$(ls dorvemat_*.tar.gz)

# Checks that need the network (CRAN's package database, a time server, URL
# checks) are off: CI has no network but the package registries. Everything
# else is as CRAN checks a submission.
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_CRAN_INCOMING_USE_ASPELL_=false
export _R_CHECK_SYSTEM_CLOCK_=false
export _R_CHECK_URLS_=false
export _R_CHECK_FORCE_SUGGESTS_=true
# Example timing is judged by CPU time (user + system), not elapsed time.
# R's own note fires when either exceeds its threshold, so on a loaded machine
# (CI shares its cores) a cheap example can be reported for the time it spent
# waiting. R offers no CPU-only threshold, so its threshold is set beyond
# reach and the CPU times it records in dorvemat-Ex.timings are checked below
# against the CRAN limit of 5 s.
export _R_CHECK_EXAMPLE_TIMING_THRESHOLD_=1e9
example_cpu_limit=5
# Build without debugging information: with R's default -g flags the Eigen
# and Rcpp templates alone make the library over 30 MB and the check notes the
# installed size. (Stripping the built library instead also removes the
# symbol table that the check reads to see the registration of routines.)
makevars=$(mktemp)
printf 'CXXFLAGS = -O2\nCXX17FLAGS = -O2\n' >"$makevars"
export R_MAKEVARS_USER="$makevars"

status=0
R CMD check --as-cran --no-manual "$tarball" >check.out 2>&1 || status=$?
cat check.out
log=dorvemat.Rcheck/00check.log
if [ "$status" != 0 ] || [ ! -f "$log" ]; then
    echo "check: R CMD check failed (status $status)"
    exit 1
fi

# Each check that raised a problem appears as "* checking ... NOTE|WARNING|ERROR".
problems=$(grep -E '\.\.\. *(\[[^]]*\] *)?(NOTE|WARNING|ERROR)$' "$log" || true)
if grep -q -E '(WARNING|ERROR)$' <<<"$problems"; then
    echo "check: R CMD check reported a WARNING or ERROR"
    exit 1
fi
# The incoming-feasibility check always notes the maintainer of a package
# that is not yet on CRAN; nothing in the package can change that.
allowed_notes='checking CRAN incoming feasibility'
unexpected=$(grep -v -F "$allowed_notes" <<<"$problems" || true)
if [ -n "$unexpected" ]; then
    echo "check: unexpected NOTEs:"
    echo "$unexpected"
    exit 1
fi
timings=dorvemat.Rcheck/dorvemat-Ex.timings
if [ ! -f "$timings" ]; then
    echo "check: no example timings were recorded ($timings)"
    exit 1
fi
# Columns: name, user, system, elapsed (seconds).
slow=$(awk -v limit="$example_cpu_limit" 'NR > 1 && $2 + $3 > limit { printf "  %s: %.2fs CPU (%.2fs elapsed)\n", $1, $2 + $3, $4 }' "$timings")
if [ -n "$slow" ]; then
    echo "check: examples with CPU (user + system) time > ${example_cpu_limit}s:"
    echo "$slow"
    exit 1
fi
echo "check: no ERROR, no WARNING, no NOTE beyond the maintainer note of a new submission"
