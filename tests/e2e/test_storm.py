"""An input storm on the renderer window while Load is blocked: every click and key is held,
then handled in arrival order once Load returns, while the visualizer window answers."""

import os
import random
import unittest

from harness import (LOAD_ROW, MISSING, VISUALIZER, FifoCase, holds_for, run, visualizer_painted, wait_until,
                     window_info)

EVENTS = 500
# Gestures on a closed menu; each leaves it closed again. Dropping, doubling or swapping any of
# their events changes how many Loads they choose or leaves the menu open for the next one.
# Each is (name, steps, Loads chosen); a step is a key name, or "file" / "load" for a click on
# "File" / on the "Load" row.
GESTURES = [
    ("alt down return", ["Alt", "Down", "Return"], 1),
    ("alt down keypad enter", ["Alt", "Down", "KP_Enter"], 1),
    ("alt down space", ["Alt", "Down", "space"], 1),
    ("alt down down up return", ["Alt", "Down", "Down", "Up", "Return"], 1),
    ("click file, click load", ["file", "load"], 1),
    ("click file, down return", ["file", "Down", "Return"], 1),
    ("alt, click load", ["Alt", "load"], 1),
    ("alt alt", ["Alt", "Alt"], 0),
    ("alt return", ["Alt", "Return"], 0),
    ("alt down escape return", ["Alt", "Down", "Escape", "Return"], 0),
    ("click file twice", ["file", "file"], 0),
    ("click file, escape down return", ["file", "Escape", "Down", "Return"], 0),
    ("down return on the closed menu", ["Down", "Return"], 0),
]
# Leaves the menu open on the quit item, so that one more Return ends the program.
LAST_GESTURE = ["Alt", "Down", "Down"]


def storm(seed=500):
    """Gestures in a fixed random order, at least EVENTS clicks and keys in all, ending with
    LAST_GESTURE; and the number of Loads they choose."""
    chooser = random.Random(seed)
    steps, loads = [], 0
    while len(steps) + len(LAST_GESTURE) < EVENTS:
        _, gesture, chosen = chooser.choice(GESTURES)
        steps += gesture
        loads += chosen
    return steps + LAST_GESTURE, loads


def xdotool_chain(steps, points):
    """One xdotool command line for the steps; "double" is a double click on "File". The pointer
    rests off the menu between clicks: an item under it would be highlighted when the menu opens."""
    chain = []
    for step in steps:
        if step in ("file", "load"):
            chain += ["mousemove", *map(str, points[step]), "click", "1"]
        elif step == "double":
            chain += ["mousemove", *map(str, points["file"]), "click", "--repeat", "2", "--delay", "80", "1"]
        else:
            chain += ["key", "--delay", "5", step]
            continue
        chain += ["mousemove", *map(str, points["rest"])]
    return chain


class HeldInputTest(FifoCase):
    def start_with_points(self):
        """The program, with the visualizer out of the way, and where its clicks go: "file", the
        "load" row of the open menu, and "rest", a point away from the menu."""
        program = self.start()
        run("xdotool", "windowmove", "--sync", str(program.visualizer), "1300", "50")
        renderer = window_info(program.renderer)
        program.click_file()
        self.assertTrue(program.wait_popup(True), "the menu did not open")
        points = {
            "file": (renderer["x"] + 15, renderer["y"] + 10),
            "load": program.row_point(LOAD_ROW),
            "rest": (renderer["x"] + renderer["width"] - 40, renderer["y"] + renderer["height"] - 40),
        }
        return program, points

    def start_blocked_load(self):
        """The program with a Load blocked reading a FIFO, and the FIFO's write end."""
        program, points = self.start_with_points()
        os.mkfifo(program.path)
        program.click_row(LOAD_ROW)
        writer = self.writer(program, "Load did not open the file")
        run("xdotool", "mousemove", "--sync", *map(str, points["rest"]))
        self.assertEqual(int(run("xdotool", "getwindowfocus")), program.renderer)
        return program, points, writer

    def assertVisualizerRepaintsAfterResize(self, program, width, height):
        run("xdotool", "windowsize", "--sync", str(program.visualizer), str(width), str(height))
        self.assertTrue(wait_until(lambda: window_info(program.visualizer)["height"] == height),
                        "the visualizer was not resized")
        self.assertTrue(wait_until(lambda: visualizer_painted(program, width, height)),
                        "the newly exposed part of the visualizer stays unpainted")


