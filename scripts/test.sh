#!/bin/sh
# Installs what is missing, then builds and runs every test: the normal build
# (with the Debian packages), sentrel-watch built alone without Qt Gui, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and a ThreadSanitizer
# build of the threaded parts (the timer and watcher tests).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)

echo "== normal build"
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== sentrel-watch alone, with Qt Core only (-DSENTREL_GUI=OFF), and its package"
TARGETS="sentrel-watch man_sentrel-watch.1" scripts/build.sh build-cli -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSENTREL_GUI=OFF
ctest --test-dir build-cli --output-on-failure -L '^package$'

echo "== address and undefined-behaviour sanitizers"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DSENTREL_SANITIZE=address -DSENTREL_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE e2e

echo "== thread sanitizer"
TARGETS="timer_tests watcher_tests" scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DSENTREL_SANITIZE=thread -DSENTREL_BENCH=OFF
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L '^(timer|watcher)$'

# ---- fuzz: the hive parser and the state reader, briefly, from the committed seed corpora ----
echo "== fuzz (hive parser, state reader)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DSENTREL_FUZZ=ON -DSENTREL_BENCH=OFF >/dev/null
cmake --build build-fuzz --target hive_fuzz state_fuzz -j"$jobs"
mkdir -p build-fuzz/hive-corpus build-fuzz/state-corpus
build-fuzz/tests/fuzz/hive_fuzz -max_total_time=30 -max_len=8192 build-fuzz/hive-corpus tests/fuzz/corpus
build-fuzz/tests/fuzz/state_fuzz -max_total_time=30 -max_len=8192 build-fuzz/state-corpus tests/fuzz/state-corpus
# ---- end fuzz ----
