#!/bin/bash
# End to end, in the X server that xvfb-run gives: starts a window manager, a
# tray host and a PulseAudio null sink, starts sentrel on a prepared hive
# that names a temporary directory, creates a file there and checks the log
# line, the window kept on top (before and after trips through the tray), its
# opacity and icons, the alert (on top, with its text, closed by Enter), the
# sound on the sink's monitor, the tray round trips (double-click, the icon's
# Restore) and the eight values written when the icon's Quit ends it; then a
# desktop life: the command line, Restore with Enter, keys held when an alert
# comes, the tray during an alert, the directory's messages, a second start,
# SIGTERM, SIGINT and SIGHUP, and an unreadable settings file.
# Screenshots go to the build directory.
#
#   sentrel-e2e.sh SENTREL E2E_GRAB BUILD_DIR
set -u

SENTREL=$1
GRAB=$2
OUT=$3

WORK=$(mktemp -d)
PIDS=()
APP_PID=""

log() { echo "e2e: $*" >&2; }
fail() {
    log "FAILED: $*"
    [ -f "$WORK/sentrel.err" ] && { log "sentrel's output:"; tail -n 40 "$WORK/sentrel.err" >&2; }
    exit 1
}

cleanup() {
    [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    if [ -f "$XDG_RUNTIME_DIR/pulse/pid" ]; then
        kill "$(cat "$XDG_RUNTIME_DIR/pulse/pid")" 2>/dev/null
    fi
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source=tests/e2e/e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh"

kept_on_top() { xprop -id "$1" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE; }
# Whether WINDOW lies above OTHER in the window manager's stacking order
# (bottom to top).
stacked_above() { # WINDOW OTHER
    xprop -root _NET_CLIENT_LIST_STACKING | tr ',#' '  ' | awk -v w="$(printf '0x%x' "$1")" -v o="$(printf '0x%x' "$2")" '
        { for (i = 1; i <= NF; i++) { if ($i == w) wi = i; if ($i == o) oi = i } }
        END { exit !(wi && oi && wi > oi) }'
}
active_is() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
# An ordinary window, raised and focused after WINDOW: one kept on top stays
# above it. The window manager raises a window before it focuses it, so once
# the plain one is active the stacking order is settled.
check_stays_on_top() { # WINDOW WHEN
    local plain
    xmessage -name e2eplain -title e2eplain "an ordinary window" >/dev/null 2>&1 &
    local pid=$!
    PIDS+=("$pid")
    wait_for 10 has_visible_window '^e2eplain$' || fail "the ordinary window did not appear"
    plain=$(visible_window '^e2eplain$')
    xdotool windowactivate --sync "$plain" 2>/dev/null
    wait_for 5 active_is "$plain" || fail "the ordinary window did not become active"
    stacked_above "$1" "$plain" || { kill "$pid"; fail "an ordinary window raised $2 covers the main window"; }
    kept_on_top "$1" || { kill "$pid"; fail "the main window is not kept on top $2"; }
    kill "$pid"
    wait "$pid" 2>/dev/null
    wait_for 5 no_visible_window '^e2eplain$' || fail "the ordinary window did not go"
}

for tool in xdotool xprop trayer openbox pulseaudio pactl parecord sox; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
[ -n "${DISPLAY:-}" ] || fail "no DISPLAY: run under xvfb-run"

# Everything private to this run: home, runtime dir (PulseAudio's socket),
# registry.
export HOME="$WORK/home"
export XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$WORK/run"
export XDG_CONFIG_HOME="$HOME/.config"
export SENTREL_REGISTRY_DIR="$WORK/registry"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$SENTREL_REGISTRY_DIR" "$WORK/watched"
chmod 700 "$XDG_RUNTIME_DIR"

# --- the desktop -------------------------------------------------------------
openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
PIDS+=($!)
wait_for 10 wm_running || { started openbox $! "$WORK/openbox.log"; fail "openbox did not start"; }

trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 \
    --transparent false --tint 0x303030 >"$WORK/trayer.log" 2>&1 &
PIDS+=($!)
wait_for 10 xdotool search --class trayer || { started trayer $! "$WORK/trayer.log"; fail "trayer did not start"; }

# PulseAudio as a plain user daemon, even when run as root; a null sink whose
# monitor is recorded.
pulseaudio -D -n --exit-idle-time=-1 --disallow-exit --system=false --log-target=file:"$WORK/pulse.log" \
    --load="module-native-protocol-unix" --load="module-null-sink sink_name=e2e" 2>>"$WORK/pulse.log" ||
    fail "pulseaudio did not start: $(tail -n 3 "$WORK/pulse.log")"
wait_for 10 pactl info || fail "pulseaudio does not answer"
pactl set-default-sink e2e || fail "no null sink"

# --- the settings ------------------------------------------------------------
WATCHED="$WORK/watched"
cat >"$SENTREL_REGISTRY_DIR/HKEY_LOCAL_MACHINE.reg" <<EOF
REGEDIT4

[HKEY_LOCAL_MACHINE\\Software\\Brantiq\\Sentrel]
"Dir2Spy"="$WATCHED"
"WatchSubDirs"=dword:00000000
"ckNewFile"=dword:00000001
"ckFileDeleted"=dword:00000000
"ckFileChanged"=dword:00000001
"Text1"="E2E: new files arrived"
"Text2"="E2E: files deleted"
"Text3"="E2E: files changed"
EOF

# --- start -------------------------------------------------------------------
QT_QPA_PLATFORM=xcb QT_LOGGING_RULES="sentrel.app.debug=true" "$SENTREL" >"$WORK/sentrel.err" 2>&1 &
APP_PID=$!
wait_for 20 has_visible_window '^Sentrel$' || fail "the main window did not appear"
MAIN=$(visible_window '^Sentrel$')
wait_for 10 log_has "log: ..........debug : Path changed ! Reload internal list" || fail "the stored directory was not applied"
wait_for 5 kept_on_top "$MAIN" || fail "the main window is not kept on top"
check_stays_on_top "$MAIN" "after the start"
# 230 of 255: the compositor reads the top byte of the 32-bit opacity.
OPACITY=$(xprop -id "$MAIN" -notype _NET_WM_WINDOW_OPACITY | awk '{print $3}')
[ -n "$OPACITY" ] && [ $((OPACITY >> 24)) -eq 230 ] || fail "the window's opacity is ${OPACITY:-unset}, not 230/255"
# The frame's small icon and the taskbar's large one.
ICONS=$(xprop -id "$MAIN" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | sort -u | tr '\n' ' ')
[ "$ICONS" = "Icon (16 x 16) Icon (32 x 32) " ] || fail "the window offers the icons: ${ICONS:-none}"

# The quiet period down from 20 to 2 seconds with 18 clicks on the lower
# arrow of the up-down control (client position 444,57, 17 x 17). Each step
# is logged, and a late button release can only add steps (down to 1 s), so
# the line for 2 s tells that every click has been served.
eval "$(xdotool getwindowgeometry --shell "$MAIN")"
for _ in $(seq 18); do
    xdotool mousemove --window "$MAIN" 452 70 click 1
done
wait_for 10 log_has "quiet period: 2 s" || fail "the clicks did not bring the quiet period down to 2 s"
"$GRAB" "$MAIN" "$OUT/e2e-main.png" || fail "no screenshot of the main window"

# --- a new file: log line, sound, alert ----------------------------------------
# Raw samples, so that the recording can be measured while it grows.
parecord --device=e2e.monitor --raw --format=s16le --rate=44100 --channels=1 "$WORK/sound.raw" \
    2>>"$WORK/pulse.log" &
RECORDER=$!
PIDS+=("$RECORDER")
recording() { pactl list short source-outputs | grep -q .; }
wait_for 10 recording || fail "parecord did not start recording"
sound_rms() {
    sox -t raw -r 44100 -e signed -b 16 -c 1 "$WORK/sound.raw" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}'
}
heard() { awk -v r="$(sound_rms)" 'BEGIN { exit !(r > 0.005) }'; }
# One burst of 500 new files: a log line for each, all in the log before
# OK is pressed; one alert.
echo hello >"$WATCHED/hello.txt"
for i in $(seq 10 508); do echo many >"$WATCHED/many$i.txt"; done

wait_for 30 has_visible_window '^AlertBox$' || fail "no alert within 30 s of the new file"
ALERT=$(visible_window '^AlertBox$')
log_has "log: Nouveau fichier : $WATCHED/hello.txt" || fail "the log has no line for the new file"
new_file_lines() { grep -c "log: Nouveau fichier : $WATCHED/" "$WORK/sentrel.err"; }
LINES=$(new_file_lines)
[ "$LINES" -eq 500 ] || fail "500 new files gave $LINES log lines before OK was pressed"
log_has "alert: E2E: new files arrived" || fail "the alert does not show text1"
wait_for 5 kept_on_top "$ALERT" || fail "the alert is not kept on top"
"$GRAB" "$ALERT" "$OUT/e2e-alert.png" || fail "no screenshot of the alert"
# The chime (0.77 s) starts as the alert opens; its sample is loaded first.
HEARD=no
wait_for 10 heard && HEARD=yes
RMS=$(sound_rms)
kill "$RECORDER" 2>/dev/null
wait "$RECORDER" 2>/dev/null
log "recorded sound RMS amplitude: ${RMS:-none}"
[ "$HEARD" = yes ] || fail "the alert sound was not heard (RMS ${RMS:-none})"

# Escape does nothing; Enter on its focused OK closes it. Keys are served in
# order, so an Escape that closed it would have ended it before Enter came,
# without OK's answer (1).
xdotool windowactivate --sync "$ALERT" 2>/dev/null || xdotool windowfocus --sync "$ALERT"
xdotool key Escape
xdotool key Return
wait_for 5 no_visible_window '^AlertBox$' || fail "Enter did not close the alert"
wait_for 5 log_has "alert answered:" || fail "the alert did not say how it ended"
log_has "alert answered: 1" || fail "Escape closed the alert"
LINES=$(new_file_lines)
[ "$LINES" -eq 500 ] || fail "500 new files gave $LINES log lines"
ALERTS=$(grep -c "alert: " "$WORK/sentrel.err")
[ "$ALERTS" -eq 1 ] || fail "500 new files gave $ALERTS alerts"

# --- the notification area -----------------------------------------------------
xdotool windowminimize --sync "$MAIN" 2>/dev/null || xdotool windowminimize "$MAIN"
wait_for 10 no_visible_window '^Sentrel$' || fail "minimising did not hide the window"
# The icon: a small window of the program's name, nested inside the tray
# host's panel (deeper than xdotool searches).
ICON=""
find_icon() {
    ICON=$(xwininfo -root -tree | awk '/"Sentrel": \("sentrel"/ {
        for (i = 1; i <= NF; i++)
            if ($i ~ /^[0-9]+x[0-9]+[-+]/) { split($i, g, "x"); if (g[1] + 0 < 64) print $1 }
    }' | head -n 1)
    [ -n "$ICON" ]
}
wait_for 10 find_icon || fail "no icon in the tray"

# An alert while the window sits in the tray; answering it must not end the
# program.
echo again >"$WATCHED/again.txt"
wait_for 30 has_visible_window '^AlertBox$' || fail "no alert while minimised"
ALERT=$(visible_window '^AlertBox$')
xdotool windowactivate --sync "$ALERT" 2>/dev/null || xdotool windowfocus --sync "$ALERT"
xdotool key space
wait_for 5 no_visible_window '^AlertBox$' || fail "Space did not close the alert"
# The double-click below is served after the alert's end, so a program that
# ended with it does not bring its window back.
still_running() { kill -0 "$APP_PID" 2>/dev/null || fail "the program ended with the alert shown from the tray"; }
find_icon || { still_running; fail "the icon left the tray"; }

eval "$(xdotool getwindowgeometry --shell "$ICON")"
log "tray icon $ICON at $X,$Y ${WIDTH}x$HEIGHT"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click --repeat 2 --delay 80 1
wait_for 10 has_visible_window '^Sentrel$' || { still_running; fail "double-clicking the icon did not bring the window back"; }
find_icon || fail "the icon left the tray after the restore"
MAIN=$(visible_window '^Sentrel$')
check_stays_on_top "$MAIN" "after a trip through the tray"

# --- the icon's menu: Restore, then Quit from the tray ---------------------------
# Its menu: a window of the program, smaller than the main one and larger
# than the icon; its two items share its height, Restore above Quit.
# The first visible window of the program at least MIN_W x MIN_H and below
# MAX_W x MAX_H.
program_window() { # MIN_W MAX_W MIN_H MAX_H
    local w
    for w in $(xdotool search --onlyvisible --class sentrel 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" || continue
        if [ "$WIDTH" -ge "$1" ] && [ "$WIDTH" -lt "$2" ] && [ "$HEIGHT" -ge "$3" ] && [ "$HEIGHT" -lt "$4" ]; then
            echo "$w"
            return
        fi
    done
}
MENU=""
find_menu() {
    MENU=$(program_window 40 300 30 100)
    [ -n "$MENU" ]
}
no_menu() { ! find_menu; }
choose_from_menu() { # 1 Restore, 2 Quit
    wait_for 5 no_menu || fail "the icon's menu stays open"
    eval "$(xdotool getwindowgeometry --shell "$ICON")"
    xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
    wait_for 10 find_menu || fail "right-clicking the icon gave no menu"
    eval "$(xdotool getwindowgeometry --shell "$MENU")"
    xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT * (2 * $1 - 1) / 4)) click 1
}
minimise_to_tray() {
    xdotool windowminimize --sync "$MAIN" 2>/dev/null || xdotool windowminimize "$MAIN"
    wait_for 10 no_visible_window '^Sentrel$' || fail "minimising did not hide the window"
    wait_for 10 find_icon || fail "no icon in the tray"
}

