# Sourced by tools/test.sh, tools/demo.sh, tools/sanitize.sh and
# tools/valgrind.sh. install_package installs what is missing, then builds
# and installs the package from this tree. DORVEMAT_LIB, when set,
# names a private library to install into (so that several trees can be
# tested side by side); otherwise R's default library. On a failed build it
# prints the build log and returns non-zero.
install_package() {
    bash tools/install-deps.sh
    local lib_args=()
    if [ -n "${DORVEMAT_LIB:-}" ]; then
        mkdir -p "$DORVEMAT_LIB"
        lib_args=(-l "$DORVEMAT_LIB")
        export R_LIBS="$DORVEMAT_LIB${R_LIBS:+:$R_LIBS}"
    fi
    local log
    log=$(mktemp)
    if ! R CMD INSTALL --preclean --no-multiarch "${lib_args[@]}" . >"$log" 2>&1; then
        cat "$log"
        return 1
    fi
}

# Builds the source tarball of this tree into the directory $1 and prints its
# path. The CI steps that run side by side compile from such a copy, never in
# the tree itself, where their objects (built with different flags) would
# overwrite each other's.
package_tarball() {
    local dir=$1 root
    root=$(pwd)
    (cd "$dir" && R CMD build --no-build-vignettes --no-manual "$root" >build.log 2>&1) || {
        cat "$dir/build.log" >&2
        return 1
    }
    ls "$dir"/dorvemat_*.tar.gz
}
