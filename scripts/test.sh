#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest inside a private D-Bus
# session with an unlocked gnome-keyring secret service.
set -euo pipefail
root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root_dir"

bash scripts/setup.sh
# whisper-cli and llama-completion for the engine tests, cached outside the clone; only the tests
# need them, so scripts/run.sh does not build them.
bash scripts/build_engines.sh
# Tests build in a folder of their own with AddressSanitizer and UndefinedBehaviorSanitizer, with
# the benchmarks, each of which runs once as a smoke test; the program (scripts/run.sh) builds as
# release in another (where the benchmarks are measured), so neither command leaves the other's
# build stale. Configuring every time keeps new test files in the build.
build_dir="${QUORLEN_TEST_BUILD_DIR:-build-tests}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DQUORLEN_BUILD_TESTS=ON -DQUORLEN_BUILD_BENCH=ON
cmake --build "$build_dir" -j "$(nproc)"

exec dbus-run-session -- bash "$root_dir/scripts/run_tests_in_session.sh" "$build_dir"
