# Sourced by tools/test.sh, tools/demo.sh, tools/site.sh, tools/sanitize.sh
# and tools/valgrind.sh.
#
# install_package [--vignettes] installs the package from this tree, compiling
# it once. DORVEMAT_LIB, when set, names a private library to install into
# (so that several trees can be tested side by side); otherwise R's default
# library. The install is made from a copy of the tree (R CMD build
# --no-build-vignettes, unpacked), so that no object file lands in the tree.
#
# With --vignettes the vignettes are then knitted with the copy just
# installed, put into the copy's inst/doc as R CMD build would put them, and
# the copy is installed again: its object files are up to date, so the second
# install only copies files (seconds), and vignette() finds the vignettes.
# (R CMD build would instead install the package into a library of its own to
# knit them, compiling it a second time.) A vignette that fails to knit fails
# the install.
#
# On a failure it prints the log and returns non-zero.
install_package() {
    local vignettes=0
    [ "${1:-}" = --vignettes ] && vignettes=1
    local lib_args=()
    if [ -n "${DORVEMAT_LIB:-}" ]; then
        mkdir -p "$DORVEMAT_LIB"
        lib_args=(-l "$DORVEMAT_LIB")
        export R_LIBS="$DORVEMAT_LIB${R_LIBS:+:$R_LIBS}"
    fi
    # The package's sources compile side by side on every core, unless the
    # caller set MAKEFLAGS.
    export MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}"
    local work tarball status=0
    work=$(mktemp -d)
    if ! tarball=$(package_tarball "$work"); then
        rm -rf "$work"
        return 1
    fi
    mkdir "$work/stage"
    tar -xzf "$tarball" -C "$work/stage"
    local pkg="$work/stage/dorvemat"
    if ! R CMD INSTALL --no-multiarch "${lib_args[@]}" "$pkg" >"$work/install.log" 2>&1; then
        cat "$work/install.log"
        rm -rf "$work"
        return 1
    fi
    if [ "$vignettes" = 1 ]; then
        if ! Rscript -e '
            pkg <- commandArgs(TRUE)[1]
            built <- tools::buildVignettes(dir = pkg, tangle = TRUE, quiet = TRUE)
            doc <- file.path(pkg, "inst", "doc")
            dir.create(doc, recursive = TRUE, showWarnings = FALSE)
            sources <- list.files(file.path(pkg, "vignettes"), pattern = "[.]Rmd$", full.names = TRUE)
            outputs <- file.path(pkg, "vignettes", c(built$outputs, unlist(built$sources)))
            stopifnot(file.copy(sources, doc, overwrite = TRUE),
                      file.rename(outputs, file.path(doc, basename(outputs))))
            cat("install_package: built", length(built$outputs), "vignettes\n")' "$pkg" >"$work/vignettes.log" 2>&1; then
            cat "$work/vignettes.log"
            echo "install_package: a vignette failed to build"
            rm -rf "$work"
            return 1
        fi
        cat "$work/vignettes.log"
        R CMD INSTALL --no-multiarch "${lib_args[@]}" "$pkg" >"$work/install.log" 2>&1 || {
            status=$?
            cat "$work/install.log"
        }
    fi
    rm -rf "$work"
    return "$status"
}

# Builds the source tarball of this tree into the directory $1 and prints its
# path; on failure prints the build log to stderr and returns non-zero. The
# vignettes are not built: the CI steps that run side by side compile from
# such a copy, never in the tree itself, where their objects (built with
# different flags) would overwrite each other's.
package_tarball() {
    local dir=$1 root
    root=$(pwd)
    (cd "$dir" && R CMD build --no-build-vignettes --no-manual "$root" >build.log 2>&1) || {
        cat "$dir/build.log" >&2
        return 1
    }
    ls "$dir"/dorvemat_*.tar.gz
}
