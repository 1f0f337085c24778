#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12 packages. Idempotent: when all
# packages are present it changes nothing and needs no network.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  qt6-base-dev libturbojpeg0-dev libjpeg62-turbo-dev libspng-dev libdeflate-dev libgif-dev libtiff-dev
  libwebp-dev liblcms2-dev libheif-dev libjxl-dev libexiv2-dev libsimdjson-dev libgtest-dev libgmock-dev libbenchmark-dev
  libx265-dev libx11-dev zlib1g-dev xvfb xdotool xclip x11-utils x11-apps imagemagick libheif-examples libjxl-tools
  qt6-wayland weston
  fonts-dejavu-core openbox adwaita-icon-theme
  dpkg-dev file
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root or install sudo" >&2; exit 1; }
  sudo=sudo
fi
echo "install-deps: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