class StormTest(HeldInputTest):
    def test_storm_during_load_is_handled_in_order_afterwards(self):
        steps, loads = storm()
        # Replayed Loads read the FIFO, each once the test writes to it, until it disappears at a
        # known Load: the rest report the missing file.
        fed = loads // 2
        self.assertGreater(fed, 0)
        program, points, first = self.start_blocked_load()

        half = len(steps) // 2
        run("xdotool", *xdotool_chain(steps[:half], points))
        self.assertVisualizerRepaintsAfterResize(program, 900, 1200)
        self.assertEqual(int(run("xdotool", "getwindowfocus")), program.renderer, "the renderer lost the focus")
        run("xdotool", *xdotool_chain(steps[half:], points))
        self.assertTrue(holds_for(lambda: program.popup() is None and program.stdout() == b""),
                        "the renderer window handled input while Load was running")
        program.close_window(VISUALIZER)
        self.assertTrue(wait_until(lambda: window_info(program.visualizer) is None),
                        "the visualizer did not close while Load was running")
        self.assertIsNone(program.process.poll(), f"the program ended; stderr: {program.stderr()!r}")

        # Load 0 is the blocked one. Each Load gets a FIFO of its own: the one a Load reads stays
        # open until it returns, and a writer opened meanwhile would meet that old reader.
        expected = b""
        writer = first
        for number in range(fed + 1):
            if number:
                writer = self.writer(program, f"Load {number} of the {loads} replayed did not run; "
                                              f"stdout ends with {program.stdout()[-100:]!r}")
            os.unlink(program.path)
            if number < fed:
                os.mkfifo(program.path)
            content = b"G1 X%d Y%d\n" % (number, number)
            self.finish_load(writer, content)
            expected += content
        expected += MISSING * (loads - fed)
        self.assertTrue(program.wait_popup(True), "the storm's last gesture did not leave the menu open")
        self.assertEqual(program.wait_stdout(expected), expected)
        # Sent during the replay, the Return waits behind it.
        run("xdotool", "key", "Return")
        self.assertEndsNormally(program)
        self.assertEqual(program.stdout(), expected, "the last Return did not choose the highlighted quit item")


# Clicks on "File" and the menu's state after them: a double click is two clicks to the menu bar.
DOUBLE_CLICK_CASES = [
    ("double click", ["double"], False),
    ("click, then double click", ["file", "double"], True),
    ("two double clicks", ["double", "double"], False),
]


class DoubleClickTest(HeldInputTest):
    def test_double_clicks_held_during_load_end_as_they_do_at_once(self):
        for name, steps, open_after in DOUBLE_CLICK_CASES:
            with self.subTest(name, held=False):
                program, points = self.start_with_points()
                program.click_file()
                self.assertTrue(program.wait_popup(False))
                run("xdotool", *xdotool_chain(steps, points))
                self.assertTrue(program.wait_popup(open_after) and holds_for(
                    lambda: (program.popup() is not None) == open_after), f"the menu should be open: {open_after}")
                program.stop()
            with self.subTest(name, held=True):
                program, points, writer = self.start_blocked_load()
                # The replay's passing states are no answer; a Load chosen last tells that it is over, and
                # it is chosen only from the right state: Down and Return on the open menu, or Alt first
                # on the closed one.
                marker = ["Down", "Return"] if open_after else ["Alt", "Down", "Return"]
                run("xdotool", *xdotool_chain(steps + marker, points))
                self.assertTrue(holds_for(lambda: program.popup() is None), "the menu opened during Load")
                # The blocked Load keeps its FIFO open; the last Load reads a file of its own.
                os.unlink(program.path)
                with open(program.path, "wb") as marked:
                    marked.write(b"M1\n")
                self.finish_load(writer, b"G28\n")
                self.assertEqual(program.wait_stdout(b"G28\nM1\n"), b"G28\nM1\n",
                                 f"the menu should have been open: {open_after}")
                self.assertTrue(program.wait_popup(False) and holds_for(lambda: program.popup() is None))
                program.stop()


if __name__ == "__main__":
    unittest.main()
