#!/usr/bin/env bash
# build.sh DIR [cmake options...] [-- targets...]: configures and builds into DIR. A new DIR is
# set up for Ninja; an existing one keeps its generator and takes the options given again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  options+=("$1")
  shift
done
[ $# -gt 0 ] && shift
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "${options[@]}" >/dev/null
elif [ ${#options[@]} -gt 0 ]; then
  cmake -S "$root" -B "$dir" "${options[@]}" >/dev/null
fi
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
