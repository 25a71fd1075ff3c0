import unittest

from .framebuffer_pattern import expected_intensities, pattern_mismatches
from .report import ProbeReport


def rgb565_screendump(width, height, shear=0):
    """The pattern as a 16-bit (5:6:5) frame buffer shows in a screendump:
    each field widened to 8 bits by repeating its top bits. shear moves
    every row by that many pixels per row (a wrong line length)."""
    data = bytearray()
    for y in range(height):
        for x in range(width):
            r, g, b = expected_intensities((x + y * shear) % width, y)
            r5, g6, b5 = r >> 3, g >> 2, b >> 3
            data += bytes(((r5 << 3) | (r5 >> 2), (g6 << 2) | (g6 >> 4), (b5 << 3) | (b5 >> 2)))
    return f"P6\n{width} {height}\n255\n".encode() + bytes(data)


def probe(width, height):
    return ProbeReport([("screen_lfb", f"{width},{height},16,{width * 2}"), ("screen_colours", "5,11,6,5,5,0,0,0")])


class PatternTest(unittest.TestCase):
    def test_rows(self):
        rows = (
            ("the pattern", rgb565_screendump(40, 30), probe(40, 30), False),
            ("sheared rows", rgb565_screendump(40, 30, shear=1), probe(40, 30), True),
            ("another size", rgb565_screendump(40, 30), probe(40, 31), True),
        )
        for name, ppm, report, bad in rows:
            with self.subTest(name):
                self.assertEqual(bool(pattern_mismatches(ppm, report, step=3)), bad)

    def test_channels_swapped(self):
        ppm = bytearray(rgb565_screendump(40, 30))
        header = len(b"P6\n40 30\n255\n")
        for i in range(header, len(ppm), 3):
            ppm[i], ppm[i + 2] = ppm[i + 2], ppm[i]
        self.assertTrue(pattern_mismatches(bytes(ppm), probe(40, 30), step=3))


if __name__ == "__main__":
    unittest.main()
