"""Wayland sessions: the windows are X11 windows on the display DISPLAY names
(XWayland there), whatever XDG_SESSION_TYPE and XDG_CURRENT_DESKTOP say, and
the toolkit's Wayland plugin is never loaded for them; a platform named in
QT_QPA_PLATFORM stays the user's choice."""

import functools
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

from harness import (LOAD_ROW, QUIT_ROW, QUIET, RENDERER, VISUALIZER, ProgramTest, click_at, holds_for, key,
                     move_pointer, pointer_location, run, scaled, set_resources, wait_until, window_info)
from sessions import WESTON_OUTPUT, Session, bare_popup_offset

CONTENT = b"G28\nG1 X1 Y2\n"


def loaded_plugins(program):
    """The toolkit's platform plugins mapped into the running program, such as {"xcb"}."""
    try:
        with open(f"/proc/{program.process.pid}/maps") as file:
            maps = file.read()
    except OSError:
        return set()
    return set(name for name in ("xcb", "wayland", "offscreen") if f"/libq{name}" in maps)


def wait_channel(pid):
    """Where in the kernel the process's main thread waits (/proc/PID/wchan), "" when unknown."""
    try:
        with open(f"/proc/{pid}/wchan") as file:
            return file.read()
    except OSError:
        return ""


@functools.cache
def wait_channels_shown():
    """Whether /proc/PID/wchan names where a waiting process waits (a kernel without symbols shows 0)."""
    with subprocess.Popen(["sleep", "10"]) as sleeper:
        try:
            return wait_until(lambda: wait_channel(sleeper.pid) not in ("", "0"), 2.0)
        finally:
            sleeper.kill()


def main_thread_waits_in_poll(program):
    """Whether the program's main thread waits in poll(), as on the offscreen platform only its event
    loop does."""
    return "poll" in wait_channel(program.program_pid())


