#!/bin/sh
# Renders the bitmap pictures of Vireon from their SVG sources under
# assets/sources/ and writes them as 24-bit RGB PNG files without an alpha
# channel, at their exact pixel sizes, next to the vector pictures under
# assets/pictures/ and assets/icons/.
#
# A developer tool: the rendered PNG files are committed, the build does not
# run this script. Needs rsvg-convert (librsvg2-bin) and ImageMagick's
# convert and identify.
#
# Usage: tools/assets/render-pictures.sh
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
src=$root/assets/sources
pics=$root/assets/pictures
icons=$root/assets/icons

for tool in rsvg-convert convert identify; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing tool: $tool" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

NAVY='#00007F'     # the bitmaps' surround on the main window
WHITE='#FFFFFF'

failures=0

# render <svg> <png> <width> <height> <background>
render() {
    svg=$1 png=$2 w=$3 h=$4 bg=$5
    mkdir -p "$(dirname "$png")"
    rsvg-convert --width "$w" --height "$h" --background-color "$bg" \
        "$svg" --output "$tmp/out.png"
    convert "$tmp/out.png" -background "$bg" -alpha remove -alpha off \
        -depth 8 -strip -define png:color-type=2 "PNG24:$png"
    got=$(identify -format '%w %h %[channels] %z' "$png")
    if [ "$got" != "$w $h srgb 8" ]; then
        echo "FAIL $png: got '$got', want '$w $h srgb 8'" >&2
        failures=$((failures + 1))
    else
        echo "ok   ${png#"$root"/} ${w}x${h}"
    fi
}

# Program icon: one vector source. The window's own icon at the drawing's
# size, and one bitmap for each size of the hicolor icon theme's application
# icons (assets/CMakeLists.txt installs them), so no desktop has to scale one.
render "$icons/vireon.svg" "$icons/vireon.png" 150 150 "$WHITE"
for size in 16 22 24 32 48 64 128 256 512; do
    render "$icons/vireon.svg" "$icons/vireon-$size.png" "$size" "$size" "$WHITE"
done

# Main window bitmaps, painted navy around their subject.
while read -r name w h; do
    render "$src/Form1/$name.svg" "$pics/Form1/$name.png" "$w" "$h" "$NAVY"
done <<LIST
Image1 1015 557
Image6 22 20
imgnet 19 16
imgsbar 102 17
imgbrowse1 64 18
imgbrowse2 64 18
imgbrowse3 62 16
LIST

# About window logo.
render "$src/frmAbout/Image1.svg" "$pics/frmAbout/Image1.png" 158 307 "$WHITE"

# Channel information board: stand-in logos.
while read -r name w h; do
    render "$src/frmcinfo/$name.svg" "$pics/frmcinfo/$name.png" "$w" "$h" "$WHITE"
done <<LIST
Image2 47 34
Image3 35 26
Image4 79 19
Image5 75 18
Image7 450 500
Image8 132 99
Image9 139 82
Image10 680 640
Image11 225 173
Image12 200 100
Image13 53 53
Image14 300 266
Image15 142 114
Image16 132 99
Image17 520 157
Image18 800 334
Image19 199 200
LIST

if [ "$failures" -ne 0 ]; then
    echo "$failures picture(s) failed" >&2
    exit 1
fi