minimise_to_tray
choose_from_menu 1
wait_for 10 has_visible_window '^Sentrel$' || fail "the icon's Restore did not bring the window back"
MAIN=$(visible_window '^Sentrel$')
check_stays_on_top "$MAIN" "after the icon's Restore"

# Quit closes the window as its own close does: the eight values are saved.
minimise_to_tray
rm -f "$SENTREL_REGISTRY_DIR/HKEY_LOCAL_MACHINE.reg"
choose_from_menu 2
wait_for 10 sh -c "! kill -0 $APP_PID" || fail "the icon's Quit did not end the program"
wait "$APP_PID"
APP_PID=""
HIVE="$SENTREL_REGISTRY_DIR/HKEY_LOCAL_MACHINE.reg"
[ -f "$HIVE" ] || fail "nothing was written on close"
VALUES=$(grep -o '^"[A-Za-z0-9]*"' "$HIVE" | tr -d '"' | tr '\n' ' ')
[ "$VALUES" = "Dir2Spy WatchSubDirs ckNewFile ckFileDeleted ckFileChanged Text1 Text2 Text3 " ] ||
    fail "written values: $VALUES"
grep -qF "\"Dir2Spy\"=\"$WATCHED\"" "$HIVE" || fail "Dir2Spy not written back"
grep -qF '"Text1"="E2E: new files arrived"' "$HIVE" || fail "Text1 not written back"

