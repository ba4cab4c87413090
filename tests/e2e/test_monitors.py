"""Two monitors side by side on one X screen (xrandr --setmonitor), each with a
factor of its own (QT_SCREEN_SCALE_FACTORS): a window measures its size in
units times the factor of the monitor it is on, keeps its size in units when
moved onto the other one, its minimum size too, and is drawn to its last row
and column there; the drop-down opens below File on either monitor and with
the window across the boundary, as it does on a bare X server at that factor."""

import math
import re
import unittest

from harness import (LOAD_ROW, RENDERER, VISUALIZER, ProgramTest, client_size, last_row_and_column_drawn,
                     minimum_size_hint, paint_root_underneath, run, wait_until, window_info)
from sessions import Session, bare_popup_offset

# Each monitor, width by height; the left one is the first, and holds the screen's output.
MONITOR = (1600, 1400)
SIZES = {RENDERER: (640, 480), VISUALIZER: (480, 640)}
# The monitors' factors, left first, as QT_SCREEN_SCALE_FACTORS takes them.
FACTORS = ["1;2", "1;1.5", "1;1.33", "1.25;1.75", "2;1"]
SETUPS = [None, "openbox"]
# Sizes come as single-precision floats: 640 by 1.1 is a hair above 704, which is not 705 pixels.
TOLERANCE = 1 / 1024


def pixels(units, factor):
    return math.ceil(units * factor - TOLERANCE)


def monitor_at(x):
    """0 for the left monitor, 1 for the right one."""
    return 0 if x < MONITOR[0] else 1


