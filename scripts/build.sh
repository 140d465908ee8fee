#!/usr/bin/env bash
# Builds the MLS engine's WebAssembly module, the client (Vite), then every C++ target (the host embeds the client build).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
mls-engine/wasm/build.sh  # the client build bundles the engine's module
npx vite build --logLevel warn
node -e "import('./scripts/emote-service/fixtures.mjs').then((m) => m.generateEmoteImages('build/emotes'))"  # the emote stand-in's images
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" >/dev/null
cmake --build build --parallel "$(nproc)"
