"""The size and pixels of a PNG picture, for the example jobs' checks of the frames they render."""

import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(path):
    """(width, height) of the PNG file `path`; None when the file does not begin with a PNG signature and header."""
    with open(path, "rb") as png:
        head = png.read(24)
    if len(head) < 24 or head[:8] != SIGNATURE or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def _paeth(left, up, corner):
    estimate = left + up - corner
    pa, pb, pc = abs(estimate - left), abs(estimate - up), abs(estimate - corner)
    return left if pa <= pb and pa <= pc else (up if pb <= pc else corner)


def png_pixels(path):
    """(width, height, channels, rows) of an 8-bit RGB or RGBA PNG without interlacing, as the engine's renderer
    writes them, each row the bytes of its pixels; None for another PNG or a file that is none or is cut short."""
    with open(path, "rb") as png:
        data = png.read()
    if data[:8] != SIGNATURE:
        return None
    offset, header, compressed = 8, None, bytearray()
    while offset + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        body = data[offset + 8:offset + 8 + length]
        if len(body) < length:
            return None
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body[:13]) if length >= 13 else None
        elif kind == b"IDAT":
            compressed += body
        elif kind == b"IEND":
            break
        offset += 12 + length
    if header is None:
        return None
    width, height, depth, colour, _, _, interlace = header
    channels = {2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace != 0:
        return None
    try:
        raw = zlib.decompress(bytes(compressed))
    except zlib.error:
        return None
    stride = width * channels
    if len(raw) < height * (stride + 1):
        return None
    rows, previous = [], bytes(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind > 4:
            return None
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            corner = previous[x - channels] if x >= channels else 0
            predictor = (0, left, previous[x], (left + previous[x]) // 2, _paeth(left, previous[x], corner))[kind]
            line[x] = (line[x] + predictor) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows
