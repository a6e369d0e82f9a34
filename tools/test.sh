#!/usr/bin/env bash
# Builds the package's tarball (with its vignette) from this tree and installs
# it (into $DORVEMAT_LIB when set), then runs the whole test suite. The last line of output is "N passed, N failed, N skipped"; the exit
# status is non-zero when the build fails or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/install-package.sh
install_package || {
    echo "0 passed, 1 failed"
    exit 1
}
# The tests that start parallel workers (design_check under a multisession
# plan) are skipped on CRAN's machines; here they run.
NOT_CRAN=true Rscript tools/run-tests.R
