# Sourced by tools/test.sh, tools/demo.sh, tools/site.sh, tools/sanitize.sh
# and tools/valgrind.sh.
#
# install_package installs what is missing, builds the source tarball of this
# tree with its vignette and installs that tarball, as a user installs a
# released package, so that vignette("dorvemat") is there afterwards (R CMD
# INSTALL of the tree itself installs no vignette: only R CMD build makes
# one). DORVEMAT_LIB, when set, names a private library to install into (so
# that several trees can be tested side by side); otherwise R's default
# library. On a failed build or installation it prints the log and returns
# non-zero.
#
# The package compiles twice: R CMD build installs it into a library of its
# own to knit the vignette, and the tarball is compiled again on
# installation. The vignette itself takes seconds.
install_package() {
    bash tools/install-deps.sh
    local lib_args=()
    if [ -n "${DORVEMAT_LIB:-}" ]; then
        mkdir -p "$DORVEMAT_LIB"
        lib_args=(-l "$DORVEMAT_LIB")
        export R_LIBS="$DORVEMAT_LIB${R_LIBS:+:$R_LIBS}"
    fi
    local work tarball status=0
    work=$(mktemp -d)
    if tarball=$(package_tarball "$work" --build-vignettes); then
        R CMD INSTALL --no-multiarch "${lib_args[@]}" "$tarball" >"$work/install.log" 2>&1 || {
            status=$?
            cat "$work/install.log"
        }
    else
        status=1
    fi
    rm -rf "$work"
    return "$status"
}

# Builds the source tarball of this tree into the directory $1 and prints its
# path; on failure prints the build log to stderr and returns non-zero. Without
# a second argument the vignette is not built: the CI steps that run side by
# side compile from such a copy, never in the tree itself, where their objects
# (built with different flags) would overwrite each other's, and they need no
# vignette. With --build-vignettes the tarball carries the built vignette.
package_tarball() {
    local dir=$1 root vignettes=--no-build-vignettes
    [ "${2:-}" = --build-vignettes ] && vignettes=
    root=$(pwd)
    (cd "$dir" && R CMD build $vignettes --no-manual "$root" >build.log 2>&1) || {
        cat "$dir/build.log" >&2
        return 1
    }
    ls "$dir"/dorvemat_*.tar.gz
}