# === a life on the desktop ======================================================
# Usage and errors before any display is looked for; then, with the settings
# just saved: Restore chosen with Enter, keys held when an alert comes, the
# tray during an alert, the messages about the watched directory while the
# window is in the tray, a second start, SIGTERM, SIGINT and SIGHUP, an
# unreadable settings file.

# --- the command line -------------------------------------------------------------
HELP=$(env -u DISPLAY "$SENTREL" --help 2>&1) || fail "--help did not end with 0"
printf '%s\n' "$HELP" | grep -q '^Usage: sentrel' || fail "--help printed: $HELP"
env -u DISPLAY "$SENTREL" --bogus >"$WORK/bogus.out" 2>"$WORK/bogus.err"
STATUS=$?
[ "$STATUS" -eq 1 ] || fail "--bogus ended with $STATUS, not 1"
[ ! -s "$WORK/bogus.out" ] && grep -qF "unknown option '--bogus'" "$WORK/bogus.err" ||
    fail "--bogus said: $(cat "$WORK/bogus.out" "$WORK/bogus.err")"

# A command started with & in a script has SIGINT ignored; a user's Ctrl+C
# or kill -INT meets a program that has it at its default.
start_app() {
    QT_QPA_PLATFORM=xcb QT_LOGGING_RULES="sentrel.app.debug=true" env --default-signal=INT "$SENTREL" \
        >"$WORK/sentrel.err" 2>&1 &
    APP_PID=$!
    wait_for 20 has_visible_window '^Sentrel$' || fail "the main window did not appear"
    MAIN=$(visible_window '^Sentrel$')
}
running() { kill -0 "$APP_PID" 2>/dev/null; }
ended() { ! running; }
# After a trip through the tray the window is a new X window.
restored() { # WHAT
    wait_for 10 has_visible_window '^Sentrel$' || { running || fail "the program ended"; fail "$1 did not bring the window back"; }
    MAIN=$(visible_window '^Sentrel$')
}
new_alert() { # WHAT
    wait_for 30 has_visible_window '^AlertBox$' || fail "no alert $1"
    ALERT=$(visible_window '^AlertBox$')
}
answer_alert() {
    xdotool windowactivate --sync "$ALERT" 2>/dev/null || xdotool windowfocus --sync "$ALERT"
    wait_for 5 active_is "$ALERT" || fail "the alert did not take the keyboard when activated"
    xdotool key Return
    wait_for 5 no_visible_window '^AlertBox$' || fail "Enter did not close the alert"
}
double_click_icon() {
    eval "$(xdotool getwindowgeometry --shell "$ICON")"
    xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click --repeat 2 --delay 80 1
}

