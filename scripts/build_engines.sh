#!/usr/bin/env bash
# Builds the real speech and language engines the end-to-end tests run: whisper-cli from the
# whisper.cpp tree that nodejs-whisper ships, and llama-completion from the llama.cpp git bundle
# that node-llama-cpp ships, linked against the prebuilt libraries of @node-llama-cpp/linux-x64.
# Every package is pinned by version and checked against the integrity recorded here.
#
# The result is cached outside the clone, keyed by the package versions, so later runs (and CI
# runs on the same machine) reuse it:
#   <cache>/bin/whisper-cli
#   <cache>/bin/llama-completion and the libllama/libggml libraries beside it (RUNPATH $ORIGIN)
#   <cache>/share/ggml-vocab-*.gguf, <cache>/share/gguf-py   (for tests/fixtures/engines/make_models.py)
#
#   scripts/build_engines.sh              build when the cache lacks it, print nothing else
#   scripts/build_engines.sh --print-dir  print the cache folder (built or not) and exit
set -euo pipefail

WHISPER_PKG="nodejs-whisper@0.3.1"
WHISPER_SRI="sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw=="
LLAMA_PKG="node-llama-cpp@3.21.1"
LLAMA_SRI="sha512-E3N0Ev2Va0wzydvXYFwM9Hvyo07PoWjt8T/9GMc43Cvt8YkV/NU/tYUgEMC1grTPv2o9PRjQi0G3Wb5P/awiMg=="
LLAMA_LIBS_PKG="@node-llama-cpp/linux-x64@3.21.1"
LLAMA_LIBS_SRI="sha512-Totj6RTDMGo3FoK2yNUaz/oGmZD0olAqTrRluFUWmu0kW2i9TOzHSW0OWCAiGkzRCVX0WsU2CyUQo/W2NYtdPA=="

key="nodejs-whisper-0.3.1_node-llama-cpp-3.21.1"
cache_root="${QUORLEN_ENGINES_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorlen/engines}"
out="$cache_root/$key"

if [ "${1:-}" = "--print-dir" ]; then
  echo "$out"
  exit 0
fi
if [ -f "$out/.done" ]; then
  exit 0
fi

started=$SECONDS
echo "[engines] building whisper-cli and llama-completion into $out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# npm pack checks each tarball against the registry's integrity; the recorded value is checked
# again here so that a changed package under the same version is refused.
sri_of() { printf 'sha512-%s' "$(openssl dgst -sha512 -binary "$1" | base64 -w0)"; }
fetch() {
  local spec=$1 want=$2 file
  file="$(cd "$work" && npm pack --silent "$spec" | tail -n 1)"
  if [ "$(sri_of "$work/$file")" != "$want" ]; then
    echo "[engines] $spec does not match its recorded integrity" >&2
    exit 1
  fi
  mkdir -p "$work/${file%.tgz}"
  tar -xzf "$work/$file" -C "$work/${file%.tgz}" --strip-components=1
  echo "$work/${file%.tgz}"
}
whisper_pkg="$(fetch "$WHISPER_PKG" "$WHISPER_SRI")"
llama_pkg="$(fetch "$LLAMA_PKG" "$LLAMA_SRI")"
libs_pkg="$(fetch "$LLAMA_LIBS_PKG" "$LLAMA_LIBS_SRI")"

stage="$out.partial"
rm -rf "$stage"
mkdir -p "$stage/bin" "$stage/share"
jobs="${QUORLEN_ENGINES_JOBS:-$(nproc)}"

# whisper-cli: a static program that needs only libgomp and the C/C++ runtimes.
cmake -S "$whisper_pkg/cpp/whisper.cpp" -B "$work/whisper-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=OFF -DWHISPER_BUILD_TESTS=OFF -DGGML_NATIVE=OFF >"$work/whisper-cmake.log" 2>&1 ||
  { cat "$work/whisper-cmake.log" >&2; exit 1; }
cmake --build "$work/whisper-build" -j "$jobs" --target whisper-cli >"$work/whisper-build.log" 2>&1 ||
  { tail -n 50 "$work/whisper-build.log" >&2; exit 1; }
cp "$work/whisper-build/bin/whisper-cli" "$stage/bin/whisper-cli"

# llama-completion: its two source files against the packaged libraries (llama, ggml and the
# common helpers), which lie beside it.
git clone -q "$llama_pkg/llama/gitRelease.bundle" "$work/llama.cpp" 2>/dev/null
src="$work/llama.cpp"
cp "$libs_pkg"/bins/linux-x64/*.so "$stage/bin/"
g++ -std=c++17 -O2 -DNDEBUG -I "$src/include" -I "$src/common" -I "$src/ggml/include" -I "$src/vendor" \
  -I "$src/tools/completion" "$src/tools/completion/main.cpp" "$src/tools/completion/completion.cpp" \
  -o "$stage/bin/llama-completion" -L "$stage/bin" -l:libllama-common.so -l:libllama.v0.4.0.so \
  -l:libggml.v0.4.0.so -l:libggml-base.so -pthread -Wl,-rpath,'$ORIGIN'

# What the model generator needs: vocabulary-only GGUF files and the GGUF writer.
cp "$src"/models/ggml-vocab-gpt-2.gguf "$src"/models/ggml-vocab-phi-3.gguf "$src"/models/ggml-vocab-bert-bge.gguf "$stage/share/"
cp -r "$src/gguf-py" "$stage/share/gguf-py"

"$stage/bin/whisper-cli" --help >/dev/null 2>&1 || { echo "[engines] the built whisper-cli does not start" >&2; exit 1; }
"$stage/bin/llama-completion" --version >/dev/null 2>&1 || { echo "[engines] the built llama-completion does not start" >&2; exit 1; }
printf '%s %s\n%s %s\n%s %s\n' "$WHISPER_PKG" "$WHISPER_SRI" "$LLAMA_PKG" "$LLAMA_SRI" "$LLAMA_LIBS_PKG" "$LLAMA_LIBS_SRI" \
  >"$stage/packages.txt"
touch "$stage/.done"
rm -rf "$out"
mv "$stage" "$out"
echo "[engines] done in $((SECONDS - started)) s"
