#!/usr/bin/env bash
# package.sh [DIR]: a Release build with Unix Makefiles, warnings as errors, into DIR
# (build-release), and its Debian package DIR/lumascope_<version>_<arch>.deb, checked: unpacked
# into a temporary root it holds the two programs and the samples and nothing else, its
# Depends name the libraries they link, and its demo host shows the samples with its own
# plug-in on a private X server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
dir=${1:-build-release}

if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DLUMASCOPE_WERROR=ON \
    >/dev/null
fi
cmake --build "$dir" --parallel "$(nproc)"
rm -f "$dir"/lumascope_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/lumascope_*.deb)

fail() {
  echo "package: $*" >&2
  exit 1
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp/root"

expected=$({
  echo ./usr/bin/lumascope
  echo ./usr/bin/lumascope-host
  ls samples | grep -E '\.(jpg|png|gif|webp|tif|bmp|heic|avif|jxl)$' |
    sed 's|^|./usr/share/lumascope/samples/|'
} | sort)
contents=$(cd "$tmp/root" && find . -type f | sort)
if [ "$contents" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$contents") >&2 || true
  fail "the package holds other files than the programs and the samples"
fi

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6core6 libqt6gui6 libqt6widgets6 libjpeg62-turbo libspng0 libgif7 libtiff6 \
  libwebp7 libwebpdemux2 libheif1 libjxl0.7 liblcms2-2 libsimdjson14 libx11-6; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

# The packaged host finds the packaged plug-in beside it.
if ! "$tmp/root/usr/bin/lumascope-host" --screenshots "$tmp/shots" \
  "$tmp/root/usr/share/lumascope/samples" >"$tmp/host.out" 2>&1; then
  cat "$tmp/host.out" >&2
  fail "the packaged programs did not show the samples"
fi
[ "$(ls "$tmp/shots" | wc -l)" -eq "$(ls "$tmp/root/usr/share/lumascope/samples" | wc -l)" ] ||
  fail "a screenshot is missing"
echo "package: $deb"
echo "package: Depends: $depends"