start_app
wait_for 10 log_has "log: ..........debug : Path changed ! Reload internal list" || fail "the stored directory was not applied"
for _ in $(seq 18); do
    xdotool mousemove --window "$MAIN" 452 70 click 1
done
wait_for 10 log_has "quiet period: 2 s" || fail "the clicks did not bring the quiet period down to 2 s"

# --- Restore chosen with Enter ---------------------------------------------------
# "..." has the focus since the start; the release of the Enter that chose
# Restore reaches the restored window, which must not take it as a click on
# "..." (the chooser would open).
minimise_to_tray
eval "$(xdotool getwindowgeometry --shell "$ICON")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
wait_for 10 find_menu || fail "right-clicking the icon gave no menu"
xdotool key Down
xdotool keydown Return
restored "Restore chosen with Enter"
wait_for 5 active_is "$MAIN" || { xdotool keyup Return; fail "the restored window did not get the keyboard"; }
xdotool keyup Return
wait_for 5 log_has "key release without its press ignored by Sentrel" ||
    fail "the release of Enter was not seen by the restored window"
no_visible_window '^Select a directory to spy$' || fail "the release of Enter opened the chooser"
wait_for 5 no_menu || fail "the icon's menu stays open"

# --- keys held when an alert comes up ---------------------------------------------
# Typing goes on in the window (its first text field, two Tabs after "...")
# while the alert comes up: the alert leaves the keyboard there, and a key
# pressed before it came does nothing to it once it has the keyboard.
xdotool key Tab Tab
xdotool keydown Return
echo keys >"$WATCHED/keys.txt"
new_alert "for the file made while Enter was held"
active_is "$MAIN" || { xdotool keyup Return; fail "the alert took the keyboard from the window in use"; }
xdotool keyup Return
xdotool keydown Return
xdotool windowactivate --sync "$ALERT" 2>/dev/null || xdotool windowfocus --sync "$ALERT"
wait_for 5 active_is "$ALERT" || { xdotool keyup Return; fail "the alert did not take the keyboard when activated"; }
xdotool keyup Return
wait_for 5 log_has "key release without its press ignored by AlertBox" || fail "the alert did not see the release"
has_visible_window '^AlertBox$' || fail "Enter pressed before the alert came up closed it"

