#!/bin/sh
# Installs every Debian package that building, testing, benchmarking and the
# end-to-end runs need. Idempotent: when everything is present it only asks dpkg.
set -eu

PACKAGES="
build-essential cmake ninja-build pkg-config git
qt6-base-dev qt6-base-dev-tools qt6-multimedia-dev qt6-qpa-plugins libqt6multimedia6
libgl-dev libxkbcommon-dev libvulkan-dev
googletest libgtest-dev libgmock-dev libbenchmark-dev
clang libclang-rt-14-dev llvm
xvfb xauth trayer xdotool x11-utils openbox
dbus-daemon dbus-bin at-spi2-core python3-pyatspi dunst
pulseaudio pulseaudio-utils sox
fonts-liberation fontconfig
inotify-tools watchman time findutils procps rsync
dpkg-dev file appstream desktop-file-utils man-db
libsystemd-dev systemd systemd-journal-remote openssl iproute2
libxxhash-dev xxhash
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

echo "install-deps: installing:$missing" >&2
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
