#!/usr/bin/env bash
# Runs every built fuzz target for MINUTES minutes each. Each target reads its seed corpus
# from fuzz/corpus/<target>/ (left unchanged) and writes what it finds into a scratch
# directory; crash inputs land in BUILD_DIR/fuzz/artifacts/.
# Usage: fuzz/run.sh MINUTES [BUILD_DIR]   (BUILD_DIR defaults to build-fuzz beside fuzz/)
set -uo pipefail
minutes=${1:?usage: fuzz/run.sh MINUTES [BUILD_DIR]}
here=$(cd "$(dirname "$0")" && pwd)
build=${2:-$here/../build-fuzz}
artifacts=$build/fuzz/artifacts
mkdir -p "$artifacts"
status=0
found=0
for exe in "$build"/fuzz/*_fuzz; do
  [ -x "$exe" ] || continue
  found=1
  name=$(basename "$exe")
  target=${name%_fuzz}
  corpus=$here/corpus/$target
  mkdir -p "$corpus"
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/$target-corpus.XXXXXX")
  echo "== $name: $minutes min"
  if ! LSAN_OPTIONS=suppressions=$here/../tests/lsan.supp:print_suppressions=0 \
      "$exe" -max_total_time=$((minutes * 60)) -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" "$scratch" "$corpus"; then
    echo "== $name FAILED (artifacts in $artifacts)"
    status=1
  fi
  rm -rf "$scratch"
done
if [ "$found" = 0 ]; then
  echo "no fuzz targets in $build/fuzz (configure with -DLUMASCOPE_FUZZ=ON, CC=clang CXX=clang++)"
  exit 1
fi
exit $status