# --- the tray while the alert is up ------------------------------------------------
minimise_to_tray
choose_from_menu 1
restored "the icon's Restore while an alert was up"
has_visible_window '^AlertBox$' || fail "the alert went with the icon's Restore"
minimise_to_tray
double_click_icon
restored "double-clicking the icon while an alert was up"
# The window manager's switching reaches the alert.
xdotool windowactivate --sync "$MAIN" 2>/dev/null
wait_for 5 active_is "$MAIN" || fail "the restored window did not get the keyboard"
xdotool key alt+Tab
wait_for 5 active_is "$ALERT" || fail "Alt+Tab did not reach the alert"
answer_alert
wait_for 5 log_has "alert answered: 1" || fail "the alert did not end with OK"

# --- two alerts of one cycle, never hidden, never waited for ---------------------
# The window manager's stacking, bottom to top: WINDOW is the last, above
# every other window.
topmost_is() { [ "$(xprop -root _NET_CLIENT_LIST_STACKING | tr ',#' '  ' | awk '{ print $NF }')" = "$(printf '0x%x' "$1")" ]; }
click_main() { xdotool mousemove --window "$MAIN" 20 20 click 1; }
alerts() { grep -c "alert: " "$WORK/sentrel.err"; }
echo "a change" >>"$WATCHED/hello.txt"
echo two >"$WATCHED/two.txt"
new_alert "for a change and a new file"
log_has "alert: E2E: files changed" || fail "the first alert of the cycle is not the change's"
log_has "log: Nouveau fichier : $WATCHED/two.txt" || fail "the cycle's new file was not logged before its alert"
# A click on the main window, itself kept on top: the alert comes back
# above it.
click_main
wait_for 5 active_is "$MAIN" || fail "the click did not reach the main window"
wait_for 5 topmost_is "$ALERT" || fail "a click on the main window hid the alert"
# OK: the same window comes back at once with the cycle's other kind.
xdotool windowactivate --sync "$ALERT" 2>/dev/null || xdotool windowfocus --sync "$ALERT"
wait_for 5 active_is "$ALERT" || fail "the alert did not take the keyboard when activated"
xdotool key Return
wait_for 5 log_has "alert: E2E: new files arrived" || fail "the cycle's second kind did not alert after OK"
new_alert "for the new file of the same cycle"
click_main
wait_for 5 active_is "$MAIN" || fail "the click did not reach the main window"
wait_for 5 topmost_is "$ALERT" || fail "a click on the main window hid the second alert"
# The alert unanswered, a new file is logged within the quiet period (2 s)
# and raises no alert of its own.
BEFORE=$(alerts)
echo under >"$WATCHED/under.txt"
wait_for 5 log_has "log: Nouveau fichier : $WATCHED/under.txt" || fail "a file made under the alert was not logged"
has_visible_window '^AlertBox$' || fail "the alert went"
[ "$(alerts)" -eq "$BEFORE" ] || fail "the file made under the alert raised another"
answer_alert
# The chooser opens at the watched directory.
eval "$(xdotool getwindowgeometry --shell "$MAIN")"
xdotool mousemove --window "$MAIN" 500 43 click 1
wait_for 10 has_visible_window '^Select a directory to spy$' || fail "a click on '...' did not open the chooser"
log_has "chooser at: $WATCHED" || fail "the chooser did not open at $WATCHED: $(grep 'chooser at' "$WORK/sentrel.err")"
xdotool key Escape
wait_for 10 no_visible_window '^Select a directory to spy$' || fail "the chooser did not close"

