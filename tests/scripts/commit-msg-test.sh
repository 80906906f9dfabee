#!/bin/sh
# The commit-msg hook on messages it must take and refuse.
set -eu
hook=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fails=0
check() {  # expected-status message
    printf '%b' "$2" > "$scratch/msg"
    status=0
    "$hook" "$scratch/msg" 2>"$scratch/err" || status=$?
    if [ "$status" -ne "$1" ]; then
        printf 'FAIL: status %s, expected %s for: %b\n' "$status" "$1" "$2"
        fails=$((fails + 1))
    fi
}
long=$(printf '%073d' 0)
check 0 "A short subject\n\nA body that may be as long as it likes, $long\n"
check 0 "$(printf '%072d' 0)\n"
check 1 "$long\n"
check 1 "Subject\nno blank line before the body\n"
check 0 "# a comment git drops, $long\nSubject\n"
check 0 "Subject\n# ------------------------ >8 ------------------------\n$long\n"
check 0 "Sujet accentué à soixante-douze colonnes …………………………………………………………………………………\n"
check 0 ""
[ "$fails" -eq 0 ] && echo "commit-msg: all cases pass"
exit "$fails"
