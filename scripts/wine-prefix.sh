# Sourced by wine-run, wine32, with-display and the scripts that make or stop a prefix: the Wine
# settings of the tests, the prefix made once, and its server stopped.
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

# stop_wine_servers PREFIX...: ends the server of each prefix that exists, and with it the
# prefix's processes; a server that has gone by itself already is no failure.
stop_wine_servers() {
    local prefix
    for prefix in "$@"; do
        if [[ -d $prefix ]]; then WINEPREFIX=$prefix /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; fi
    done
}
