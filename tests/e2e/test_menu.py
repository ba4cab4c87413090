"""The renderer window's File menu, worked by mouse and keyboard, and the
window's event task that runs Load while both windows stay alive."""

import os
import re
import signal
import unittest

from harness import (LOAD_ROW, QUIT_ROW, RENDERER, SEPARATOR_ROW, VISUALIZER, FifoCase, ProgramTest, click_at, drag,
                     holds_for, key, move_pointer, run, visualizer_painted, wait_until, window_info)

CONTENT = b"G28\nG1 X1\n"
SECOND_CONTENT = b"G1 Y2\nM84\n"


def has_keysym(name):
    keymap = run("xkbcomp", "-xkb", os.environ["DISPLAY"], "-", check=False)
    return re.search(rf"key <\w+>\s*{{[^}}]*\b{name}\b", keymap) is not None


class MenuTest(ProgramTest):
    def start_with_file(self, content=CONTENT):
        program = self.start()
        program.write_file(content)
        return program

    def open_menu(self, program):
        program.click_file()
        self.assertTrue(program.wait_popup(True), "the menu did not open")
        return program.popup()

    def assertRunning(self, program):
        self.assertIsNone(program.process.poll(), f"the program ended; stderr: {program.stderr()!r}")

    def assertLoads(self, program, expected):
        self.assertEqual(program.wait_stdout(expected), expected)