def weston_views(session, socket):
    """The top-level windows in Weston's scene graph, read through its debug protocol, as (role, client pid,
    title): each view is listed with its role, its client's pid and its shell's label, "top-level window
    'TITLE' of APP_ID" (Weston 16 puts the whole label in quotes)."""
    listing = subprocess.run(["weston-debug", "scene-graph"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             env={**os.environ, **session.env, "WAYLAND_DISPLAY": socket}, text=True,
                             timeout=scaled(10)).stdout
    view = r"\(role ([^,\n]*), PID (\d+), [^\n]*?top-level window '([^'\n]*)'"
    return [(role, int(pid), title) for role, pid, title in re.findall(view, listing)]


def mapped_on_compositor(session, socket, program):
    """Whether Weston shows both of the program's windows as its own Wayland client. It maps a window once
    the program has drawn it, which the program does from its event loop."""
    titles = [title for role, pid, title in weston_views(session, socket)
              if role == "xdg_toplevel" and pid == program.program_pid()]
    return sorted(titles) == sorted([RENDERER, VISUALIZER])


def sway_windows(ipc):
    """The X11 windows in sway's tree, tiled or floating, with the sizes it gives their contents."""
    windows = {}

    def walk(node):
        if node.get("window"):
            windows[node["window"]] = (node["window_rect"]["width"], node["window_rect"]["height"])
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            walk(child)
    walk(json.loads(run("swaymsg", "-s", ipc, "-t", "get_tree")))
    return windows


def towards_middle(info, output):
    """How far to move a window, in x and y, a little towards the middle of the output."""
    middle = (info["x"] + info["width"] // 2, info["y"] + info["height"] // 2)
    return [100 if along < size // 2 else -100 for along, size in zip(middle, output)]


def screen_size():
    """The width and height of DISPLAY's screen: XWayland's spans the compositor's outputs."""
    width, height = run("xdotool", "getdisplaygeometry").split()
    return int(width), int(height)


def placed(window_id, duration=0.3):
    """Whether the window stays where it is for a while: the compositor may move it after the map."""
    first = window_info(window_id)
    deadline = time.monotonic() + duration
    while time.monotonic() < deadline:
        if window_info(window_id) != first:
            return False
        time.sleep(0.05)
    return True


class SessionTest(ProgramTest):
    def focus_renderer(self, program):
        program.focus(program.renderer)

    def click(self, x, y):
        click_at(x, y)

    def press(self, name):
        key(name)

    def start_session(self):
        session = Session()
        self.addCleanup(session.stop)
        return session

    def client_sizes(self, program):
        """The client sizes of the renderer and the visualizer: those they ask for, unless the session gives
        them others."""
        return (640, 480), (480, 640)

    def assertX11Windows(self, program):
        """Both windows are X11 windows of the program on DISPLAY, with their titles and client sizes."""
        for window_id, title, size in zip((program.renderer, program.visualizer), (RENDERER, VISUALIZER),
                                          self.client_sizes(program)):
            self.assertEqual(run("xdotool", "getwindowname", str(window_id)).strip(), title)
            info = window_info(window_id)
            self.assertEqual((info["width"], info["height"]), size, title)
        self.assertEqual(loaded_plugins(program), {"xcb"})

    def click_file(self, program):
        info = window_info(program.renderer)
        self.click(info["x"] + 15, info["y"] + 10)

    def click_row(self, program, row):
        self.click(*program.row_point(row))

    def assertMenuWorks(self, program):
        """The menu opens and closes by click and by Alt alone, Load echoes, and the quit item ends."""
        program.write_file(CONTENT)
        self.focus_renderer(program)
        self.click_file(program)
        self.assertTrue(program.wait_popup(True), "a click on File did not open the menu")
        self.click_file(program)
        self.assertTrue(program.wait_popup(False), "a second click on File did not close the menu")
        for open_after in (True, False):
            self.press("Alt")
            self.assertTrue(program.wait_popup(open_after), f"Alt alone did not make the menu open: {open_after}")
        self.click_file(program)
        self.assertTrue(program.wait_popup(True))
        self.click_row(program, LOAD_ROW)
        self.assertEqual(program.wait_stdout(CONTENT), CONTENT)
        self.assertTrue(program.wait_popup(False))
        self.click_file(program)
        self.assertTrue(program.wait_popup(True))
        self.click_row(program, QUIT_ROW)
        self.assertEndsNormally(program)


class WaylandChecks:
    """The checks of a Wayland session with XWayland, for each compositor's test below: start_compositor()
    brings it up, and move_renderer() moves the renderer window as the compositor does, where it can."""

    # The factors the drop-down is placed at, from QT_SCALE_FACTOR and from Xft.dpi.
    factors = ("1", "1.5")
    dpis = (144,)
    movable = True
    STARTS = 3

    def setUp(self):
        self.session = self.start_session()
        self.xwayland, self.socket = self.start_compositor()
        # As in a desktop session; without one, a client that asks for the bus starts one of its own.
        self.session.start_session_bus()
        self.session.use_display(self.xwayland)

    def start(self, **options):
        """Starts the program and, once XWayland has its windows mapped, waits until the compositor shows them
        too. Under load XWayland may map a window and never hand its surface to the compositor: the window is
        viewable on the X server, drawn, and takes the pointer where it lies, but the compositor shows neither
        it nor the frame it draws around it, and no repaint brings it. Seen with Weston 14 under emulation and
        with sway on unstable; the program has done all an X11 client can. The case starts the program again,
        a bounded number of times, and says so on stderr."""
        program = super().start(**options)
        if not options.get("wait", True):
            return program
        for start in range(1, self.STARTS):
            if wait_until(lambda: not self.hidden_windows(program), 5.0):
                return program
            print(f"start {start}: the compositor does not show {self.hidden_windows(program)}, mapped on"
                  " XWayland; started again", file=sys.stderr, flush=True)
            program.stop()
            program = super().start(**options)
        self.assertTrue(wait_until(lambda: not self.hidden_windows(program), 5.0),
                        f"the compositor does not show {self.hidden_windows(program)} in {self.STARTS} starts")
        return program

    def hidden_windows(self, program):
        """The titles of the program's windows that the compositor does not show."""
        return [title for window, title in ((program.renderer, RENDERER), (program.visualizer, VISUALIZER))
                if not self.shown_on_compositor(window, title)]

    def shown_on_compositor(self, window, title):
        """Whether the compositor shows the X11 window, where it can be asked."""
        return True

    def session_environment(self, **extra):
        """The program's environment in this session, with extra on top: DISPLAY names XWayland."""
        return {**self.session.env, "DISPLAY": self.xwayland, "WAYLAND_DISPLAY": self.socket,
                "XDG_SESSION_TYPE": "wayland", "XDG_CURRENT_DESKTOP": None, "XDG_SESSION_DESKTOP": None,
                "QT_QPA_PLATFORM": None, **extra}

    def test_windows_are_on_xwayland_and_the_menu_works(self):
        cases = [
            ("plain", {}),
            ("GNOME", {"XDG_CURRENT_DESKTOP": "GNOME", "XDG_SESSION_DESKTOP": "gnome"}),
            ("KDE", {"XDG_CURRENT_DESKTOP": "KDE", "XDG_SESSION_DESKTOP": "KDE"}),
            ("sway", {"XDG_CURRENT_DESKTOP": "sway", "XDG_SESSION_DESKTOP": "sway"}),
            ("xcb named", {"QT_QPA_PLATFORM": "xcb"}),
        ]
        for name, extra in cases:
            with self.subTest(name):
                program = self.start(env=self.session_environment(**extra))
                try:
                    for window_id in (program.renderer, program.visualizer):
                        self.assertTrue(wait_until(lambda: placed(window_id)), "the window does not stay in place")
                    self.assertX11Windows(program)
                    self.assertMenuWorks(program)
                finally:
                    # The next case's windows open where these were: gone, they take no input meant for those.
                    program.stop()

    def test_the_drop_down_opens_below_file_where_the_window_is(self):
        # Each factor from the toolkit's own setting or from Xft.dpi; the windows lie where the
        # compositor places them.
        cases = [(f"QT_SCALE_FACTOR={factor}", {"QT_SCALE_FACTOR": factor}, None) for factor in self.factors]
        cases += [(f"Xft.dpi {dpi}", {}, f"Xft.dpi:\t{dpi}\n") for dpi in self.dpis]
        self.addCleanup(set_resources, None)
        for name, env, resources in cases:
            with self.subTest(name):
                expected = bare_popup_offset(env, resources)
                set_resources(resources)
                program = self.start(env=self.session_environment(**env))
                try:
                    program.write_file(CONTENT)
                    self.assertTrue(wait_until(lambda: placed(program.renderer)), "the window does not stay in place")
                    for moved in (False, True) if self.movable else (False,):
                        if moved:
                            self.move_renderer(program)
                            self.assertTrue(wait_until(lambda: placed(program.renderer)),
                                            "the window does not stay in place")
                        self.focus_renderer(program)
                        # A press and a release on File: it opens the menu and chooses nothing, even
                        # where the drop-down would lie under the pointer.
                        self.click_file(program)
                        place = "moved" if moved else "as placed"
                        self.assertTrue(program.wait_popup(True), f"{place}: a click on File did not open the menu")
                        self.assertOpensAt(program, expected, place)
                        self.assertTrue(holds_for(lambda: program.stdout() == b"", QUIET), "the click chose Load")
                        self.press("Escape")
                        self.assertTrue(program.wait_popup(False))
                    self.assertEqual(program.stderr(), b"")
                finally:
                    program.stop()

    def windows_on_compositor(self, program):
        """Whether the program's event loop runs with its windows on the compositor itself. Without a way to
        ask the compositor, the main thread waiting in poll() for a while says so: the toolkit's round trips
        to the compositor before the loop are short."""
        if not wait_channels_shown():
            self.skipTest("this kernel does not show where a process waits (/proc/PID/wchan)")
        return holds_for(lambda: main_thread_waits_in_poll(program), QUIET)

    def test_a_platform_list_the_user_names_is_kept(self):
        program = self.start(env=self.session_environment(QT_QPA_PLATFORM="wayland;xcb"), wait=False)
        self.assertTrue(wait_until(lambda: self.windows_on_compositor(program)),
                        f"the windows are not on the compositor; stderr: {program.stderr()!r}")
        self.assertIn("wayland", loaded_plugins(program))
        self.assertNotIn("xcb", loaded_plugins(program))
        program.signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0)


class WestonTest(WaylandChecks, SessionTest):
    """Weston with XWayland, nested on an Xvfb of the test's own."""

    factors = ("1", "1.25", "1.33", "1.5", "1.75", "2")
    dpis = (100, 110, 120, 130, 144)

    def start_compositor(self):
        self.host = self.session.start_xvfb()
        return self.session.start_weston(self.host)

    def windows_on_compositor(self, program):
        return mapped_on_compositor(self.session, self.socket, program)

    def shown_on_compositor(self, window, title):
        # Weston's scene graph names XWayland's windows by title only, with the role "xwayland" (Weston 10:
        # none); the program's earlier run, if any, has ended by now.
        return any(role in ("xwayland", "(null)") and shown == title
                   for role, _, shown in weston_views(self.session, self.socket))

    # All input goes in where the compositor itself sees it, on the Xvfb it
    # runs on; its output lies at the origin there, unscaled. XWayland's own
    # made-up input goes where the compositor last put the pointer and the focus.
    def point_at(self, x, y):
        # The pointer comes to rest with a motion inside the window it points
        # at, as a mouse's does. A jump into a window and a click right after
        # it would land off the point under XWayland 24: it adds the motion
        # that entered the window (the compositor's enter has already put the
        # pointer at its end) once more at the next button press.
        with self.session.on_display(self.host):
            move_pointer(x - 1, y)
            move_pointer(x, y)
        # The compositor passes the motion on to XWayland in its own time; a
        # click sent before it lands where the pointer was.
        wait_until(lambda: pointer_location() == (x, y), 2.0)

    def click(self, x, y):
        self.point_at(x, y)
        with self.session.on_display(self.host):
            run("xdotool", "click", "1")

    def click_file(self, program):
        info = window_info(program.renderer)
        point = (info["x"] + 15, info["y"] + 10)
        # The compositor raises each window as it activates it, in its own
        # time: on a busy machine the visualizer, mapped last, can come up over
        # File after the renderer had the focus, even after a click that gave
        # it back. A user clicks File where it shows, bringing the renderer up
        # again as often as it takes; so does the test.
        for attempt in range(3):
            if attempt:
                self.focus_renderer(program)
            self.point_at(*point)
            shown = wait_until(lambda: self.window_under_pointer() == program.renderer, 2.0)
            if shown:
                break
        self.assertTrue(shown, f"File lies under window {self.window_under_pointer():#x}, not the renderer"
                        f" {program.renderer:#x} (the visualizer is {program.visualizer:#x});"
                        f" the pointer is at {pointer_location()}")
        self.click(*point)

    def window_under_pointer(self):
        fields = dict(line.split("=", 1) for line in run("xdotool", "getmouselocation", "--shell").split())
        return int(fields["WINDOW"])

    def press(self, name):
        with self.session.on_display(self.host):
            key(name)

    def focus_renderer(self, program):
        # The compositor takes no request to activate a window: a click on its content does, and
        # raises it. The visualizer may lie over part of it: the click goes where the renderer shows.
        info = window_info(program.renderer)
        points = [(info["x"] + x, info["y"] + y) for y in (info["height"] - 30, info["height"] // 2)
                  for x in (30, info["width"] - 30, info["width"] // 2)]
        # On a busy machine the compositor may take a click before it has the
        # renderer under the pointer, and focus nothing: the click goes again.
        for _ in range(3):
            for point in points:
                self.point_at(*point)
                if self.window_under_pointer() == program.renderer:
                    break
            self.click(*point)
            if wait_until(lambda: run("xdotool", "getwindowfocus", "-f").strip() == str(program.renderer), 5.0):
                return
        self.fail("the compositor did not focus the renderer window")

    def move_renderer(self, program):
        """Moves the renderer window as a user does, by its title bar in the compositor's frame, a little
        towards the output's middle."""
        info = window_info(program.renderer)
        grip = (info["x"] + info["width"] // 2, info["y"] - 12)
        by = towards_middle(info, WESTON_OUTPUT)
        end = (grip[0] + by[0], grip[1] + by[1])
        # On a loaded machine the compositor may lose a drag: its X11 window manager has the press back
        # from XWayland only after the motion. Then the window stays, and the drag goes again.
        for _ in range(3):
            # Each step once the compositor has passed the pointer on, as for a click.
            for step, point in ((None, grip), ("mousedown", grip), (None, end), ("mouseup", end)):
                with self.session.on_display(self.host):
                    if step:
                        run("xdotool", step, "1")
                    else:
                        move_pointer(*point)
                wait_until(lambda: pointer_location() == point, 2.0)
            moved = wait_until(lambda: window_info(program.renderer)["x"] != info["x"], 2.0)
            if moved:
                break
        self.assertTrue(moved, f"the window did not move from {info}")


class WlrootsChecks(WaylandChecks):
    """A headless wlroots compositor: XWayland takes the test's input itself (XTEST), and activates a
    window on request, with no pointer or keyboard of the compositor's own."""

    compositor = None

    def setUp(self):
        if not shutil.which(self.compositor):
            self.skipTest(f"{self.compositor} is not installed")
        super().setUp()


class SwayChecks(WlrootsChecks):
    """sway, which lists its windows in its tree."""

    compositor = "sway"

    def shown_on_compositor(self, window, title):
        return window in sway_windows(self.ipc)


class SwayFloatingTest(SwayChecks, SessionTest):
    """sway with its X11 windows floating, at the size they ask for."""

    def start_compositor(self):
        xwayland, socket, self.ipc = self.session.start_sway(floating=True)
        return xwayland, socket

    def move_renderer(self, program):
        """Moves the renderer window by sway's own command, a little towards the output's middle."""
        info = window_info(program.renderer)
        by = towards_middle(info, screen_size())
        run("swaymsg", "-s", self.ipc, f"[id={program.renderer}] move {'right' if by[0] > 0 else 'left'} "
            f"{abs(by[0])} px, move {'down' if by[1] > 0 else 'up'} {abs(by[1])} px")
        self.assertTrue(wait_until(lambda: window_info(program.renderer)["x"] != info["x"], 2.0),
                        f"the window did not move from {info}")


class SwayTiledTest(SwayChecks, SessionTest):
    """sway tiling its X11 windows side by side: each takes its tile's size, and stays there."""

    movable = False

    def start_compositor(self):
        xwayland, socket, self.ipc = self.session.start_sway(floating=False)
        return xwayland, socket

    def client_sizes(self, program):
        """The sizes sway's tree gives the windows' contents, not those they asked for."""
        windows = sway_windows(self.ipc)
        return windows[program.renderer], windows[program.visualizer]


class LabwcTest(WlrootsChecks, SessionTest):
    """labwc, with its X11 windows where it places them."""

    compositor = "labwc"

    def start_compositor(self):
        xwayland, socket, _ = self.session.start_labwc()
        return xwayland, socket

    def move_renderer(self, program):
        """Moves the renderer window as an X11 client asks for it, a little towards the output's middle."""
        info = window_info(program.renderer)
        by = towards_middle(info, screen_size())
        run("xdotool", "windowmove", str(program.renderer), str(info["x"] + by[0]), str(info["y"] + by[1]))
        self.assertTrue(wait_until(lambda: window_info(program.renderer)["x"] != info["x"], 2.0),
                        f"the window did not move from {info}")


class PlainX11Test(SessionTest):
    """The test's own X server, with variables a Wayland session would set but no compositor."""

    def setUp(self):
        # A session bus, as in a desktop session; without one, the toolkit would start one of its own.
        self.session = self.start_session()
        self.session.start_session_bus()

    def test_windows_are_on_the_x_server(self):
        session = self.session
        cases = [
            ("session type alone", {"XDG_SESSION_TYPE": "wayland"}),
            ("GNOME", {"XDG_SESSION_TYPE": "wayland", "XDG_CURRENT_DESKTOP": "GNOME"}),
            ("Wayland socket gone", {"XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": "wayland-none",
                                     "XDG_RUNTIME_DIR": session.directory}),
        ]
        for name, extra in cases:
            with self.subTest(name):
                program = self.start(env={**session.env, "QT_QPA_PLATFORM": None, "WAYLAND_DISPLAY": None, **extra})
                try:
                    self.assertX11Windows(program)
                    self.assertMenuWorks(program)
                finally:
                    program.stop()

    def test_offscreen_named_by_the_user_is_kept(self):
        if not wait_channels_shown():
            self.skipTest("this kernel does not show where a process waits (/proc/PID/wchan)")
        program = self.start(env={**self.session.env, "QT_QPA_PLATFORM": "offscreen", "XDG_SESSION_TYPE": "wayland"},
                             wait=False)
        self.assertTrue(wait_until(lambda: main_thread_waits_in_poll(program)),
                        f"the event loop does not run; stderr: {program.stderr()!r}")
        self.assertIn("offscreen", loaded_plugins(program))
        self.assertNotIn("xcb", loaded_plugins(program))
        program.signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
