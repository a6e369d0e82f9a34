#!/usr/bin/env bash
# Installs what the tests and the vignettes need, compiles and installs the
# package once from this tree (into $DORVEMAT_LIB when set) with its
# vignettes knitted by the copy just installed, then runs the whole test
# suite (tools/run-tests.R: the test files on every core). The last line of
# output is "N passed, N failed, N skipped"; the exit status is non-zero when
# the build, a vignette or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh tests
source tools/install-package.sh
install_package --vignettes || {
    echo "0 passed, 1 failed, 0 skipped"
    exit 1
}
# The tests that start parallel workers (design_check under a multisession
# plan) and the bad-input sweeps are skipped on CRAN's machines; here they run.
NOT_CRAN=true Rscript tools/run-tests.R
