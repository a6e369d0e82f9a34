#!/usr/bin/env bash
# Installs what is missing, builds and installs the package, then runs the
# worked analysis.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/install-package.sh
install_package
Rscript tools/demo.R
