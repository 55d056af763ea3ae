#!/usr/bin/env bash
# Renders the icon from plorin-server.svg into the PNG sizes that the window, the Linux desktop and
# Windows use, and packs the Windows ones into plorin-server.ico. Run after changing the SVG; the
# results are kept in the repository, so a build needs none of these tools.
# Needs rsvg-convert (Debian: librsvg2-bin) and python3.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" plorin-server.svg -o "plorin-server-$size.png"
done
python3 - <<'PY'
import struct
sizes = [16, 24, 32, 48, 64, 128, 256]
images = [open(f"plorin-server-{s}.png", "rb").read() for s in sizes]
header = struct.pack("<HHH", 0, 1, len(images))
offset = len(header) + 16 * len(images)
entries = b""
for size, data in zip(sizes, images):
    entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
open("plorin-server.ico", "wb").write(header + entries + b"".join(images))
PY
