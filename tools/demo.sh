#!/usr/bin/env bash
# Installs what is missing, builds and installs the package, then runs the
# worked analysis.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
# DORVEMAT_LIB, when set, names a private library to install into, as for
# tools/test.sh; otherwise R's default library.
lib_args=()
if [ -n "${DORVEMAT_LIB:-}" ]; then
    mkdir -p "$DORVEMAT_LIB"
    lib_args=(-l "$DORVEMAT_LIB")
    export R_LIBS="$DORVEMAT_LIB${R_LIBS:+:$R_LIBS}"
fi
log=$(mktemp)
R CMD INSTALL --preclean --no-multiarch "${lib_args[@]}" . >"$log" 2>&1 || {
    cat "$log"
    exit 1
}
Rscript tools/demo.R
