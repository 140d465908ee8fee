#!/usr/bin/env bash
# Builds the MLS engine's WebAssembly module: build/mls-wasm/mls-engine.{mjs,wasm}.
# Needs the wasm32 OpenSSL that scripts/setup.d/20-openssl-wasm.sh caches.
set -euo pipefail
cd "$(dirname "$0")/../.."

openssl=$(scripts/setup.d/20-openssl-wasm.sh --print-prefix)
if [ ! -f "$openssl/lib/libcrypto.a" ]; then
  echo "[mls-wasm] no wasm32 OpenSSL at $openssl: run scripts/setup.sh" >&2
  exit 1
fi
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}  # emcc looks for acorn there

out=build/mls-wasm
if [ ! -f "$out/build.ninja" ] || ! grep -qxF "OPENSSL_WASM_ROOT:PATH=$openssl" "$out/CMakeCache.txt"; then
  emcmake cmake -S mls-engine/wasm -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DOPENSSL_WASM_ROOT="$openssl" >/dev/null
fi
cmake --build "$out" --parallel "$(nproc)"
echo "[mls-wasm] $out/mls-engine.wasm: $(stat -c %s "$out/mls-engine.wasm") bytes"
