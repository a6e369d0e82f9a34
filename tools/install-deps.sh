#!/usr/bin/env bash
# Installs the R packages the build, the tests and the examples need: Debian's
# prebuilt r-cran-* packages where Debian has them, CRAN otherwise.
set -euo pipefail

debian_pkgs=(r-cran-rcpp r-cran-rcppeigen r-cran-testthat r-cran-roxygen2 r-cran-callr r-cran-cli r-cran-glmnet r-cran-mass r-cran-matrix r-cran-future r-cran-future.apply r-cran-progressr)
r_pkgs=(Rcpp RcppEigen testthat roxygen2 callr cli glmnet MASS Matrix future future.apply progressr)

missing=$(Rscript -e 'p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])' "${r_pkgs[@]}")
[ -z "$missing" ] && exit 0

if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq --no-install-recommends "${debian_pkgs[@]}" >/dev/null
fi

missing=$(Rscript -e 'p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])' "${r_pkgs[@]}")
if [ -n "$missing" ]; then
    Rscript -e 'install.packages(commandArgs(TRUE), repos = "https://cloud.r-project.org")' $missing
fi
