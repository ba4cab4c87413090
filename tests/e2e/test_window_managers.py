"""Alt pressed and released "on its own" under several window managers: a
pointer button or a wheel turn while Alt is down cancels the toggle, also
when the window manager takes Alt and the button for itself (openbox, xfwm4,
icewm and fluxbox move windows on Alt+drag by default) and the window never
gets the press; Alt alone still toggles everywhere. And the drop-down opens
below File, where it does with no window manager, also after a move."""

import unittest

from harness import ProgramTest, holds_for, key, move_pointer, run, wait_until, window_info
from sessions import Session, bare_popup_offset

# None: no window manager at all. i3 runs without a floating modifier: it binds
# no Alt+button, but grabs the buttons on its windows to focus them and replays
# the press.
SETUPS = [None, "openbox", "xfwm4", "icewm", "fluxbox", "i3"]
# i3 tiles: a window goes where it puts it, not where the window asks.
MOVABLE = {None, "openbox", "xfwm4", "icewm", "fluxbox"}


def click(button, repeat=1):
    run("xdotool", "click", "--repeat", str(repeat), "--delay", "80", str(button))


def drag(button=1):
    location = dict(line.split("=") for line in run("xdotool", "getmouselocation", "--shell").split())
    run("xdotool", "mousedown", str(button))
    move_pointer(int(location["X"]) + 80, int(location["Y"]) + 60)
    run("xdotool", "mouseup", str(button))


def position(window_id):
    info = window_info(window_id)
    return info["x"], info["y"]


# Each gesture with Alt held, the pointer on the renderer window's content.
GESTURES = [
    ("wheel up", lambda: click(4)),
    ("wheel down", lambda: click(5)),
    ("left click", lambda: click(1)),
    ("right click", lambda: click(3)),
    ("middle click", lambda: click(2)),
    ("double click", lambda: click(1, repeat=2)),
    ("drag", drag),
]


class AltWithPointerTest(ProgramTest):
    def start_setup(self, window_manager):
        session = Session()
        self.addCleanup(session.stop)
        display = session.start_xvfb()
        # As in a desktop session; without one, a client that asks for the bus starts one of its own.
        session.start_session_bus()
        if window_manager:
            session.start_window_manager(window_manager, display)
        session.use_display(display)
        return session

    def focus(self, program, window_manager):
        if window_manager:
            # Alt+wheel switches desktops under openbox; come back to the program's.
            run("wmctrl", "-s", "0", check=False)

        def focused():
            # Asked again until it holds: a window manager just started may drop the first request.
            request = "windowactivate" if window_manager else "windowfocus"
            run("xdotool", request, str(program.renderer), check=False)
            return run("xdotool", "getwindowfocus", "-f").strip() == str(program.renderer)
        self.assertTrue(wait_until(focused, interval=0.2), "the renderer window did not get the focus")

    def with_alt_held(self, gesture):
        run("xdotool", "keydown", "alt")
        try:
            gesture()
        finally:
            run("xdotool", "keyup", "alt")

    def over_content(self, program):
        info = window_info(program.renderer)
        move_pointer(info["x"] + info["width"] // 2, info["y"] + info["height"] * 2 // 3)

    def test_alt_with_a_pointer_gesture_does_not_toggle(self):
        for window_manager in SETUPS:
            with self.subTest(window_manager=window_manager or "none"):
                session = self.start_setup(window_manager)
                program = self.start(env=session.env)
                for name, gesture in GESTURES:
                    with self.subTest(window_manager=window_manager or "none", gesture=name):
                        self.focus(program, window_manager)
                        self.over_content(program)
                        self.with_alt_held(gesture)
                        closed = holds_for(lambda: program.popup() is None)
                        if not closed:
                            key("Escape")
                            program.wait_popup(False)
                        self.assertTrue(closed, "the menu opened when Alt was released")

                with self.subTest(window_manager=window_manager or "none", gesture="wheel on the open menu"):
                    self.focus(program, window_manager)
                    key("Alt")
                    self.assertTrue(program.wait_popup(True), "Alt alone did not open the menu")
                    menu = program.popup()
                    move_pointer(menu["x"] + menu["width"] // 3, menu["y"] + menu["height"] // 2)
                    self.with_alt_held(lambda: click(5))
                    self.assertTrue(holds_for(lambda: program.popup() is not None),
                                    "the menu closed when Alt was released")
                    key("Escape")
                    self.assertTrue(program.wait_popup(False))

                with self.subTest(window_manager=window_manager or "none", gesture="none"):
                    self.focus(program, window_manager)
                    for open_after in (True, False):
                        key("Alt")
                        self.assertTrue(program.wait_popup(open_after),
                                        f"Alt alone did not make the menu open: {open_after}")
                self.assertIsNone(program.process.poll())
                self.assertEqual(program.stderr(), b"")
                program.stop()
                session.stop()


    def test_the_drop_down_opens_below_file_before_and_after_a_move(self):
        expected = bare_popup_offset({})
        for window_manager in SETUPS:
            with self.subTest(window_manager=window_manager or "none"):
                session = self.start_setup(window_manager)
                program = self.start(env=session.env)
                movable = window_manager in MOVABLE
                if movable:
                    program.uncover_renderer()
                for moved in (False, True) if movable else (False,):
                    if moved:
                        before = position(program.renderer)
                        run("xdotool", "windowmove", str(program.renderer), str(before[0] + 150), str(before[1] + 100))
                        self.assertTrue(wait_until(lambda: position(program.renderer) != before, 5.0),
                                        "the window did not move")
                    self.focus(program, window_manager)
                    program.click_file()
                    self.assertTrue(program.wait_popup(True), "a click on File did not open the menu")
                    self.assertOpensAt(program, expected, "moved" if moved else "as placed")
                    key("Escape")
                    self.assertTrue(program.wait_popup(False))
                self.assertEqual(program.stderr(), b"")
                program.stop()
                session.stop()


if __name__ == "__main__":
    unittest.main()
