"""The frame checks of the dam-break example: the size of a frame comes from its PNG header, its pixels from its
data, a frame that is missing, no PNG file or of the wrong size fails the run, and so does a last frame that does not
differ from itself rendered without the liquid."""

import os
import struct
import sys
import zlib

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

import dam_break_render as job  # noqa: E402
from png_header import png_pixels, png_size  # noqa: E402


def paeth(left, up, corner):
    estimate = left + up - corner
    pa, pb, pc = abs(estimate - left), abs(estimate - up), abs(estimate - corner)
    return left if pa <= pb and pa <= pc else (up if pb <= pc else corner)


def filtered(row, previous, kind, channels):
    """`row` coded with PNG filter `kind` against the row above."""
    out = bytearray()
    for x, value in enumerate(row):
        left = row[x - channels] if x >= channels else 0
        up = previous[x]
        corner = previous[x - channels] if x >= channels else 0
        predictor = [0, left, up, (left + up) // 2, paeth(left, up, corner)][kind]
        out.append((value - predictor) & 0xFF)
    return bytes([kind]) + bytes(out)


def write_png(path, rows, channels, kinds):
    """An 8-bit PNG (RGB for 3 channels, RGBA for 4) of `rows` (bytes each), row y coded with kinds[y]."""
    height = len(rows)
    width = len(rows[0]) // channels
    raw = bytearray()
    previous = bytes(len(rows[0]))
    for row, kind in zip(rows, kinds):
        raw += filtered(row, previous, kind, channels)
        previous = row

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, 8, {3: 2, 4: 6}[channels], 0, 0, 0)
    compressed = zlib.compress(bytes(raw))
    # The pixels split over two data chunks, as encoders do for large images.
    with open(path, "wb") as png:
        png.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", compressed[:7])
                  + chunk(b"IDAT", compressed[7:]) + chunk(b"IEND", b""))


def varied_rows(width, height, channels):
    return [bytes((37 * x + 101 * y + 7 * (x % channels) ** 2) & 0xFF for x in range(width * channels))
            for y in range(height)]


@pytest.mark.parametrize("channels", [3, 4])
def test_the_size_comes_from_the_header(tmp_path, channels):
    path = str(tmp_path / "frame.png")
    write_png(path, varied_rows(5, 10, channels), channels, [0, 1, 2, 3, 4, 4, 3, 2, 1, 0])
    assert png_size(path) == (5, 10)


@pytest.mark.parametrize("content", [b"", b"not a picture", b"\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0",
                                     b"\x89PNG\r\n\x1a\n\0\0\0\x0dIDAT" + bytes(8)])
def test_a_file_that_is_no_png_or_is_cut_short_has_no_size(tmp_path, content):
    path = tmp_path / "000000.png"
    path.write_bytes(content)
    assert png_size(str(path)) is None


def test_missing_wrong_sized_and_foreign_frames_fail(tmp_path):
    folder = str(tmp_path)
    write_png(os.path.join(folder, "000000.png"), varied_rows(4, 2, 4), 4, [4, 4])
    (tmp_path / "000001.png").write_bytes(b"not a picture")
    write_png(os.path.join(folder, "000002.png"), varied_rows(3, 2, 3), 3, [0, 0])
    failures = job.check_frames(folder, [0, 1, 2, 3], (4, 2))
    assert failures == [
        f"frame 1: {os.path.join(folder, '000001.png')} is no PNG file",
        "frame 2: 3 x 2 pixels instead of 4 x 2",
        f"frame 3: {os.path.join(folder, '000003.png')} is missing",
    ]
    assert job.check_frames(folder, [0], (4, 2)) == []


@pytest.mark.parametrize("channels", [3, 4])
def test_the_pixels_come_back_through_every_filter(tmp_path, channels):
    path = str(tmp_path / "frame.png")
    rows = varied_rows(6, 10, channels)
    write_png(path, rows, channels, [0, 1, 2, 3, 4, 4, 3, 2, 1, 0])
    assert png_pixels(path) == (6, 10, channels, rows)
    # Cut inside the pixel data: no pixels rather than a guess.
    data = open(path, "rb").read()
    (tmp_path / "cut.png").write_bytes(data[:len(data) - 20])
    assert png_pixels(str(tmp_path / "cut.png")) is None


def flat_rows(width, height, colour):
    return [bytes(colour * width) for _ in range(height)]


@pytest.mark.parametrize("changed, passes", [(0, False), (3, False), (4, True), (200, True)])
def test_a_frame_that_does_not_differ_from_itself_without_the_liquid_draws_no_liquid(tmp_path, changed, passes):
    # 10 x 20 pixels: 4 changed pixels are the 2 % that counts as liquid drawn; a step of LIQUID_STEP is no change.
    without = flat_rows(10, 20, (90, 90, 90, 255))
    write_png(str(tmp_path / "without.png"), without, 4, [0] * 20)
    liquid = [bytearray(row) for row in without]
    for pixel in range(changed):
        liquid[pixel // 10][4 * (pixel % 10) + 2] = 150
    liquid[19][0] = 90 + job.LIQUID_STEP
    write_png(str(tmp_path / "000001.png"), [bytes(row) for row in liquid], 4, [1] * 20)
    failures = job.check_liquid_drawn(1, str(tmp_path / "000001.png"), str(tmp_path / "without.png"))
    if passes:
        assert failures == []
    else:
        assert failures == [f"frame 1: the liquid is not drawn ({changed * 0.5:.1f} % of the pixels differ from the "
                            "frame without the liquid, fewer than 2 %)"]
    # Pictures of other sizes cannot be compared.
    write_png(str(tmp_path / "small.png"), without[:10], 4, [0] * 10)
    assert job.check_liquid_drawn(1, str(tmp_path / "000001.png"), str(tmp_path / "small.png")) == [
        "frame 1: its pixels cannot be read or do not match those without the liquid"]
