#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quorlen: the desktop window when a display is
# available, otherwise the headless host, whose address is printed once it listens.
set -euo pipefail
root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root_dir"

bash scripts/setup.sh
# A release build in its own folder (the tests build elsewhere, with sanitizers); the benchmarks
# are configured here too and built on request (cmake --build build-release --target bench_...).
build_dir="${QUORLEN_BUILD_DIR:-build-release}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLEN_BUILD_TESTS=OFF -DQUORLEN_BUILD_BENCH=ON
cmake --build "$build_dir" -j "$(nproc)" --target quorlen_desktop quorlen_window agenda_probe

headless=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then headless=1; fi
for arg in "$@"; do [ "$arg" = "--headless" ] && headless=1; done
if [ "$headless" -eq 0 ]; then
  exec "$build_dir/src/bin/quorlen_desktop" "$@"
fi

# Headless: start the bridge, wait until it has written its bridge.json and print where it listens.
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
case "$data_home" in /*) ;; *) data_home="$HOME/.local/share" ;; esac
bridge="$data_home/Quorlen/bridge.json"
marker="$(mktemp)"
extra=()
case " $* " in *" --headless "*) ;; *) extra=(--headless) ;; esac
"$build_dir/src/bin/quorlen_desktop" "${extra[@]}" "$@" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM
for _ in $(seq 1 600); do
  if [ -f "$bridge" ] && [ "$bridge" -nt "$marker" ]; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.1
done
rm -f "$marker"
if [ -f "$bridge" ] && kill -0 "$pid" 2>/dev/null; then
  url="$(sed -n 's/.*"url": *"\([^"]*\)".*/\1/p' "$bridge")"
  echo "Quorlen (headless) listens on $url"
  echo "The bearer token is in $bridge (readable by you only)."
fi
wait "$pid"
