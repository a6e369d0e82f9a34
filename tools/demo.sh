#!/usr/bin/env bash
# Installs what the demo needs and nothing more (the package's imports, MASS
# and survival: Debian's prebuilt packages where apt is there), compiles and
# installs the package once (into $DORVEMAT_LIB when set), then runs the
# worked analysis, tools/demo.R. The vignettes are built by tools/test.sh
# and tools/site.sh, which install knitr, rmarkdown and pandoc for them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh demo
source tools/install-package.sh
install_package
Rscript tools/demo.R