def centre_monitor(window_id):
    """The monitor that holds the window's centre, whose factor the toolkit gives it."""
    info = window_info(window_id)
    return monitor_at(info["x"] + info["width"] // 2)


def sized_for_centre(window_id, factors):
    """Whether the renderer window has its size for the monitor that holds its centre."""
    factor = factors[centre_monitor(window_id)]
    return client_size(window_id) == tuple(pixels(units, factor) for units in SIZES[RENDERER])


def resize_steps(window_id):
    """The resize increment in the window's size hints; (1, 1) without one."""
    match = re.search(r"resize increment: (\d+) by (\d+)", run("xprop", "-id", str(window_id), "WM_NORMAL_HINTS"))
    return (int(match.group(1)), int(match.group(2))) if match else (1, 1)


def move(window_id, x, y):
    run("xdotool", "windowmove", "--sync", str(window_id), str(x), str(y))


def setups():
    """(window manager or None, QT_SCREEN_SCALE_FACTORS, the factors left and right)."""
    return [(window_manager, factors, [float(factor) for factor in factors.split(";")])
            for window_manager in SETUPS for factors in FACTORS]


class MonitorTest(ProgramTest):

    def start_setup(self, window_manager):
        session = Session()
        self.addCleanup(session.stop)
        display = session.start_xvfb(f"{2 * MONITOR[0]}x{MONITOR[1]}x24")
        session.start_session_bus()
        session.use_display(display)
        # About 96 dpi each, in millimetres.
        width, height = (round(length * 25.4 / 96) for length in MONITOR)
        run("xrandr", "--setmonitor", "left", f"{MONITOR[0]}/{width}x{MONITOR[1]}/{height}+0+0", "screen")
        run("xrandr", "--setmonitor", "right", f"{MONITOR[0]}/{width}x{MONITOR[1]}/{height}+{MONITOR[0]}+0", "none")
        if window_manager:
            session.start_window_manager(window_manager, display)
        paint_root_underneath()
        return session

    def start_split(self, session, factors):
        return self.start(env={**session.env, "QT_SCREEN_SCALE_FACTORS": factors, "QT_SCALE_FACTOR": None,
                               "QT_SCALE_FACTOR_ROUNDING_POLICY": None, "QT_ENABLE_HIGHDPI_SCALING": None,
                               "QT_USE_PHYSICAL_DPI": None})

    def assertSizeOn(self, window_id, size, factor, message):
        expected = tuple(pixels(units, factor) for units in size)
        self.assertTrue(wait_until(lambda: client_size(window_id) == expected, 5.0),
                        f"{message}: {client_size(window_id)}, not {expected}")

    def test_a_window_keeps_its_size_in_units_on_the_other_monitor(self):
        for window_manager, listed, factors in setups():
            with self.subTest(window_manager=window_manager or "none", factors=listed):
                session = self.start_setup(window_manager)
                program = self.start_split(session, listed)
                for title, window in ((RENDERER, program.renderer), (VISUALIZER, program.visualizer)):
                    self.check_moves(title, window, factors)
                self.assertEqual(program.stderr(), b"")
                program.stop()
                session.stop()

    def check_moves(self, title, window, factors):
        size = SIZES[title]
        move(window, 100, 100)
        self.assertSizeOn(window, size, factors[0], f"{title} on the left monitor")
        left_minimum = wait_until(lambda: minimum_size_hint(window))
        move(window, MONITOR[0] + 100, 100)
        self.assertSizeOn(window, size, factors[1], f"{title} moved onto the right monitor")
        # The same minimum in units, rounded up to pixels on each monitor: less than a unit apart.
        self.assertTrue(wait_until(lambda: all(abs(left / factors[0] - right / factors[1]) < 1 for left, right
                                               in zip(left_minimum, minimum_size_hint(window))), 5.0),
                        f"{title}: minimum size {left_minimum} on the left, {minimum_size_hint(window)} on the right")
        run("xdotool", "windowraise", str(window))
        self.assertTrue(wait_until(lambda: last_row_and_column_drawn(window), 5.0),
                        f"{title} on the right monitor: the last row or column is not drawn")
        move(window, 100, 100)
        self.assertSizeOn(window, size, factors[0], f"{title} moved back onto the left monitor")
        # Resized by hand, it keeps that size in units. The toolkit's hints for the factor come with its
        # steps, until the program takes them out; a window manager holds a resize meanwhile to them.
        self.assertTrue(wait_until(lambda: resize_steps(window) == (1, 1), 5.0), f"{title}: resize steps left")
        run("xdotool", "windowsize", str(window), "701", "503")
        self.assertTrue(wait_until(lambda: client_size(window) == (701, 503), 5.0),
                        f"{title}: resized to {client_size(window)}")
        move(window, MONITOR[0] + 100, 100)
        self.assertSizeOn(window, (701 / factors[0], 503 / factors[0]), factors[1],
                          f"{title}, resized, moved onto the right monitor")

    def test_the_drop_down_opens_below_file_on_either_monitor_and_across(self):
        expected = {}
        for window_manager, listed, factors in setups():
            with self.subTest(window_manager=window_manager or "none", factors=listed):
                for factor in factors:
                    if factor not in expected:
                        expected[factor] = bare_popup_offset({"QT_SCREEN_SCALE_FACTORS": str(factor)})
                session = self.start_setup(window_manager)
                program = self.start_split(session, listed)
                # Out of the way, almost wholly off the screen.
                move(program.visualizer, 2 * MONITOR[0] - 40, MONITOR[1] - 40)
                program.write_file(b"G28\n")
                # Wholly on the left; across the boundary, File on the left and the centre on either side,
                # before and after the window takes its size for that side; wholly on the right.
                widths = [pixels(SIZES[RENDERER][0], factor) for factor in factors]
                for name, x in (("left", 100), ("across, centre left", MONITOR[0] - widths[0] // 2 - 100),
                                ("across, centre right", MONITOR[0] - min(widths) // 2 + 100),
                                ("right", MONITOR[0] + 100)):
                    with self.subTest(window_manager=window_manager or "none", factors=listed, place=name):
                        self.check_drop_down(program, x, factors, expected)
                self.assertEqual(program.stderr(), b"")
                program.stop()
                session.stop()

    def check_drop_down(self, program, x, factors, expected):
        move(program.renderer, x, 200)
        self.assertTrue(wait_until(lambda: sized_for_centre(program.renderer, factors), 5.0),
                        f"not sized for the monitor that holds its centre: {window_info(program.renderer)}")
        program.focus(program.renderer)
        program.click_file()
        self.assertTrue(program.wait_popup(True), "a click on File did not open the menu")
        self.assertOpensAt(program, expected[factors[centre_monitor(program.renderer)]], "")
        echoed = program.stdout() + b"G28\n"
        program.click_row(LOAD_ROW)
        self.assertTrue(program.wait_popup(False), "the menu did not close")
        self.assertEqual(program.wait_stdout(echoed), echoed, "Load did not echo")

if __name__ == "__main__":
    unittest.main()
