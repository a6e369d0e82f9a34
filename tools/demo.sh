#!/usr/bin/env bash
# Installs what is missing, builds the package's tarball with its vignette and
# installs it (into $DORVEMAT_LIB when set), then runs the worked analysis.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/install-package.sh
install_package
Rscript tools/demo.R
