#!/usr/bin/env bash
# Installs what one command needs, and only that:
#
#   bash tools/install-deps.sh demo    # build the package and run tools/demo.R
#   bash tools/install-deps.sh tests   # the above, the test suite and the vignettes
#   bash tools/install-deps.sh site    # the above and pkgdown
#   bash tools/install-deps.sh         # all: the above, R CMD check's extras (qpdf)
#
# Debian's prebuilt r-cran-* packages come first (through tools/apt-install.sh,
# which does nothing without apt-get or root); whatever R still misses then is
# installed with install.packages() from R's configured repository
# (getOption("repos"), as install.packages() uses it with no `repos`
# argument). Of the packages here only bigstatsr and five small packages it
# needs (bigassertr, bigparallelr, rmio, flock, RhpcBLASctl) are not in
# Debian: they come from R's repository as sources (bigstatsr takes minutes
# to compile), and only the tests, the site and the check install them.
set -euo pipefail
group=${1:-all}

# The package's Imports and what the demo reads (MASS, survival), with the
# compilers R needs to build a package (r-base-dev).
demo_debian=(r-cran-rcpp r-cran-rcppeigen r-cran-cli r-cran-glmnet r-cran-generics r-cran-matrix
             r-cran-future.apply r-cran-progressr r-cran-mass r-cran-survival)
demo_r=(Rcpp RcppEigen cli glmnet generics Matrix future.apply progressr MASS survival)

# Suggests: the test suite, the vignettes (knitr, rmarkdown and pandoc) and
# the file-backed designs (bigmemory, bigstatsr; bigstatsr's compiled
# dependencies from Debian).
tests_debian=(r-cran-testthat r-cran-callr r-cran-future r-cran-ggplot2 r-cran-broom r-cran-withr r-cran-sandwich
              r-cran-knitr r-cran-rmarkdown pandoc r-cran-bigmemory
              r-cran-rcpparmadillo r-cran-bh r-cran-foreach r-cran-doparallel r-cran-cowplot
              r-cran-rspectra r-cran-ps r-cran-parallelly r-cran-tibble r-cran-bit r-cran-ff)
tests_r=(testthat callr future ggplot2 broom withr knitr rmarkdown bigmemory bigstatsr sandwich)

site_debian=(r-cran-pkgdown)
site_r=(pkgdown)

# R CMD check --as-cran warns on a package with vignettes without qpdf;
# roxygen2 writes man/ from the comments above the R functions.
all_debian=(qpdf r-cran-roxygen2)
all_r=(roxygen2)

case "$group" in
demo) debian=("${demo_debian[@]}"); r_pkgs=("${demo_r[@]}"); tools=() ;;
tests) debian=("${demo_debian[@]}" "${tests_debian[@]}"); r_pkgs=("${demo_r[@]}" "${tests_r[@]}"); tools=(pandoc) ;;
site) debian=("${demo_debian[@]}" "${tests_debian[@]}" "${site_debian[@]}")
      r_pkgs=("${demo_r[@]}" "${tests_r[@]}" "${site_r[@]}"); tools=(pandoc) ;;
all) debian=("${demo_debian[@]}" "${tests_debian[@]}" "${site_debian[@]}" "${all_debian[@]}")
     r_pkgs=("${demo_r[@]}" "${tests_r[@]}" "${site_r[@]}" "${all_r[@]}"); tools=(pandoc qpdf) ;;
*) echo "install-deps: unknown group '$group' (demo, tests, site or all)" >&2; exit 2 ;;
esac

missing_r() {
    Rscript -e 'p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])' "$@"
}
tools_ok() {
    local t
    command -v g++ >/dev/null 2>&1 && command -v make >/dev/null 2>&1 || return 1
    for t in "${tools[@]}"; do command -v "$t" >/dev/null 2>&1 || return 1; done
}

missing=$(missing_r "${r_pkgs[@]}")
[ -z "$missing" ] && tools_ok && exit 0

tools_ok || debian+=(r-base-dev)
bash "$(dirname "$0")/apt-install.sh" "${debian[@]}"

missing=$(missing_r "${r_pkgs[@]}")
if [ -n "$missing" ]; then
    # From R's configured repository; packages that compile use every core.
    cores=$(nproc 2>/dev/null || echo 2)
    MAKEFLAGS="${MAKEFLAGS:--j$cores}" Rscript -e '
        repos <- getOption("repos")
        if (is.null(repos) || any(repos == "@CRAN@"))
            stop("R has no repository configured (getOption(\"repos\")); set one, e.g. in Rprofile.site, ",
                 "or install these packages: ", paste(commandArgs(TRUE)[-1], collapse = " "), call. = FALSE)
        install.packages(commandArgs(TRUE)[-1], Ncpus = as.integer(commandArgs(TRUE)[1]))' "$cores" $missing
fi
