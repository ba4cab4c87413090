"""The tests' own G-code: small inputs built to show a fault, and a seeded generator of
realistic files of any size, so that every test does real work without a corpus beside the
checkout."""

import random

# Distinct text all along, so that a lost, doubled or reordered 4096-byte block shows.
LONG_LINE = b"".join(b"%06d;" % number for number in range(1429))[:10000] + b"\n"


def complete_lines(data):
    """What Load echoes of data: everything up to and including its last line feed."""
    return data[:data.rfind(b"\n") + 1]


def line_lengths(data):
    """The lengths of data's complete lines, line feed included; only a line feed ends a line."""
    return [len(line) + 1 for line in data.split(b"\n")[:-1]]


def numbered_line(number, length):
    """A line of exactly length bytes, line feed included, whose text shows where it came from."""
    text = b"G1 X%d" % number
    return (text + b" " + b"Y" * length)[:length - 1] + b"\n"


def lines_of(*lengths):
    return b"".join(numbered_line(number, length) for number, length in enumerate(lengths))


# Line ends on both sides of the first block boundary; a line from byte 5096 to 12096 that spans the
# second and third; short lines around the third boundary at 12288.
BLOCKS = lines_of(*[100] * 40, 96, *[100] * 10, 7000, *[100] * 50)
assert BLOCKS.index(b"\n", 4000) + 1 == 4096 and len(BLOCKS) == 17096


class Generator:
    """Lines as slicers and CAM programs write them: a header of comments and settings, moves with
    coordinates, extrusion and feed rates, arcs, fan and temperature codes, tool changes, and now and
    then what real files also hold: comments in parentheses, blank lines, tabs, CR LF line ends, a
    lone CR, UTF-8 and bytes that are not, NUL, and comment lines longer than a 4096-byte block."""

    def __init__(self, seed, odd_bytes=True, long_lines=True):
        self.random = random.Random(seed)
        self.odd_bytes = odd_bytes
        self.long_lines = long_lines
        self.position = [150.0, 150.0, 0.2]
        self.extruded = 0.0
        self.tool = 0
        self.line_end = b"\n"

    def number(self, value, places=3):
        return (b"%.*f" % (places, value)).rstrip(b"0").rstrip(b".") or b"0"

    def header(self):
        return [b"; generated for the echo tests", b"G21 ; millimetres", b"G90", b"M82", b"M140 S60",
                b"M104 S210 T0", b"M190 S60", b"M109 S210 T0", b"G28", b"G92 E0"]

    def move(self):
        choose = self.random
        axes = []
        for index, name in enumerate(b"XYZ"):
            if index < 2 or choose.random() < 0.05:
                step = choose.uniform(-15, 15) if index < 2 else choose.choice((0.2, -0.2, 0.3))
                self.position[index] = max(0.2 if index == 2 else 0.0, min(300.0, self.position[index] + step))
                axes.append(b"%c%s" % (name, self.number(self.position[index])))
        if choose.random() < 0.15:
            return b"G0 F9000 " + b" ".join(axes)
        self.extruded += choose.uniform(0.01, 0.9)
        words = [b"G1", *axes, b"E" + self.number(self.extruded, 5)]
        if choose.random() < 0.1:
            words.append(b"F%d" % choose.choice((1200, 1800, 2400, 3600)))
        return b" ".join(words)

    def arc(self):
        choose = self.random
        return b"%s X%s Y%s I%s J%s E%s" % (choose.choice((b"G2", b"G3")), self.number(choose.uniform(0, 300)),
                                            self.number(choose.uniform(0, 300)), self.number(choose.uniform(-9, 9)),
                                            self.number(choose.uniform(-9, 9)), self.number(self.extruded, 5))

    def tool_change(self):
        self.tool = 1 - self.tool
        return [b"; tool change", b"M104 S180 T%d" % (1 - self.tool), b"T%d" % self.tool, b"M6 T%d" % self.tool,
                b"G92 E0"]

    def long_comment(self):
        # Like a preview image embedded as base64 on one line.
        alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
        length = self.random.randint(4097, 13000)
        return b"; thumbnail " + bytes(self.random.choice(alphabet) for _ in range(length))

    def odd(self):
        return self.random.choice([
            b"",
            b"(comment in parentheses)",
            b"G1\tX10\tY10 ; tabs between words",
            b"; D\xc3\xbcse 0,4 mm",
            b"; latin-1 \xe9t\xe9, a stray \x80 and \xff\xfe",
            b"M117 nul\x00inside",
            b"G1 X1\rY1 ; a lone carriage return",
        ])

    def lines(self):
        """An endless run of lines, each with its own line end (LF, or CR LF in stretches)."""
        for line in self.header():
            yield line + self.line_end
        while True:
            roll = self.random.random()
            if roll < 0.002:
                lines = self.tool_change()
            elif roll < 0.004 and self.long_lines:
                lines = [self.long_comment()]
            elif roll < 0.02 and self.odd_bytes:
                lines = [self.odd()]
            elif roll < 0.03:
                lines = [self.random.choice((b"M106 S255", b"M107", b";LAYER_CHANGE", b"; layer %d" % int(
                    self.position[2] * 5)))]
            elif roll < 0.06:
                lines = [self.arc()]
            else:
                lines = [self.move()]
            if self.random.random() < 0.005:
                self.line_end = b"\r\n" if self.line_end == b"\n" else b"\n"
            for line in lines:
                yield line + self.line_end


def realistic(size, seed=1, final_line_feed=True, **kinds):
    """About size bytes of realistic G-code from the seed; without final_line_feed it ends with an
    unterminated line, which Load leaves out."""
    content = bytearray()
    for line in Generator(seed, **kinds).lines():
        if len(content) + len(line) > size and content:
            break
        content += line
    if not final_line_feed:
        content += b"G1 X0 Y0 ; no line feed"
    return bytes(content)


# Generated files for the echo: what each shows when it comes out wrong.
GENERATED = [
    ("plain moves, LF and CR LF stretches", realistic(64 * 1024, seed=2, odd_bytes=False, long_lines=False)),
    ("comments, tabs, CR LF stretches, NUL and non-UTF-8 bytes", realistic(256 * 1024, seed=3, long_lines=False)),
    ("lines longer than a block", realistic(256 * 1024, seed=4, odd_bytes=False)),
    ("everything, with an unterminated last line", realistic(512 * 1024, seed=5, final_line_feed=False)),
]
