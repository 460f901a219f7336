#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libpoco-dev libjpeg62-turbo-dev zlib1g-dev libssl-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpango1.0-dev libfontconfig-dev libfreetype-dev fonts-dejavu-core nlohmann-json3-dev
  mujs curl chromium chromium-headless-shell
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
