#!/usr/bin/env bash
# Runs inside dbus-run-session: starts an unlocked keyring holding the secret service,
# then CTest (arguments after the build folder go to CTest). The keyring's data lives in a throw-away folder.
set -euo pipefail
build_dir="$1"
keyring_home="$(mktemp -d)"
trap 'rm -rf "$keyring_home"; [ -n "${keyring_pid:-}" ] && kill "$keyring_pid" 2>/dev/null || true' EXIT
export HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/share" XDG_RUNTIME_DIR="$keyring_home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# A keyring the bus itself starts (when a client asks before ours holds the secret service) then
# also lives in the throw-away folder, not in the real home.
dbus-update-activation-environment HOME XDG_DATA_HOME XDG_RUNTIME_DIR 2>/dev/null || true
# The login keyring is created on first unlock; its password only guards this throw-away folder.
eval "$(head -c 24 /dev/urandom | base64 | tr -d '\n' | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
export GNOME_KEYRING_CONTROL
keyring_pid="${GNOME_KEYRING_PID:-}"
# The daemon takes the secret service's bus name shortly after it returns: until then a client
# would make the bus start another keyring, locked and asking for a password nobody can give.
for _ in $(seq 1 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
  sleep 0.1
done
# The daemon unlocks its login keyring shortly after it starts: wait until an item can be written.
probe_attrs=(service quorlen-test-probe account ready)
for _ in $(seq 1 100); do
  if printf 'ok' | secret-tool store --label=probe "${probe_attrs[@]}" 2>/dev/null; then
    secret-tool clear "${probe_attrs[@]}" 2>/dev/null || true
    break
  fi
  sleep 0.1
done
export QUORLEN_TEST_KEYRING=1
# The tests build with AddressSanitizer: leaks that system libraries keep on purpose are listed.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/lsan.supp:print_suppressions=0"
cd "$build_dir"
status=0
# dbus-daemon complains when it cannot raise its file limit in containers; harmless.
ctest --output-on-failure -j "$(nproc)" --timeout 600 "${@:2}" || status=$?
if [ "$status" -ne 0 ] && [ -s Testing/Temporary/LastTestsFailed.log ]; then
  # A failing test's own report sits in the middle of a long log: its key lines are repeated
  # here, at the end, where a shortened log still shows them.
  echo "== what the failed tests reported =="
  cut -d: -f2- Testing/Temporary/LastTestsFailed.log | while read -r name; do
    echo "-- $name"
    awk -v want="$name" '
      /^[0-9]+\/[0-9]+ Test: / { name = $3; keep = 0; next }
      name == want && /^Output:/ { keep = 1; next }
      /^<end of output>/ { keep = 0 }
      keep' Testing/Temporary/LastTest.log |
      grep -E '✘|[0-9]+\) .*›|FAIL |Error|Expected|Received|expected|Failure|FAILED|Timeout|timed out|Value of|Which is|at .*\.(mjs|ts|cpp):[0-9]+|❯ .*:[0-9]+' |
      grep -v ' DEBUG \| INFO \| WARN ' | head -60 || true
  done
fi
exit "$status"
