#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quorlen: the desktop window when a display is
# available, otherwise the headless host (it prints where it listens).
set -euo pipefail
root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root_dir"

bash scripts/setup.sh
build_dir="${QUORLEN_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLEN_BUILD_TESTS=OFF -DQUORLEN_BUILD_BENCH=OFF
cmake --build "$build_dir" -j "$(nproc)" --target quorlen_desktop agenda_probe

exec "$build_dir/quorlen_desktop" "$@"
