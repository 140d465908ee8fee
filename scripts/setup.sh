#!/usr/bin/env bash
# Installs what the project needs and is missing: Debian packages listed in scripts/deps/*.apt
# and the npm packages of package-lock.json. A second run installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

want=$(grep -hv '^\s*#' scripts/deps/*.apt | awk 'NF' | sort -u)
missing=()
for pkg in $want; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "[setup] Debian packages: all present"
fi

stamp=node_modules/.halvane-lock-hash
hash=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$hash" ]; then
  echo "[setup] npm ci"
  npm ci --no-audit --no-fund
  echo "$hash" > "$stamp"
else
  echo "[setup] npm packages: up to date"
fi

for extra in scripts/setup.d/*.sh; do
  [ -e "$extra" ] || continue
  echo "[setup] $extra"
  bash "$extra"
done
