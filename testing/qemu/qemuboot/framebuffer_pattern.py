"""The probe's frame-buffer pattern ("probe.pattern" on its command line),
computed here from the screen_info fields it reports, and compared with a
QMP screendump (binary PPM, 8 bits per channel).

Pixel (x, y) has the 8-bit intensities red = x & 0xff, green = y & 0xff and
blue = (x ^ y) & 0xff; a colour field of n bits holds the top n bits of its
intensity. A screendump widens each field to 8 bits, so a channel is
compared on the field's top n bits only.
"""

from .guest_dumps import ppm_size


def screen_fields(probe):
    """(width, height, depth, line length, [(size, position) x 4]) from the
    probe's screen_lfb and screen_colours keys."""
    width, height, depth, line_length = (int(v) for v in probe.get("screen_lfb", "0,0,0,0").split(","))
    values = [int(v) for v in probe.get("screen_colours", "0,0,0,0,0,0,0,0").split(",")]
    fields = [(values[i], values[i + 1]) for i in range(0, 8, 2)]
    return width, height, depth, line_length, fields


def expected_intensities(x, y):
    return (x & 0xff, y & 0xff, (x ^ y) & 0xff)


def _pixels(ppm):
    width, height = ppm_size(ppm)
    header_end = 0
    fields = 0
    # P6 <ws> width <ws> height <ws> maxval <one ws> data
    while fields < 4:
        while ppm[header_end:header_end + 1].isspace():
            header_end += 1
        while not ppm[header_end:header_end + 1].isspace():
            header_end += 1
        fields += 1
    return width, height, ppm[header_end + 1:]


def pattern_mismatches(ppm, probe, step=7, limit=10):
    """Pixels of the screendump that differ from the pattern, sampled every
    step pixels in both directions plus the last row and column, as
    [(x, y, seen RGB, expected intensities)], at most limit of them. A
    screendump whose size differs from screen_info's is one mismatch."""
    width, height, _, _, fields = screen_fields(probe)
    seen_width, seen_height, data = _pixels(ppm)
    if (seen_width, seen_height) != (width, height):
        return [("size", (seen_width, seen_height), (width, height))]
    xs = sorted(set(range(0, width, step)) | {width - 1})
    ys = sorted(set(range(0, height, step)) | {height - 1})
    bad = []
    for y in ys:
        for x in xs:
            offset = (y * width + x) * 3
            seen = tuple(data[offset:offset + 3])
            want = expected_intensities(x, y)
            for channel in range(3):
                size = min(fields[channel][0], 8)
                if size and seen[channel] >> (8 - size) != want[channel] >> (8 - size):
                    bad.append((x, y, seen, want))
                    break
            if len(bad) >= limit:
                return bad
    return bad