# --- the messages about the watched directory, the window in the tray ------------
# No box to answer: the log and the icon's message tell, the program runs on
# and reports the directory's files once it is back.
minimise_to_tray
rm -rf "$WATCHED"
wait_for 30 log_has "told: The watched directory $WATCHED is gone." || fail "the directory's going was not told"
running || fail "the program ended when the directory went"
no_visible_window '^Sentrel$' || fail "a window came up for the directory's going"
find_icon || fail "the icon left the tray"
# The icon's message: a window of the program, wider than the menu and
# lower than the main window; a click on it brings the window, and its
# log, back.
find_message() {
    MESSAGE=$(program_window 300 600 30 200)
    [ -n "$MESSAGE" ]
}
wait_for 10 find_message || fail "the icon showed no message"
log "the icon's message: $(xdotool getwindowname "$MESSAGE" 2>/dev/null) $(xdotool getwindowgeometry "$MESSAGE" | tr "\n" " ")"
eval "$(xdotool getwindowgeometry --shell "$MESSAGE")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
restored "a click on the icon's message"
minimise_to_tray
mkdir "$WATCHED"
echo back >"$WATCHED/back.txt"
new_alert "for the file of the directory come back"
log_has "log: Nouveau fichier : $WATCHED/back.txt" || fail "the log has no line for the file come back"
answer_alert
running || fail "the program ended with the alert answered"
find_icon || fail "the icon left the tray after the alert"

