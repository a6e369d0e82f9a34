#!/usr/bin/env bash
# Installs what is missing, builds and installs the package, then runs the
# worked analysis.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
R CMD INSTALL --preclean --no-multiarch . >/tmp/dorvemat-install.log 2>&1 || {
    cat /tmp/dorvemat-install.log
    exit 1
}
Rscript tools/demo.R
