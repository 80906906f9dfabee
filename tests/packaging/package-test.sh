#!/bin/sh
# package-test.sh BUILD SCRATCH DESKTOP: makes the packages of BUILD with cpack into
# SCRATCH, checks their contents and dependencies with dpkg-deb, extracts
# sentrel-watch and runs it. DESKTOP (1 or 0) says whether the desktop program
# and its package were built.
set -eu
build=$1
scratch=$2
desktop=$3

fail() {
    echo "package-test: $*" >&2
    exit 1
}

rm -rf "$scratch"
mkdir -p "$scratch"
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log" >&2
    fail "cpack failed"
fi
version=$(sed -n 's/^#define SENTREL_VERSION "\(.*\)"$/\1/p' "$build/generated/sentrel_version.h")
arch=$(dpkg --print-architecture)

# The files of a package, without its directories, one a line, sorted.
files() {
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sort
}

# expect_files DEB FILE...: the package holds exactly these files.
expect_files() {
    deb=$1
    shift
    printf '%s\n' "$@" | sort >"$scratch/expected"
    files "$deb" >"$scratch/got"
    diff -u "$scratch/expected" "$scratch/got" >&2 || fail "$(basename "$deb"): other files than expected"
}

# check_man PAGE HELP: the page renders without a warning and names every
# option of the program's --help text.
check_man() {
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$1" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$1: $warnings"
    zcat "$1" | sed 's/\\-/-/g' >"$scratch/page"
    for option in $(printf '%s\n' "$2" | grep -o -- '--[a-z][a-z-]*' | sort -u); do
        grep -q -F -- "$option" "$scratch/page" || fail "$1 does not describe $option"
    done
}

# ---- sentrel-watch: the command and its page, needing Qt Core alone ----
watch_deb=$scratch/out/sentrel-watch_${version}_${arch}.deb
[ -f "$watch_deb" ] || fail "no $watch_deb; cpack made: $(ls "$scratch/out")"
expect_files "$watch_deb" ./usr/bin/sentrel-watch ./usr/share/man/man1/sentrel-watch.1.gz \
    ./usr/lib/systemd/system/sentrel-watch@.service ./usr/lib/systemd/user/sentrel-watch@.service \
    ./usr/share/doc/sentrel-watch/examples/journal-upload.conf \
    ./usr/share/doc/sentrel-watch/examples/journal-remote.conf \
    ./usr/share/doc/sentrel-watch/examples/journal-remote-allow.conf
depends=$(dpkg-deb -f "$watch_deb" Depends)
echo "$depends" | grep -q 'libqt6core6' || fail "sentrel-watch does not depend on Qt Core: $depends"
others=$(echo "$depends" | tr ',' '\n' | grep -o 'libqt6[a-z0-9-]*' | grep -v '^libqt6core6' || true)
[ -z "$others" ] || fail "sentrel-watch depends on more of Qt than Core: $others"
echo "$depends" | grep -q 'libsystemd0' || fail "sentrel-watch does not depend on libsystemd: $depends"
echo "$depends" | grep -q 'libxxhash0' || fail "sentrel-watch does not depend on libxxhash: $depends"

dpkg-deb -x "$watch_deb" "$scratch/root"
bin=$scratch/root/usr/bin/sentrel-watch
if readelf -d "$bin" | grep -E 'NEEDED.*Qt6(Gui|Widgets|Multimedia)'; then
    fail "sentrel-watch links Qt Gui, Widgets or Multimedia"
fi
[ "$("$bin" --version)" = "sentrel-watch $version" ] || fail "--version says: $("$bin" --version)"
mkdir -p "$scratch/tree/sub"
printf 'ab' >"$scratch/tree/sub/f"
printf 'a' >"$scratch/tree/f.o"
out=$("$bin" --scan --subtree --ignore '*.o' "$scratch/tree")
case $out in
"$scratch/tree/sub/f|2|32|"*) ;;
*) fail "--scan printed: $out" ;;
esac
check_man "$scratch/root/usr/share/man/man1/sentrel-watch.1.gz" "$("$bin" --help)"

# The service template, checked by systemd itself as an instance would be
# loaded: its program and manual page found in the package, the units it
# names (sysinit.target and the like) in the machine's systemd.
unit=$scratch/root/usr/lib/systemd/system/sentrel-watch@.service
grep -q '^ExecStart=/usr/bin/sentrel-watch ' "$unit" || fail "the unit does not start /usr/bin/sentrel-watch"
systemd_units=$(pkg-config --variable=systemdsystemunitdir systemd)
mkdir -p "$scratch/root$systemd_units"
cp -R "$systemd_units/." "$scratch/root$systemd_units/"
instance="sentrel-watch@$(systemd-escape --path /srv/some-data).service"
MANPATH=$scratch/root/usr/share/man systemd-analyze verify --root="$scratch/root" "$instance" \
    >"$scratch/verify.log" 2>&1 || { cat "$scratch/verify.log" >&2; fail "systemd-analyze verify $instance failed"; }
