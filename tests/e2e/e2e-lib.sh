# Helpers the end-to-end scripts share; sourced. The script defines fail()
# and WORK (where sentrel.err is) before it calls them.

# Polls COMMAND every 0.1 s for up to SECONDS seconds.
wait_for() {
    local seconds=$1
    shift
    local tries=$((seconds * 10))
    while [ "$tries" -gt 0 ]; do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
        tries=$((tries - 1))
    done
    return 1
}

# The first visible top-level window whose name matches, 100 pixels wide or
# more (the tray icon, a small window, bears the program's name too).
visible_window() {
    local w
    for w in $(xdotool search --onlyvisible --name "$1" 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" || continue
        if [ "$WIDTH" -ge 100 ]; then
            echo "$w"
            return
        fi
    done
}
has_visible_window() { [ -n "$(visible_window "$1")" ]; }
no_visible_window() { [ -z "$(visible_window "$1")" ]; }
log_has() { grep -qF -- "$1" "$WORK/sentrel.err"; }
# xprop succeeds on a missing property too, so the window id must be there.
wm_running() { xprop -root -notype _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }
# A helper that died gives its log rather than a bare time-out.
started() { # NAME PID LOG
    kill -0 "$2" 2>/dev/null && return 0
    fail "$1 ended at start: $(tail -n 5 "$3")"
}
