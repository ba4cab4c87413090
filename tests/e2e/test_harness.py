"""The harness's reading of the drop-down's rows from its pixels, on pictures drawn as the
toolkit draws the menu (frame, items, separator, a highlighted item's band), at scale 1 and 2;
and a program whose windows never show, which the harness must end and clean up after itself.
Needs no X server."""

import os
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

import harness
from harness import LOAD_ROW, QUIT_ROW, SEPARATOR_ROW, menu_rows

BACKGROUND, FRAME, INK, SEPARATOR, BAND, BAND_EDGE = 255, 99, 40, 195, 124, 99


def menu_picture(scale=1, highlighted=None, separator=True, drawn=True):
    """A 120x52 menu (times scale) in grey levels: "Load" text in rows 7..16, the separator in row 25
    from x 5 to 114, the quit item's text in rows 34..43; highlighted (LOAD_ROW or QUIT_ROW) fills
    that item's band, edges included, up to the separator. Returns (width, height, rows, middles)."""
    width, height = 120 * scale, 52 * scale
    picture = [bytearray([BACKGROUND] * width) for _ in range(height)]
    if not drawn:
        return width, height, [bytes(row) for row in picture], None
    bands = {LOAD_ROW: (0, 25), QUIT_ROW: (26, 51)}
    texts = {LOAD_ROW: (7, 17), QUIT_ROW: (34, 44)}
    for row in range(height):
        picture[row][0] = picture[row][width - 1] = FRAME
    picture[0][:] = picture[height - 1][:] = bytes([FRAME] * width)
    if highlighted:
        first, end = bands[highlighted]
        for row in range(first * scale, end * scale):
            picture[row][:] = bytes([BAND] * width)
        picture[first * scale][:] = picture[end * scale - 1][:] = bytes([BAND_EDGE] * width)
    for first, end in texts.values():
        for row in range(first * scale, end * scale):
            for x in range(40 * scale, 80 * scale, 3):
                picture[row][x] = INK
    if separator:
        for row in range(25 * scale, 26 * scale):
            picture[row][5 * scale:115 * scale] = bytes([SEPARATOR] * (110 * scale))
    middles = {LOAD_ROW: 11 * scale, SEPARATOR_ROW: 25 * scale, QUIT_ROW: 38 * scale}
    return width, height, [bytes(row) for row in picture], middles


class MenuRowsTest(unittest.TestCase):
    def test_rows_are_found_in_the_pictures(self):
        # A row found must lie inside what is drawn of it: within this many pixels (times the scale)
        # of the middle of the item's text, or on the separator itself.
        tolerance = {LOAD_ROW: 3, SEPARATOR_ROW: 0, QUIT_ROW: 3}
        cases = [
            ("nothing highlighted", {}),
            ("load highlighted, its band against the separator", {"highlighted": LOAD_ROW}),
            ("quit highlighted", {"highlighted": QUIT_ROW}),
            ("scale 2", {"scale": 2}),
            ("scale 2, load highlighted", {"scale": 2, "highlighted": LOAD_ROW}),
        ]
        for name, options in cases:
            with self.subTest(name):
                width, height, rows, middles = menu_picture(**options)
                found = menu_rows(width, height, rows)
                self.assertIsNotNone(found)
                for row, middle in middles.items():
                    self.assertLessEqual(abs(found[row] - middle), tolerance[row] * options.get("scale", 1),
                                         f"{row}: found {found[row]}, drawn around {middle}")

    def test_no_rows_until_the_menu_is_drawn(self):
        for name, options in [("not drawn yet", {"drawn": False}), ("no separator", {"separator": False})]:
            with self.subTest(name):
                width, height, rows, _ = menu_picture(**options)
                self.assertIsNone(menu_rows(width, height, rows))


class ProgramStartTest(unittest.TestCase):
    def test_a_program_without_windows_is_ended_and_its_folder_removed(self):
        scratch = tempfile.mkdtemp(prefix="gcode-harness-")
        self.addCleanup(shutil.rmtree, scratch, True)
        # Stands in for the program: it never opens a window, and runs until it is killed.
        stand_in = os.path.join(scratch, "no-windows")
        with open(stand_in, "w") as file:
            file.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(stand_in, 0o755)
        programs = os.path.join(scratch, "programs")
        os.mkdir(programs)
        started, real_popen = [], subprocess.Popen

        def popen(command, *arguments, **options):
            process = real_popen(command, *arguments, **options)
            started.append((command, process))
            return process
        # No X server here: the windows are looked for in vain, briefly.
        with mock.patch.object(harness, "PROGRAM", stand_in), mock.patch.object(harness, "TIMEOUT_FACTOR", 0.05), \
                mock.patch.object(harness.subprocess, "Popen", popen), mock.patch.object(tempfile, "tempdir", programs), \
                mock.patch.dict(os.environ, {"DISPLAY": ""}):
            with self.assertRaisesRegex(AssertionError, "did not appear"):
                harness.Program()
        program = next(process for command, process in started if command == [stand_in])
        running = program.poll() is None
        if running:
            program.kill()
            program.wait()
        self.assertFalse(running, "the program still runs")
        self.assertEqual(os.listdir(programs), [], "the program's folder is left")

if __name__ == "__main__":
    unittest.main()
