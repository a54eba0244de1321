#!/usr/bin/env python3
"""Packs PNG images into one Windows icon file (.ico).

    make-ico.py OUT.ico IN.png...

Each PNG goes in as it is (an icon entry may hold PNG data since Windows Vista);
the size of each entry comes from the PNG's own header. Sizes above 255 are
written as 0, which the format reads as 256.
"""
import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(data, name):
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        sys.exit(f"make-ico: {name} is not a PNG image")
    width, height, depth = struct.unpack(">IIB", data[16:25])
    if not (0 < width <= 256 and 0 < height <= 256):
        sys.exit(f"make-ico: {name} is {width}x{height}; an icon image is at most 256x256")
    return width, height, depth


def main(argv):
    if len(argv) < 3:
        sys.exit("usage: make-ico.py OUT.ico IN.png...")
    images = []
    for name in argv[2:]:
        with open(name, "rb") as f:
            data = f.read()
        width, height, depth = png_size(data, name)
        images.append((width, height, data))
    images.sort(key=lambda image: image[0])
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    for width, height, data in images:
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(argv[1], "wb") as f:
        f.write(header + entries + b"".join(data for _, _, data in images))


if __name__ == "__main__":
    main(sys.argv)
