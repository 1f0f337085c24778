#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the demo host, which starts the plug-in and
# shows the given pictures or folders (the bundled samples when none are given).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display; run it from a desktop session (or under xvfb-run)" >&2
  exit 1
fi
exec build/lumascope-host "$@"
