#!/bin/sh
# journal-sandbox.sh MODE DIR COMMAND [ARG...]: runs COMMAND where
# /run/systemd/journal, the journal's sockets, is a directory of the test's
# own, in mount and process namespaces (inside a user namespace when not
# root) that the rest of the machine never sees. When this script is killed,
# all it started is killed with it.
#   journald  a systemd-journald of its own serves COMMAND; once COMMAND has
#             ended, journald is stopped and the journal files it wrote are
#             copied into DIR, for journalctl --directory.
#   socket    DIR itself is mounted there: a socket the test bound in DIR is
#             the journal's.
# Exits with COMMAND's status, or 125 when the sandbox cannot be made
# (namespaces refused, no journald, no machine ID), saying why on stderr.
set -u
mode=$1
dir=$2
shift 2

cannot() {
    echo "journal-sandbox: $*" >&2
    exit 125
}

if [ -z "${SENTREL_JOURNAL_SANDBOX:-}" ]; then
    namespaces="--mount --pid --fork --mount-proc --kill-child"
    [ "$(id -u)" = 0 ] || namespaces="--user --map-root-user $namespaces"
    # shellcheck disable=SC2086
    unshare $namespaces true 2>/dev/null || cannot "unshare $namespaces is refused here"
    SENTREL_JOURNAL_SANDBOX=1 exec unshare $namespaces -- sh "$0" "$mode" "$dir" "$@"
fi
unset SENTREL_JOURNAL_SANDBOX

# Fresh /run (and /var/log, so journald keeps to /run/log/journal).
mount -t tmpfs tmpfs /run || cannot "cannot mount a tmpfs on /run"
mkdir -p /run/systemd/journal
case $mode in
socket)
    mount --bind "$dir" /run/systemd/journal || cannot "cannot mount $dir on /run/systemd/journal"
    "$@"
    exit $?
    ;;
journald) ;;
*) cannot "unknown mode $mode" ;;
esac

journald=/lib/systemd/systemd-journald
[ -x "$journald" ] || cannot "no $journald"
[ -s /etc/machine-id ] || cannot "no /etc/machine-id, which journald names its files by"
mount -t tmpfs tmpfs /var/log || cannot "cannot mount a tmpfs on /var/log"
# journald would tell the test's NOTIFY_SOCKET that it is ready.
env -u NOTIFY_SOCKET "$journald" </dev/null >"$dir/journald.log" 2>&1 &
pid=$!
# Bounded: 10 s for journald to bind its socket.
tries=0
until [ -S /run/systemd/journal/socket ]; do
    kill -0 "$pid" 2>/dev/null || cannot "systemd-journald ended: $(cat "$dir/journald.log")"
    tries=$((tries + 1))
    [ "$tries" -le 200 ] || cannot "systemd-journald did not bind its socket in 10 s"
    sleep 0.05
done
"$@"
status=$?
kill -TERM "$pid"
wait "$pid"
cp -R /run/log/journal/. "$dir/"
exit "$status"
