#!/bin/sh
# Re-creates the bundled sample pictures in the folder of this script with ImageMagick 6, and
# libheif's heif-enc (libheif-examples) for HEIC and AVIF.
# Usage: sh samples/make-samples.sh   (CONVERT=/path/to/convert to pick another binary)
set -eu
C=${CONVERT:-convert}
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A 480x320 diagonal gradient with a few soft circles and a big label.
card() { # out colour1 colour2 title subtitle
  "$C" -size 480x320 -define gradient:angle=135 "gradient:$2-$3" -alpha off \
    -fill '#ffffff22' -draw 'circle 90,80 90,150' -draw 'circle 400,250 400,330' \
    -draw 'circle 360,60 360,95' -fill '#ffffff14' -draw 'circle 200,300 200,390' \
    -gravity center -font DejaVu-Sans-Bold -pointsize 80 \
    -fill '#00000040' -annotate +3-17 "$4" -fill white -annotate +0-20 "$4" \
    -font DejaVu-Sans -pointsize 20 -fill '#ffffffe0' -annotate +0+48 "$5" -alpha off "$1"
}

card "$tmp/jpeg.png" '#1e3c72' '#2a9d8f' JPEG 'Lumascope sample picture'
"$C" "$tmp/jpeg.png" -strip -quality 82 -sampling-factor 2x2 01-jpeg.jpg

# Landscape with a red "up" band, stored turned 90 degrees counter-clockwise. The Exif
# segment (orientation 6: turn 90 degrees clockwise to show) is written by hand because
# ImageMagick 6 writes no Exif block of its own. It goes right after the JFIF APP0 segment.
"$C" -size 480x320 -define gradient:angle=135 'gradient:#0f2027-#2c5364' -alpha off \
  -fill '#ffffff18' -draw 'circle 90,230 90,300' -draw 'circle 420,260 420,300' \
  -fill '#e63946' -draw 'rectangle 0,0 479,56' \
  -gravity north -font DejaVu-Sans-Bold -pointsize 30 -fill white -annotate +0+10 '▲ UP ▲' \
  -gravity center -pointsize 64 -fill '#00000050' -annotate +3+15 'JPEG' \
  -fill white -annotate +0+12 'JPEG' \
  -font DejaVu-Sans -pointsize 20 -fill '#ffffffe0' \
  -annotate +0+72 'EXIF orientation 6 (stored sideways)' "$tmp/up.png"
"$C" "$tmp/up.png" -rotate -90 -strip -quality 82 -sampling-factor 2x2 "$tmp/stored.jpg"
{
  head -c 20 "$tmp/stored.jpg"
  # APP1, length 34: "Exif\0\0", big-endian TIFF header, IFD0 with one entry
  # (tag 0x0112 Orientation, type SHORT, count 1, value 6), no next IFD.
  printf '\377\341\000\042Exif\000\000MM\000\052\000\000\000\010'
  printf '\000\001\001\022\000\003\000\000\000\001\000\006\000\000\000\000\000\000'
  tail -c +21 "$tmp/stored.jpg"
} >02-jpeg-exif-orientation-6.jpg

# A rounded card with a drop shadow and a see-through circle on a transparent canvas.
"$C" -size 400x240 -define gradient:angle=135 'gradient:#f7971e-#ffd200' \
  \( -size 400x240 xc:black -fill white -draw 'roundrectangle 0,0 399,239 36,36' \
     -fill '#606060' -draw 'circle 320,70 320,110' \) \
  -alpha off -compose CopyOpacity -composite \
  \( +clone -background '#000000' -shadow 60x10+8+10 \) +swap \
  -background none -compose over -layers merge +repage -gravity center -extent 480x320 \
  -font DejaVu-Sans-Bold -pointsize 80 -fill '#00000040' -annotate +3-17 PNG \
  -fill white -annotate +0-20 PNG \
  -font DejaVu-Sans -pointsize 20 -fill '#6b4200' -annotate +0+48 'with transparency' \
  -strip PNG32:03-png.png

card "$tmp/gif.png" '#b24592' '#f15f79' GIF 'Lumascope sample picture'
"$C" "$tmp/gif.png" -strip +dither -colors 64 04-gif.gif

card "$tmp/webp.png" '#5f0a87' '#e4a5ff' WebP 'Lumascope sample picture'
"$C" "$tmp/webp.png" -strip -quality 80 05-webp.webp

card "$tmp/tiff.png" '#134e5e' '#71b280' TIFF 'Lumascope sample picture'
"$C" "$tmp/tiff.png" -strip -depth 8 -compress zip -define tiff:predictor=2 06-tiff.tif

# BMP has no useful compression for pictures like these: a smaller, 8-bit palette one.
card "$tmp/bmp.png" '#c94b4b' '#4b134f' BMP 'Lumascope sample picture'
"$C" "$tmp/bmp.png" -strip -resize 240x160 +dither -colors 256 -type Palette -compress none \
  BMP3:07-bmp.bmp

# HEIC (x265) and AVIF (aom) through libheif's heif-enc, from the card as an 8-bit PNG: from a
# 16-bit one heif-enc encodes 10 bits, on which aom, as libheif 1.15 sets it up, aborts.
card "$tmp/heic.png" '#0b486b' '#f56217' HEIC 'Lumascope sample picture'
"$C" "$tmp/heic.png" -depth 8 "PNG24:$tmp/heic8.png"
heif-enc -q 50 -o 08-heic.heic "$tmp/heic8.png" >/dev/null
card "$tmp/avif.png" '#3a1c71' '#ffaf7b' AVIF 'Lumascope sample picture'
"$C" "$tmp/avif.png" -depth 8 "PNG24:$tmp/avif8.png"
heif-enc -A -q 50 -o 09-avif.avif "$tmp/avif8.png" >/dev/null
# JPEG XL, lossy at distance 1, from a PPM: a PNG ImageMagick writes carries its gamma, which
# cjxl (libjxl-tools) would keep instead of sRGB.
card "$tmp/jxl.png" '#134e5e' '#71b280' 'JPEG XL' 'Lumascope sample picture'
"$C" "$tmp/jxl.png" -strip "$tmp/jxl.ppm"
cjxl --quiet -d 1 "$tmp/jxl.ppm" 10-jxl.jxl >/dev/null 2>&1
