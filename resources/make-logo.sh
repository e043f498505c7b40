#!/usr/bin/env bash
# Draws the About box logo (24-bit BMP, 156x48, and a 312x96 copy for scale factor 2) with ImageMagick.
# The white parts take the dialog's face colour at run time (multiply tint), so the ground is white.
set -euo pipefail
cd "$(dirname "$0")"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
small=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
draw() {  # scale, output
  local s=$1 out=$2
  convert -size $((156 * s))x$((48 * s)) xc:white \
    -fill '#1f3f8f' -draw "roundrectangle $((4 * s)),$((8 * s)) $((40 * s)),$((40 * s)) $((6 * s)),$((6 * s))" \
    -fill '#c8a02a' -draw "rectangle $((40 * s)),$((18 * s)) $((48 * s)),$((30 * s))" \
    -fill white -draw "circle $((22 * s)),$((20 * s)) $((22 * s)),$((25 * s))" \
    -fill white -draw "polygon $((19 * s)),$((22 * s)) $((25 * s)),$((22 * s)) $((27 * s)),$((34 * s)) $((17 * s)),$((34 * s))" \
    -fill '#1f3f8f' -font "$font" -pointsize $((19 * s)) -annotate +$((54 * s))+$((27 * s)) 'TOKARIX' \
    -fill '#404040' -font "$small" -pointsize $((10 * s)) -annotate +$((55 * s))+$((41 * s)) 'PIN Tool' \
    -type TrueColor -alpha off -depth 8 "BMP3:$out"
}
draw 1 logo.bmp
draw 2 logo@2x.bmp
