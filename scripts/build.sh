#!/bin/sh
# scripts/build.sh DIR [cmake options...]: configures and builds into DIR.
set -eu
cd "$(dirname "$0")/.."
dir=$1
shift
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
