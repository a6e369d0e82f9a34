#!/usr/bin/env bash
# Builds and installs the package from this tree, then runs the whole test
# suite. The last line of output is "N passed, N failed, N skipped"; the exit
# status is non-zero when the build fails or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
# DORVEMAT_LIB, when set, names a private library to install into (so that
# several trees can be tested side by side); otherwise R's default library.
lib_args=()
if [ -n "${DORVEMAT_LIB:-}" ]; then
    mkdir -p "$DORVEMAT_LIB"
    lib_args=(-l "$DORVEMAT_LIB")
    export R_LIBS="$DORVEMAT_LIB${R_LIBS:+:$R_LIBS}"
fi
log=$(mktemp)
R CMD INSTALL --preclean --no-multiarch "${lib_args[@]}" . >"$log" 2>&1 || {
    cat "$log"
    echo "0 passed, 1 failed"
    exit 1
}
Rscript tools/run-tests.R
