# Sourced by tools/test.sh and tools/demo.sh: installs what is missing, then
# builds and installs the package from this tree. DORVEMAT_LIB, when set,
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
