#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the demo host, which starts the plug-in and
# shows the given pictures or folders (the bundled samples when none are given). Without a
# display the host shows them on a private X server under openbox and saves a screenshot of
# each, framed as on a desktop, once it has loaded; the exit status is then non-zero when a
# picture did not load.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  shots=$root/build/demo-screenshots
  rm -rf "$shots"
  echo "demo: no display; showing the pictures on a private X server under openbox, screenshots in $shots"
  exec build/lumascope-host --screenshots "$shots" "$@"
fi
exec build/lumascope-host "$@"
