#!/usr/bin/env bash
# Installs the R packages the build, the tests, the examples, the vignette and
# the check of the site's index (pkgdown) need: Debian's prebuilt r-cran-*
# packages where Debian has them, CRAN otherwise; pandoc, which rmarkdown
# needs to build the vignette; and qpdf, without which R CMD check --as-cran
# warns on a package with a vignette. bigstatsr and bigmemory are optional
# (file-backed designs); they are installed for their tests: bigmemory and
# bigstatsr's compiled dependencies from Debian, bigstatsr itself from CRAN.
set -euo pipefail

debian_pkgs=(r-cran-rcpp r-cran-rcppeigen r-cran-testthat r-cran-roxygen2 r-cran-callr r-cran-cli
             r-cran-glmnet r-cran-mass r-cran-matrix r-cran-future r-cran-future.apply r-cran-progressr
             r-cran-generics r-cran-ggplot2 r-cran-broom r-cran-knitr r-cran-rmarkdown r-cran-pkgdown
             r-cran-bigmemory r-cran-rcpparmadillo r-cran-doparallel r-cran-cowplot r-cran-rspectra
             r-cran-ps r-cran-parallelly pandoc qpdf)
r_pkgs=(Rcpp RcppEigen testthat roxygen2 callr cli glmnet MASS Matrix future future.apply progressr
        generics ggplot2 broom knitr rmarkdown pkgdown bigmemory bigstatsr)

missing=$(Rscript -e 'p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])' "${r_pkgs[@]}")
[ -z "$missing" ] && command -v pandoc >/dev/null 2>&1 && command -v qpdf >/dev/null 2>&1 && exit 0

bash "$(dirname "$0")/apt-install.sh" "${debian_pkgs[@]}"

missing=$(Rscript -e 'p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])' "${r_pkgs[@]}")
if [ -n "$missing" ]; then
    # bigstatsr compiles from source; both cores, across and within packages.
    MAKEFLAGS="-j2" Rscript -e 'install.packages(commandArgs(TRUE), repos = "https://cloud.r-project.org", Ncpus = 2)' $missing
fi