[ ! -s "$scratch/verify.log" ] || { cat "$scratch/verify.log" >&2; fail "systemd-analyze verify $instance warned"; }
# The sandbox stays as tight as it is (exposure 2.3 of 10, "OK").
MANPATH=$scratch/root/usr/share/man systemd-analyze security --offline=yes --threshold=25 --root="$scratch/root" \
    "$instance" >"$scratch/security.log" 2>&1 ||
    { cat "$scratch/security.log" >&2; fail "systemd-analyze security finds $instance exposed beyond 2.5"; }

# The user unit, checked by a user's service manager (which takes no --root):
# a copy starting the extracted program, its instance named as systemctl
# --user would, options read from a home of the test's own.
user_unit=$scratch/root/usr/lib/systemd/user/sentrel-watch@.service
[ -f "$user_unit" ] || fail "no user unit"
grep -q '^ExecStart=/usr/bin/sentrel-watch ' "$user_unit" || fail "the user unit does not start /usr/bin/sentrel-watch"
grep -q '^WantedBy=default.target$' "$user_unit" || fail "the user unit is not wanted by default.target"
mkdir -p "$scratch/user-units" "$scratch/home/.config/sentrel-watch" "$scratch/runtime"
chmod 700 "$scratch/runtime"
sed "s|^ExecStart=/usr/bin/sentrel-watch |ExecStart=$bin |" "$user_unit" >"$scratch/user-units/sentrel-watch@.service"
user_instance="sentrel-watch@$(systemd-escape --path /home/someone/src/app).service"
printf 'SENTREL_WATCH_OPTIONS=--gitignore\n' >"$scratch/home/.config/sentrel-watch/default"
HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config XDG_RUNTIME_DIR=$scratch/runtime \
    MANPATH=$scratch/root/usr/share/man systemd-analyze --user verify "$scratch/user-units/$user_instance" \
    >"$scratch/user-verify.log" 2>&1 ||
    { cat "$scratch/user-verify.log" >&2; fail "systemd-analyze --user verify $user_instance failed"; }
[ ! -s "$scratch/user-verify.log" ] ||
    { cat "$scratch/user-verify.log" >&2; fail "systemd-analyze --user verify $user_instance warned"; }

[ "$desktop" = 1 ] || exit 0

# ---- sentrel: the program, its desktop entry, icons, metainfo and page ----
deb=$scratch/out/sentrel_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$scratch/out")"
expect_files "$deb" ./usr/bin/sentrel ./usr/share/applications/sentrel.desktop \
    ./usr/share/icons/hicolor/32x32/apps/sentrel.png ./usr/share/icons/hicolor/64x64/apps/sentrel.png \
    ./usr/share/icons/hicolor/128x128/apps/sentrel.png ./usr/share/metainfo/com.brantiq.Sentrel.metainfo.xml \
    ./usr/share/man/man1/sentrel.1.gz
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libqt6widgets6 libqt6multimedia6 qt6-qpa-plugins; do
    echo "$depends" | grep -q "$needed" || fail "sentrel does not depend on $needed: $depends"
done
dpkg-deb -x "$deb" "$scratch/desktop"
root=$scratch/desktop/usr
[ "$("$root/bin/sentrel" --version)" = "sentrel $version" ] || fail "sentrel --version says: $("$root/bin/sentrel" --version)"
appstreamcli validate --no-net "$root/share/metainfo/com.brantiq.Sentrel.metainfo.xml" >"$scratch/appstream.log" 2>&1 ||
    { cat "$scratch/appstream.log" >&2; fail "the metainfo does not pass appstreamcli validate"; }
grep -q "<release version=\"$version\"" "$root/share/metainfo/com.brantiq.Sentrel.metainfo.xml" ||
    fail "the metainfo's release is not $version"
desktop-file-validate "$root/share/applications/sentrel.desktop" || fail "the desktop entry is not valid"
for size in 32 64 128; do
    # A PNG's width and height stand at bytes 16 to 23, big-endian.
    set -- $(od -An -tu1 -j16 -N8 "$root/share/icons/hicolor/${size}x${size}/apps/sentrel.png")
    width=$(($1 * 16777216 + $2 * 65536 + $3 * 256 + $4))
    height=$(($5 * 16777216 + $6 * 65536 + $7 * 256 + $8))
    [ "$width" = "$size" ] && [ "$height" = "$size" ] || fail "the ${size}x${size} icon is ${width}x${height}"
done
check_man "$root/share/man/man1/sentrel.1.gz" "--version"
