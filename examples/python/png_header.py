"""The size of a PNG picture read from its header, for the example jobs' checks of the frames they render."""

import struct

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(path):
    """(width, height) of the PNG file `path`; None when the file does not begin with a PNG signature and header."""
    with open(path, "rb") as png:
        head = png.read(24)
    if len(head) < 24 or head[:8] != SIGNATURE or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])
