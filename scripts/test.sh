#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest inside a private D-Bus
# session with an unlocked gnome-keyring secret service.
set -euo pipefail
root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root_dir"

bash scripts/setup.sh
build_dir="${QUORLEN_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$(nproc)"

exec dbus-run-session -- bash "$root_dir/scripts/run_tests_in_session.sh" "$build_dir"
