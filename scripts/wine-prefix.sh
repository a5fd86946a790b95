# Sourced by wine-run and wine32: the Wine settings of the tests, and the prefix made once.
export WINEDEBUG=-all
# winedbg.exe=d: a program that crashes ends at once with its exception's status, instead of
# waiting for Wine's crash debugger (which can hang, and holds the test until its time limit).
export WINEDLLOVERRIDES="mscoree=;mshtml=;winedbg.exe=d"

# make_wine_prefix LOADER WHO: makes $WINEPREFIX with LOADER's wineboot unless it is ready;
# WHO names the caller in a failure, with what else the message should say.
make_wine_prefix() {
    # The prefix is ready once wineboot has ended; its drive_c appears long before.
    local ready="$WINEPREFIX/.zelvora-prefix-ready"
    [[ ! -e $ready ]] || return 0
    # Several tests may start at once: one of them creates the prefix, the others wait for it.
    mkdir -p "$WINEPREFIX"
    (
        flock 9
        if [[ ! -e $ready ]]; then
            # The prefix's processes (wineserver, services, the desktop) outlive wineboot; none
            # of them may inherit the lock, or every later test would wait until they end.
            if "$1" wineboot --init 9>&- >/dev/null 2>&1; then
                touch "$ready"
            else
                echo "$2: wineboot could not make the prefix $WINEPREFIX" >&2
            fi
        fi
    ) 9>"$WINEPREFIX.lock"
}
