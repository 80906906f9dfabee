#!/bin/bash
# End to end as a desktop user with a screen reader and a notification
# server would meet the program, in the X server that xvfb-run gives (800x600)
# and a session bus of this run's own (dbus-run-session): a window manager,
# a tray host, dunst as the notification server and the AT-SPI bus.
# Checks the names and roles a screen reader gets (main window and alert,
# the alert's OK pressed through AT-SPI), the quiet period moved by keys,
# the alert as a desktop notification received by the server and its action
# restoring the window, "Start at login" writing and removing the autostart
# entry, the window's context menu with the tray menu's items, the log's
# debug lines turned off and its readable colours measured on the screen,
# and at QT_SCALE_FACTOR=2 the window wholly on the screen with "..."
# reachable.
#
#   desktop-e2e.sh SENTREL ATSPI_PROBE E2E_GRAB
set -u

SENTREL=$1
PROBE=$2
GRAB=$3

WORK=$(mktemp -d)
PIDS=()
APP_PID=""

log() { echo "desktop-e2e: $*" >&2; }
fail() {
    log "FAILED: $*"
    [ -f "$WORK/sentrel.err" ] && { log "sentrel's output:"; tail -n 40 "$WORK/sentrel.err" >&2; }
    exit 1
}

cleanup() {
    [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source=tests/e2e/e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh"

# The tray icon: a small window of the program's name inside the tray host.
ICON=""
find_icon() {
    ICON=$(xwininfo -root -tree | awk '/"Sentrel": \("sentrel"/ {
        for (i = 1; i <= NF; i++)
            if ($i ~ /^[0-9]+x[0-9]+[-+]/) { split($i, g, "x"); if (g[1] + 0 < 64) print $1 }
    }' | head -n 1)
    [ -n "$ICON" ]
}
# Opens the icon's menu and walks it with the keys given: the menu holds
# Restore, Options (a sub-menu: the three ways to alert, Start at login) and
# Quit.
tray_menu_keys() {
    # The icon shows once the window has gone to the tray.
    if ! find_icon; then
        minimise_main
        wait_for 10 find_icon || fail "no icon in the tray"
    fi
    eval "$(xdotool getwindowgeometry --shell "$ICON")"
    xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
    wait_for 10 menu_open || fail "right-clicking the icon gave no menu"
    local key
    for key in "$@"; do
        xdotool key "$key"
        sleep 0.2  # xdotool gives the menu no way to say it took a key
    done
}
no_menu_open() { ! menu_open; }
active_is() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
minimise_main() {
    xdotool windowminimize --sync "$MAIN" 2>/dev/null || xdotool windowminimize "$MAIN"
    wait_for 10 no_visible_window '^Sentrel$' || fail "minimising did not hide the window"
}
menu_open() { xdotool search --onlyvisible --class sentrel 2>/dev/null | while read -r w; do
    eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" || continue
    [ "$WIDTH" -lt 300 ] && [ "$HEIGHT" -ge 30 ] && [ "$HEIGHT" -lt 200 ] && echo "$w"
done | grep -q .; }

# The AT-SPI tree: depth, role, name, description, states, extents, value,
# child count; tab-separated.
dump() { "$PROBE" dump >"$WORK/tree.txt" 2>"$WORK/probe.err"; }
# ROLE NAME: the object's line.
object_line() { awk -F'\t' -v r="$1" -v n="$2" '$2 == r && $3 == n { print; exit }' "$WORK/tree.txt"; }
has_object() { [ -n "$(object_line "$1" "$2")" ]; }
field() { object_line "$1" "$2" | cut -f"$3"; }
dump_has() { dump && has_object "$1" "$2"; }

for tool in xdotool xprop xwininfo trayer openbox dunst dunstctl dbus-monitor; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
# Debian's Python, which python3-pyatspi serves (another python3 may come
# first on the PATH).
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || fail "python3-pyatspi is missing (scripts/install-deps.sh installs it)"
[ -n "${DISPLAY:-}" ] || fail "no DISPLAY: run under xvfb-run"
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "no session bus: run under dbus-run-session"

export HOME="$WORK/home"
export XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$WORK/run"
export XDG_CONFIG_HOME="$HOME/.config"
export SENTREL_REGISTRY_DIR="$WORK/registry"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$SENTREL_REGISTRY_DIR" "$WORK/watched" "$XDG_CONFIG_HOME/dunst"
chmod 700 "$XDG_RUNTIME_DIR"
# Qt offers its tree to AT-SPI only when a tool asks, or always with this.
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
export QT_QPA_PLATFORM=xcb
export NO_AT_BRIDGE=0

# --- the desktop -------------------------------------------------------------
openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
PIDS+=($!)
wait_for 10 wm_running || { started openbox $! "$WORK/openbox.log"; fail "openbox did not start"; }
trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 \
    --transparent false --tint 0x303030 >"$WORK/trayer.log" 2>&1 &
PIDS+=($!)
wait_for 10 xdotool search --class trayer || { started trayer $! "$WORK/trayer.log"; fail "trayer did not start"; }

# dunst, its notifications where a click is easy; a left click runs the
# default action.
cat >"$XDG_CONFIG_HOME/dunst/dunstrc" <<'EOC'
[global]
    origin = top-right
    offset = 10x40
    width = 300
    mouse_left_click = do_action, close_current
    show_indicators = no
[urgency_normal]
    timeout = 0
EOC
dunst -config "$XDG_CONFIG_HOME/dunst/dunstrc" >"$WORK/dunst.log" 2>&1 &
DUNST=$!
PIDS+=("$DUNST")
# Asked without activation: a call to the name before our dunst owns it
# would start another, with the default configuration, through the bus's
# service file.
bus_call() {
    dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "$@" 2>/dev/null
}
dunst_owns_name() {
    bus_call org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications | grep -q true
}
wait_for 10 dunst_owns_name || { started dunst "$DUNST" "$WORK/dunst.log"; fail "dunst did not take the notification service"; }
OWNER=$(bus_call org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.Notifications | awk '{print $2}')
[ "$OWNER" = "$DUNST" ] || fail "the notification service is process $OWNER, not our dunst ($DUNST)"
dbus-monitor "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
    "type='signal',interface='org.freedesktop.Notifications'" >"$WORK/notify.log" 2>&1 &
PIDS+=($!)

# --- the settings: alert by window and notification both --------------------
WATCHED="$WORK/watched"
cat >"$SENTREL_REGISTRY_DIR/HKEY_LOCAL_MACHINE.reg" <<EOH
REGEDIT4

[HKEY_LOCAL_MACHINE\\Software\\Brantiq\\Sentrel]
"Dir2Spy"="$WATCHED"
"WatchSubDirs"=dword:00000000
"ckNewFile"=dword:00000001
"ckFileDeleted"=dword:00000000
"ckFileChanged"=dword:00000000
"Text1"="E2E: new files arrived"
"Text2"="E2E: files deleted"
"Text3"="E2E: files changed"
"AlertWay"=dword:00000002
EOH

start_sentrel() {
    QT_LOGGING_RULES="sentrel.app.debug=true;sentrel.notify.debug=true" "$@" "$SENTREL" >"$WORK/sentrel.err" 2>&1 &
    APP_PID=$!
    wait_for 20 has_visible_window '^Sentrel$' || fail "the main window did not appear"
    MAIN=$(visible_window '^Sentrel$')
}
stop_sentrel() {
    kill "$APP_PID" 2>/dev/null
    wait "$APP_PID" 2>/dev/null
    APP_PID=""
}

start_sentrel env
wait_for 10 log_has "log: ..........debug : Path changed ! Reload internal list" || fail "the stored directory was not applied"

# --- what a screen reader sees -------------------------------------------------
wait_for 20 dump_has "spin button" "Notify only after, in seconds" ||
    fail "no spin button for the quiet period on the AT-SPI bus: $(cat "$WORK/probe.err"; head -n 40 "$WORK/tree.txt")"
for expected in \
    "frame|Sentrel" \
    "push button|Choose the directory to watch" \
    "text|Directory to watch" \
    "text|Message for new files" \
    "text|Message for deleted files" \
    "text|Message for changed files" \
    "check box|Watch for sub-dirs too" \
    "check box|New file(s) detected" \
    "list|Log"; do
    has_object "${expected%%|*}" "${expected#*|}" ||
        fail "no ${expected%%|*} named '${expected#*|}': $(cut -f2,3 "$WORK/tree.txt" | head -n 60)"
done
# No control is left an unnamed filler.
UNNAMED=$(awk -F'\t' '$2 == "filler" && $3 == ""' "$WORK/tree.txt" | head -n 3)
[ -z "$UNNAMED" ] || fail "unnamed fillers: $UNNAMED"
field "spin button" "Notify only after, in seconds" 5 | grep -qw focusable || fail "the up-down cannot take the focus"
[ "$(field "spin button" "Notify only after, in seconds" 7)" = "20.0" ] ||
    fail "the up-down's value is $(field "spin button" "Notify only after, in seconds" 7), not 20"
# The log's lines are its items.
[ "$(field list Log 8)" -ge 1 ] || fail "the log has no items"
LOGLINE=$(awk -F'\t' '$2 == "list item" && $3 ~ /Path changed/ { print $3; exit }' "$WORK/tree.txt")
[ -n "$LOGLINE" ] || fail "no log line among the list's items"

# --- the up-down by keyboard ---------------------------------------------------------
# The "..." has the focus at start; Tab goes to the sub-dirs box, then to the
# up-down.
xdotool windowactivate --sync "$MAIN" 2>/dev/null || xdotool windowfocus --sync "$MAIN"
focused_is() { dump && field "$1" "$2" 5 | grep -qw focused; }
wait_for 10 focused_is "push button" "Choose the directory to watch" || fail "the '...' does not have the focus at start"
xdotool key Tab Tab
wait_for 10 focused_is "spin button" "Notify only after, in seconds" || fail "Tab does not reach the up-down"
xdotool key Up
wait_for 5 log_has "quiet period: 21 s" || fail "Up did not step the quiet period"
xdotool key Prior
wait_for 5 log_has "quiet period: 31 s" || fail "Page Up did not step the quiet period by 10"
xdotool key End
wait_for 5 log_has "quiet period: 120 s" || fail "End did not go to 120 s"
xdotool key Home
wait_for 5 log_has "quiet period: 1 s" || fail "Home did not go to 1 s"
# The wheel over it (client position 444,57, 17 x 17).
xdotool mousemove --window "$MAIN" 452 62 click 4
wait_for 5 log_has "quiet period: 2 s" || fail "the wheel did not step the quiet period"
spin_value_is() { dump && [ "$(field "spin button" "Notify only after, in seconds" 7)" = "$1" ]; }
wait_for 5 spin_value_is 2.0 || fail "AT-SPI reads the up-down's value as $(field "spin button" "Notify only after, in seconds" 7)"

# --- a new file: the alert and the notification -----------------------------------
echo hello >"$WATCHED/hello.txt"
wait_for 30 has_visible_window '^AlertBox$' || fail "no alert within 30 s of the new file"
wait_for 10 dump_has alert "Sentrel alert" || fail "the alert is not an alert named 'Sentrel alert' on the AT-SPI bus"
field alert "Sentrel alert" 4 | grep -qF "E2E: new files arrived" || fail "the alert's description is not its text"
has_object label "E2E: new files arrived" || fail "the alert's text is not readable"
has_object "push button" OK || fail "the alert's OK is not a push button named OK"
# A screen reader's user presses OK.
"$PROBE" press "push button" OK Press || fail "OK cannot be pressed through AT-SPI"
wait_for 5 no_visible_window '^AlertBox$' || fail "pressing OK through AT-SPI did not close the alert"

# The call on the bus, with the kind's text, the file and the action; the
# server's answer (the program logs the number it was given); the server
# shows it.
sent() { grep -qF "string \"$1\"" "$WORK/notify.log"; }
wait_for 10 sent "E2E: new files arrived" || fail "no Notify call with the kind's text: $(cat "$WORK/notify.log")"
sent "$WATCHED/hello.txt" || fail "the notification does not name the file: $(cat "$WORK/notify.log")"
sent "Restore" || fail "the notification offers no Restore action"
wait_for 10 log_has 'shown: "E2E: new files arrived"' || fail "the notification server did not answer"
displayed() { [ "$(dunstctl count displayed)" -ge 1 ]; }
wait_for 10 displayed || fail "dunst displays no notification"

# --- the tray menu: notification alone, then Start at login ------------------------
# With the window in the tray: down to Options, Right into it (the first way
# is current), Down to the desktop notification, Enter.
minimise_main
tray_menu_keys Down Down Right Down Return
wait_for 5 no_menu_open || fail "the icon's menu stays open after the choice"
# Now a new file alerts through dunst only; its click brings the window back
# from the tray.
dunstctl close-all
echo again >"$WATCHED/again.txt"
wait_for 30 sent "$WATCHED/again.txt" || fail "no notification for the second file"
wait_for 10 displayed || fail "dunst displays no notification for the second file"
has_visible_window '^AlertBox$' && fail "the alert window opened though the notification alone was chosen"
DUNST_WIN=""
find_dunst() { DUNST_WIN=$(xdotool search --onlyvisible --class Dunst 2>/dev/null | head -n 1); [ -n "$DUNST_WIN" ]; }
wait_for 10 find_dunst || fail "dunst shows no notification window"
eval "$(xdotool getwindowgeometry --shell "$DUNST_WIN")"
log "dunst window $DUNST_WIN at $X,$Y ${WIDTH}x$HEIGHT"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
wait_for 10 has_visible_window '^Sentrel$' ||
    fail "the notification's action did not restore the window (dunst windows: $(for w in $(xdotool search --class Dunst); do xdotool getwindowgeometry "$w"; done | tr '\n' ' '), displayed $(dunstctl count displayed)): $(grep -A3 'member=ActionInvoked\|member=NotificationClosed' "$WORK/notify.log"; tail -n 60 "$WORK/dunst.log")"
MAIN=$(visible_window '^Sentrel$')

AUTOSTART="$XDG_CONFIG_HOME/autostart/sentrel.desktop"
[ -e "$AUTOSTART" ] && fail "an autostart entry before any was asked for"
# Options, then down past the three ways to Start at login.
tray_menu_keys Down Down Right Down Down Down Return
wait_for 5 test -f "$AUTOSTART" || fail "Start at login wrote no $AUTOSTART"
grep -qx 'Type=Application' "$AUTOSTART" || fail "the entry is no application: $(cat "$AUTOSTART")"
grep -qxF "Exec=\"$SENTREL\"" "$AUTOSTART" || fail "the entry does not run $SENTREL: $(grep Exec "$AUTOSTART")"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$AUTOSTART" || fail "the entry is not a valid desktop entry"
fi
tray_menu_keys Down Down Right Down Down Down Return
wait_for 5 test ! -e "$AUTOSTART" || fail "Start at login, unticked, left $AUTOSTART"

# --- the window's context menu, the log's choices ----------------------------------
xdotool windowactivate --sync "$MAIN" 2>/dev/null || xdotool windowfocus --sync "$MAIN"
wait_for 5 active_is "$MAIN" || fail "the window did not get the keyboard"
# A right click on its panel: the tray menu's items, then the log's two
# choices (their list is checked by the unit tests).
xdotool mousemove --window "$MAIN" 20 20 click 3
wait_for 10 menu_open || fail "right-clicking the window gave no menu"
# Down to "Show debug lines", past Restore, Options and Quit: off.
for key in Down Down Down Down Return; do
    xdotool key "$key"
    sleep 0.2  # xdotool gives the menu no way to say it took a key
done
wait_for 5 no_menu_open || fail "the window's menu stays open after the choice"
MARK=$(wc -l <"$WORK/sentrel.err")
echo quiet >"$WATCHED/quiet.txt"
wait_for 30 log_has "log: Nouveau fichier : $WATCHED/quiet.txt" || fail "no log line for a file with the debug lines off"
TRACES=$(tail -n +"$((MARK + 1))" "$WORK/sentrel.err" | grep -c 'log: \.\.\.\.\.\.\.\.\.\.debug')
[ "$TRACES" -eq 0 ] || fail "$TRACES trace lines logged with the debug lines off"

# Every row of the log in view, selected (the newest) or not: the contrast
# of its text on its background, from a shot of the screen.
ROOT=$(xwininfo -root | awk '/Window id:/ { print $4 }')
lowest_contrast() {
    dump || return 1
    local list rects
    list=$(field list Log 6)
    rects=$(awk -F'\t' -v l="$list" 'BEGIN { split(l, b, ",") }
        $2 == "list item" { split($6, r, ",")
            if (r[2] >= b[2] + 2 && r[2] + r[4] <= b[2] + b[4] - 2 && r[3] > 4)
                printf "%d,%d,%d,%d ", b[1] + 2, r[2] + 1, b[3] - 4, r[4] - 2 }' "$WORK/tree.txt")
    [ -n "$rects" ] || return 1
    "$GRAB" "$ROOT" "$WORK/screen.png" || return 1
    # shellcheck disable=SC2086
    "$GRAB" --contrast "$WORK/screen.png" $rects | sort -n | head -n 1
}
contrast_at_least() { awk -v c="$(lowest_contrast)" -v m="$1" 'BEGIN { exit !(c != "" && c >= m) }'; }
LOOK=$(lowest_contrast)
log "the log's lowest contrast in the program's colours: ${LOOK:-none}"
awk -v c="$LOOK" 'BEGIN { exit !(c != "" && c < 7) }' || fail "the program's own colours measured ${LOOK:-nothing}, not below 7:1"
# The log's own menu: past Copy, Select all and Show debug lines to
# Readable colours.
eval "$(xdotool getwindowgeometry --shell "$MAIN")"
xdotool mousemove --window "$MAIN" 200 250 click 3
wait_for 10 menu_open || fail "right-clicking the log gave no menu"
for key in Down Down Down Down Return; do
    xdotool key "$key"
    sleep 0.2
done
wait_for 5 no_menu_open || fail "the log's menu stays open after the choice"
wait_for 10 contrast_at_least 7 || fail "the readable colours' lowest contrast is $(lowest_contrast), below 7:1"
log "the log's lowest contrast in the readable colours: $(lowest_contrast)"
stop_sentrel
HIVE="$SENTREL_REGISTRY_DIR/HKEY_LOCAL_MACHINE.reg"
grep -qF '"ShowDebugLines"=dword:00000000' "$HIVE" || fail "Show debug lines off was not kept: $(cat "$HIVE")"
grep -qF '"ReadableColours"=dword:00000001' "$HIVE" || fail "Readable colours on was not kept: $(cat "$HIVE")"

# --- twice the scale on 800x600: wholly on screen, "..." reachable --------------------
rm -f "$SENTREL_REGISTRY_DIR/HKEY_LOCAL_MACHINE.reg"
start_sentrel env QT_SCALE_FACTOR=2
framed() { xprop -id "$MAIN" _NET_FRAME_EXTENTS | grep -q '='; }
wait_for 10 framed || fail "the window manager did not frame the window"
on_screen() {
    eval "$(xdotool getwindowgeometry --shell "$MAIN")"
    read -r L R T B < <(xprop -id "$MAIN" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
    [ $((X - L)) -ge 0 ] && [ $((Y - T)) -ge 0 ] && [ $((X + WIDTH + R)) -le 800 ] && [ $((Y + HEIGHT + B)) -le 600 ]
}
wait_for 10 on_screen || fail "the window at scale 2 lies off the screen: client $X,$Y ${WIDTH}x$HEIGHT, frame $L $R $T $B"
log "at scale 2: client $X,$Y ${WIDTH}x$HEIGHT, frame $L $R $T $B"
# "..." is in view (the focused control is scrolled to) and a click on it
# opens the chooser.
wait_for 20 dump_has "push button" "Choose the directory to watch" || fail "no '...' on the AT-SPI bus at scale 2"
xdotool windowactivate --sync "$MAIN" 2>/dev/null || xdotool windowfocus --sync "$MAIN"
wait_for 10 focused_is "push button" "Choose the directory to watch" || fail "the '...' does not have the focus at scale 2"
# AT-SPI's extents are in Qt's units; the window's own give the scale.
IFS=, read -r WX WY WW WH <<<"$(field frame Sentrel 6)"
IFS=, read -r BX BY BW BH <<<"$(field "push button" "Choose the directory to watch" 6)"
eval "$(xdotool getwindowgeometry --shell "$MAIN")"
[ "${WW:-0}" -gt 0 ] && [ "${WH:-0}" -gt 0 ] || fail "AT-SPI gives the window no extents"
PX=$((X + (BX - WX + BW / 2) * WIDTH / WW))
PY=$((Y + (BY - WY + BH / 2) * HEIGHT / WH))
log "'...' at $PX,$PY"
[ "$PX" -ge 0 ] && [ "$PX" -lt 800 ] && [ "$PY" -ge 0 ] && [ "$PY" -lt 600 ] || fail "'...' is off the screen at $PX,$PY"
xdotool mousemove "$PX" "$PY" click 1
wait_for 10 has_visible_window 'Select a directory to spy' || fail "clicking '...' at $PX,$PY did not open the chooser"
xdotool key Escape
wait_for 10 no_visible_window 'Select a directory to spy' || fail "the chooser did not close"
stop_sentrel

log "passed"
