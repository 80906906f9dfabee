#!/bin/sh
# Installs the repository's git hooks (the commit-msg check) in this clone.
set -eu
cd "$(dirname "$0")/.."
hooks=$(git rev-parse --git-path hooks)
mkdir -p "$hooks"
ln -sf "$(pwd)/scripts/commit-msg" "$hooks/commit-msg"
echo "installed: $hooks/commit-msg"