class MouseTest(MenuTest):
    def test_click_on_file_opens_and_closes_the_menu(self):
        program = self.start_with_file()
        self.open_menu(program)
        program.click_file()
        self.assertTrue(program.wait_popup(False), "a second click on File did not close the menu")
        self.assertTrue(holds_for(lambda: program.popup() is None and program.stdout() == b""))
        self.assertRunning(program)

    def test_click_on_load_closes_the_menu_then_echoes_once(self):
        program = self.start_with_file()
        program.choose_load()
        self.assertLoads(program, CONTENT)
        self.assertTrue(holds_for(lambda: program.stdout() == CONTENT and program.popup() is None))

    def test_load_twice_echoes_twice_and_the_menu_is_ready_at_once(self):
        program = self.start_with_file()
        program.choose_load()
        self.assertLoads(program, CONTENT)
        program.choose_load()
        self.assertLoads(program, CONTENT * 2)

    def test_gestures_that_choose_nothing(self):
        def separator(program, menu):
            program.click_row(SEPARATOR_ROW)

        def right_button(program, menu):
            program.click_row(LOAD_ROW, button=3)

        def middle_button(program, menu):
            program.click_row(LOAD_ROW, button=2)

        def press_load_release_quit(program, menu):
            drag(program.row_point(LOAD_ROW), program.row_point(QUIT_ROW))

        def label_below(program, menu):
            info = window_info(program.renderer)
            click_at(info["x"] + info["width"] // 2, info["y"] + info["height"] * 2 // 3)

        def empty_menu_bar(program, menu):
            info = window_info(program.renderer)
            click_at(info["x"] + info["width"] - 40, info["y"] + 10)

        # gesture on the open menu, whether the menu is open afterwards (None: either way)
        cases = [
            (separator, True),
            (right_button, None),
            (middle_button, None),
            (press_load_release_quit, None),
            (label_below, False),
            (empty_menu_bar, False),
        ]
        for gesture, open_after in cases:
            with self.subTest(gesture.__name__):
                program = self.start_with_file()
                gesture(program, self.open_menu(program))
                if open_after is not None:
                    self.assertTrue(program.wait_popup(open_after), f"the menu should be open: {open_after}")
                self.assertTrue(holds_for(lambda: program.stdout() == b"" and program.process.poll() is None
                                          and (open_after is None or (program.popup() is not None) == open_after)),
                                f"stdout {program.stdout()!r}, exit {program.process.poll()}")
                # The gesture leaves nothing behind: the menu still works as usual.
                if program.popup() is not None:
                    program.click_file()
                    self.assertTrue(program.wait_popup(False))
                program.choose_load()
                self.assertLoads(program, CONTENT)
                program.stop()

    def test_click_on_a_menu_opened_under_the_resting_pointer_chooses(self):
        # Alt opens the menu under the pointer, which rests where the row shows; a click there, with no
        # move first, presses and releases on the row.
        for row, expected, ends in [(LOAD_ROW, CONTENT, False), (QUIT_ROW, b"", True)]:
            with self.subTest(row):
                program = self.start_with_file()
                self.open_menu(program)
                point = program.row_point(row)
                program.click_file()
                self.assertTrue(program.wait_popup(False))
                move_pointer(*point)
                program.focus(program.renderer)
                key("Alt")
                self.assertTrue(program.wait_popup(True), "Alt did not open the menu")
                run("xdotool", "click", "1")
                if ends:
                    self.assertEndsNormally(program)
                    self.assertEqual(program.stdout(), expected)
                    continue
                self.assertLoads(program, expected)
                self.assertTrue(program.wait_popup(False), "the menu stayed open")
                program.stop()

    def test_quit_row_ends_the_program(self):
        program = self.start_with_file()
        self.open_menu(program)
        program.click_row(QUIT_ROW)
        self.assertEndsNormally(program)
        self.assertEqual(program.stdout(), b"")


# Each step is a key and whether the menu is open once it has been handled
# (None: the program ends).
OPENED = [("Alt", True)]
KEYBOARD_CASES = [
    ("alt alone opens with nothing highlighted", OPENED + [("Return", False)], b""),
    ("alt again closes", OPENED + [("Alt", False)], b""),
    ("escape closes fully, down does not reopen", OPENED + [("Escape", False), ("Down", False)], b""),
    ("escape closes fully, return does nothing", OPENED + [("Escape", False), ("Return", False)], b""),
    ("down return chooses load", OPENED + [("Down", True), ("Return", False)], CONTENT),
    ("keypad enter chooses", OPENED + [("Down", True), ("KP_Enter", False)], CONTENT),
    ("space chooses", OPENED + [("Down", True), ("space", False)], CONTENT),
    ("up moves back to load", OPENED + [("Down", True), ("Down", True), ("Up", True), ("Return", False)], CONTENT),
    ("down skips the separator to quit", OPENED + [("Down", True), ("Down", True), ("Return", None)], b""),
]


class KeyboardTest(MenuTest):
    def run_keys(self, steps, expected):
        program = self.start_with_file()
        # Off the window: an item under the pointer would be highlighted.
        move_pointer(1, 1)
        program.focus(program.renderer)
        for name, open_after in steps:
            key(name)
            if open_after is not None:
                self.assertTrue(program.wait_popup(open_after), f"after {name} the menu should be open: {open_after}")
        if steps[-1][1] is None:
            self.assertEndsNormally(program)
            self.assertEqual(program.stdout(), expected)
            return
        if expected:
            self.assertLoads(program, expected)
        open_after = steps[-1][1]
        self.assertTrue(holds_for(lambda: program.stdout() == expected and program.process.poll() is None
                                  and (program.popup() is not None) == open_after),
                        f"stdout {program.stdout()!r}, exit {program.process.poll()}, menu {program.popup()}")
        program.stop()

    def test_keys(self):
        for name, steps, expected in KEYBOARD_CASES:
            with self.subTest(name):
                self.run_keys(steps, expected)

    def test_right_alt_toggles_too(self):
        if not has_keysym("Alt_R"):
            self.skipTest("the keymap has no Alt_R")
        self.run_keys([("Alt_R", True), ("Alt_R", False)], b"")
        self.run_keys([("Alt_R", True), ("Down", True), ("Return", False)], CONTENT)


class EventTaskTest(MenuTest, FifoCase):
    """Load reads a FIFO, so it stays blocked until the test writes to it."""

    def start_with_fifo(self):
        program = self.start()
        os.mkfifo(program.path)
        return program

    def start_blocked_load(self):
        program = self.start_with_fifo()
        program.choose_load()
        return program, self.writer(program)

    def test_click_during_load_opens_the_menu_after_the_echo(self):
        program, writer = self.start_blocked_load()
        program.click_file()
        self.assertTrue(holds_for(lambda: program.popup() is None), "the menu opened while Load was running")
        self.finish_load(writer, CONTENT)
        self.assertTrue(program.wait_popup(True), "the held click was not handled after Load")
        self.assertEqual(program.stdout(), CONTENT, "the menu opened before the echo had ended")

    def test_visualizer_is_drawn_and_closes_during_load(self):
        program, writer = self.start_blocked_load()
        run("xdotool", "windowmove", "--sync", str(program.visualizer), "1300", "50")
        run("xdotool", "windowsize", "--sync", str(program.visualizer), "900", "1200")
        self.assertTrue(wait_until(lambda: window_info(program.visualizer)["height"] == 1200),
                        "the visualizer was not resized")
        self.assertTrue(wait_until(lambda: visualizer_painted(program, 900, 1200)),
                        "the newly exposed part of the visualizer stays unpainted")
        program.close_window(VISUALIZER)
        self.assertTrue(wait_until(lambda: window_info(program.visualizer) is None),
                        "the visualizer did not close while Load was running")
        self.assertRunning(program)
        self.finish_load(writer, CONTENT)
        self.assertLoads(program, CONTENT)
        program.close_window(RENDERER)
        self.assertEndsNormally(program)

    def test_load_chosen_during_load_runs_after_it(self):
        program = self.start_with_fifo()
        # Where the Load row will be: the menu cannot be opened while the first Load runs.
        self.open_menu(program)
        load = program.row_point(LOAD_ROW)
        program.click_file()
        self.assertTrue(program.wait_popup(False))
        program.choose_load()
        writer = self.writer(program)
        program.click_file()
        click_at(*load)
        self.assertTrue(holds_for(lambda: program.popup() is None))
        self.finish_load(writer, CONTENT)
        self.assertLoads(program, CONTENT)
        second = self.writer(program, "the second Load did not open the file after the first had returned")
        self.finish_load(second, SECOND_CONTENT)
        self.assertLoads(program, CONTENT + SECOND_CONTENT)
        self.assertTrue(program.wait_popup(False))

    def test_signal_during_load_ends_the_program(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(number).name):
                program, writer = self.start_blocked_load()
                program.signal(number)
                self.assertEndsNormally(program)
                self.assertEqual(program.stdout(), b"")

    def test_closing_the_windows_during_load_ends_the_program(self):
        program, writer = self.start_blocked_load()
        program.close_window(RENDERER)
        self.assertTrue(wait_until(lambda: window_info(program.renderer) is None),
                        "the renderer window did not close while Load was running")
        self.assertTrue(window_info(program.visualizer)["viewable"])
        self.assertRunning(program)
        program.close_window(VISUALIZER)
        self.assertEndsNormally(program)


if __name__ == "__main__":
    unittest.main()
