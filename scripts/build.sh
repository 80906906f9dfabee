#!/bin/sh
# scripts/build.sh DIR [cmake options...]: configures and builds into DIR.
# TARGETS, when set, names the only targets to build.
set -eu
cd "$(dirname "$0")/.."
dir=$1
shift
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
# shellcheck disable=SC2086
cmake --build "$dir" -j"$(nproc)" ${TARGETS:+--target $TARGETS}
