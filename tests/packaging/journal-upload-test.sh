#!/bin/sh
# journal-upload-test.sh WATCH SCRATCH: the configuration docs/SERVICES.md
# gives for carrying sentrel-watch's journal entries to a central host
# (packaging/examples/), run as given: systemd-journal-remote and
# systemd-journal-upload read it from their drop-in directories, with a
# certificate made here, logs.example.org being this machine. Entries that
# sentrel-watch (WATCH) wrote into a journald of the test's own must arrive
# in the central host's journal with every field, and no warning be said
# about the configuration; systemd-analyze verifies the socket drop-in.
# Neither program has a command that only validates a configuration. In
# mount, network and process namespaces: nothing outside is touched. Exits
# 77 (skipped) when those cannot be made.
set -eu
watch=$1
scratch=$2
here=$(cd "$(dirname "$0")" && pwd)
self=$here/$(basename "$0")
source_dir=$(cd "$here/../.." && pwd)

fail() {
    echo "journal-upload-test: $*" >&2
    exit 1
}

if [ -z "${SENTREL_UPLOAD_SANDBOX:-}" ]; then
    rm -rf "$scratch"
    mkdir -p "$scratch/journal" "$scratch/ssl"
    # The entries: a --file that is missing is reported deleted at the first
    # cycle, which any change in its directory starts once it is watched.
    mkdir "$scratch/tree"
    : >"$scratch/watch.log"
    "$source_dir/tests/cli/journal-sandbox.sh" journald "$scratch/journal" "$watch" --format journal \
        --quiet-ms 50 --cycles 1 --file "$scratch/tree/missing" 2>"$scratch/watch.log" &
    sandbox=$!
    tries=0
    until grep -q 'watching' "$scratch/watch.log"; do
        kill -0 "$sandbox" 2>/dev/null || break
        tries=$((tries + 1))
        [ "$tries" -le 200 ] || fail "sentrel-watch did not start watching in 10 s"
        sleep 0.05
    done
    touch "$scratch/tree/neighbour"
    status=0
    wait "$sandbox" || status=$?
    [ "$status" != 125 ] || { cat "$scratch/watch.log" >&2; exit 77; }
    [ "$status" = 0 ] || { cat "$scratch/watch.log" >&2; fail "sentrel-watch ended with $status"; }

    # The socket drop-in, as systemd reads it over Debian's units.
    root=$scratch/root
    mkdir -p "$root/lib/systemd" "$root/etc/systemd/system/systemd-journal-remote.socket.d"
    cp -R /lib/systemd/system "$root/lib/systemd/"
    cp "$source_dir/packaging/examples/journal-remote-allow.conf" \
        "$root/etc/systemd/system/systemd-journal-remote.socket.d/allow.conf"
    systemd-analyze verify --root="$root" systemd-journal-remote.socket >"$scratch/verify.log" 2>&1 || true
    [ ! -s "$scratch/verify.log" ] || { cat "$scratch/verify.log" >&2; fail "the socket drop-in does not verify"; }

    # A CA and the central host's certificate.
    cd "$scratch/ssl"
    newkey="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
    # shellcheck disable=SC2086
    openssl req -x509 $newkey -days 2 -subj "/CN=Sentrel test CA/" -keyout ca.key -out ca.pem 2>/dev/null
    # shellcheck disable=SC2086
    openssl req $newkey -subj "/CN=logs.example.org/" -keyout logs.key -out logs.csr 2>/dev/null
    printf 'subjectAltName=DNS:logs.example.org\n' >logs.ext
    openssl x509 -req -in logs.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile logs.ext \
        -out logs.pem 2>/dev/null
    namespaces="--mount --net --pid --fork --mount-proc --kill-child"
    [ "$(id -u)" = 0 ] || namespaces="--user --map-root-user $namespaces"
    # shellcheck disable=SC2086
    unshare $namespaces true 2>/dev/null || { echo "unshare $namespaces is refused here" >&2; exit 77; }
    # shellcheck disable=SC2086
    SENTREL_UPLOAD_SANDBOX=1 exec unshare $namespaces -- sh "$self" "$@"
fi

# Inside: the files where the configuration names them, logs.example.org here.
ip link set lo up
for dir in /etc/ssl /etc/systemd /var/log; do
    mount -t tmpfs tmpfs "$dir"
done
mkdir -p /etc/ssl/private /etc/ssl/certs /etc/ssl/ca /var/log/journal/remote \
    /etc/systemd/journal-remote.conf.d /etc/systemd/journal-upload.conf.d
cp "$scratch/ssl/ca.pem" /etc/ssl/ca/trusted.pem
cp "$scratch/ssl/logs.key" /etc/ssl/private/journal-remote.pem
cp "$scratch/ssl/logs.pem" /etc/ssl/certs/journal-remote.pem
cp "$source_dir/packaging/examples/journal-remote.conf" /etc/systemd/journal-remote.conf.d/central.conf
cp "$source_dir/packaging/examples/journal-upload.conf" /etc/systemd/journal-upload.conf.d/central.conf
printf '127.0.0.1 logs.example.org\n' >"$scratch/hosts"
mount --bind "$scratch/hosts" /etc/hosts

# As systemd-journal-remote.service runs it, on the port its socket unit has.
/lib/systemd/systemd-journal-remote --listen-https=19532 --output=/var/log/journal/remote/ \
    >"$scratch/remote.log" 2>&1 &
remote=$!
tries=0
until ss -Hltn 'sport = :19532' | grep -q .; do
    kill -0 "$remote" 2>/dev/null || { cat "$scratch/remote.log" >&2; fail "systemd-journal-remote ended"; }
    tries=$((tries + 1))
    [ "$tries" -le 200 ] || fail "systemd-journal-remote did not listen in 10 s"
    sleep 0.05
done
journal=$(find "$scratch/journal" -name 'system*.journal' | head -n 1)
[ -n "$journal" ] || fail "journald wrote no journal file"
# The service follows the journal; here one finished file goes, and the
# upload ends.
/lib/systemd/systemd-journal-upload --follow=no --file="$journal" >"$scratch/upload.log" 2>&1 ||
    { cat "$scratch/upload.log" "$scratch/remote.log" >&2; fail "systemd-journal-upload failed"; }
kill -TERM "$remote"
wait "$remote" || true
for log in upload remote; do
    if grep -i -E 'unknown|ignor|invalid|fail|not available' "$scratch/$log.log" >&2; then
        fail "systemd-journal-$log warned about its configuration"
    fi
done

# Where the central host keeps them, one file per machine, found by field.
ls /var/log/journal/remote/remote-*.journal >/dev/null || fail "no journal file in /var/log/journal/remote"
journalctl --directory /var/log/journal/remote SENTREL_REASON=deleted -o export >"$scratch/found"
for field in "SENTREL_PATH=$scratch/tree/missing" SENTREL_SIZE=0 PRIORITY=6 SYSLOG_IDENTIFIER=sentrel-watch \
    "MESSAGE=deleted: $scratch/tree/missing"; do
    grep -q -x -F "$field" "$scratch/found" || { cat "$scratch/found" >&2; fail "no $field arrived"; }
done

# docs/SERVICES.md shows the very files checked here.
for example in "$source_dir"/packaging/examples/*.conf; do
    grep -v '^#' "$example" | while IFS= read -r line; do
        grep -q -x -F "    $line" "$source_dir/docs/SERVICES.md" || fail "docs/SERVICES.md lacks $(basename "$example")'s $line"
    done
done