# --- a second start --------------------------------------------------------------
QT_QPA_PLATFORM=xcb "$SENTREL" >"$WORK/second.err" 2>&1 &
SECOND=$!
wait_for 10 sh -c "! kill -0 $SECOND" || { kill "$SECOND"; fail "the second start did not end"; }
wait "$SECOND"
STATUS=$?
[ "$STATUS" -eq 0 ] || fail "the second start ended with $STATUS: $(cat "$WORK/second.err")"
restored "a second start"
wait_for 5 log_has "a second start asked for the window" || fail "the first instance was not asked"
MAINS=0
for w in $(xdotool search --onlyvisible --name '^Sentrel$' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" && [ "$WIDTH" -ge 100 ] && MAINS=$((MAINS + 1))
done
[ "$MAINS" -eq 1 ] || fail "$MAINS main windows after a second start"

# --- SIGTERM, SIGINT and SIGHUP close as the window's close does -----------------
# SIGTERM ends the program running since this life began; SIGINT and SIGHUP
# each a fresh start on the settings that the signal before saved.
for SIG in TERM INT HUP; do
    if [ -z "$APP_PID" ]; then
        start_app
        wait_for 10 log_has "log: ..........debug : Path changed ! Reload internal list" ||
            fail "the directory saved on the signal before SIG$SIG was not applied"
    fi
    rm -f "$HIVE"
    # With an alert up: its window goes with the others.
    wait_for 10 log_has "quiet period: 2 s" || {
        for _ in $(seq 18); do xdotool mousemove --window "$MAIN" 452 70 click 1; done
    }
    echo "$SIG" >"$WATCHED/sig$SIG.txt"
    new_alert "before SIG$SIG"
    kill -"$SIG" "$APP_PID"
    wait_for 10 ended || fail "SIG$SIG with an alert up did not end the program"
    no_visible_window '^AlertBox$' || fail "the alert stayed after SIG$SIG"
    wait "$APP_PID"
    STATUS=$?
    APP_PID=""
    [ "$STATUS" -eq 0 ] || fail "SIG$SIG ended the program with $STATUS"
    [ -f "$HIVE" ] || fail "nothing was saved on SIG$SIG"
    VALUES=$(grep -o '^"[A-Za-z0-9]*"' "$HIVE" | tr -d '"' | tr '\n' ' ')
    [ "$VALUES" = "Dir2Spy WatchSubDirs ckNewFile ckFileDeleted ckFileChanged Text1 Text2 Text3 " ] ||
        fail "values saved on SIG$SIG: $VALUES"
    grep -qF "\"Dir2Spy\"=\"$WATCHED\"" "$HIVE" || fail "Dir2Spy not saved on SIG$SIG"
done

# --- an unreadable settings file -----------------------------------------------
# Told at the start, naming the file; the window's close asks nothing and
# leaves the file as it was.
printf 'not a hive\n' >"$HIVE"
cp "$HIVE" "$WORK/unreadable.reg"
start_app
wait_for 10 log_has "told: The settings cannot be read: $HIVE:1: " || fail "the unreadable settings were not told"
xdotool windowactivate --sync "$MAIN" 2>/dev/null
wait_for 5 active_is "$MAIN" || fail "the window did not get the keyboard"
xdotool key alt+F4
wait_for 10 ended || fail "the window's close did not end the program"
wait "$APP_PID"
APP_PID=""
cmp -s "$HIVE" "$WORK/unreadable.reg" || fail "the unreadable settings file was written over"

log "passed"
