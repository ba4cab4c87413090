"""The remote desktops a board is reached through, each shown on a viewer's X server of the test's own
(an Xvfb with openbox, the user's desktop): x2go's nxagent reached through nxproxy, as a whole desktop
with a window manager inside and rootless, xpra's seamless windows attached from the viewer, and Xephyr
nested. On each, both windows are drawn as the viewer shows them, Load echoes, and SIGTERM, File > Quit
and closing both windows each end the program with status 0 within the bound, nothing on standard
error."""

import shutil
import signal
import sys
import unittest

import fixtures
import harness
from sessions import NESTED_SCREEN, Session

# File > Quit by keys: Alt opens "File" with nothing highlighted, Down highlights Load, the next one the
# quit item past the separator.
QUIT_KEYS = ("Alt", "Down", "Down", "Return")


class Desktop:
    """Where the program runs (display) and where the user sees and types (viewer). A nested desktop
    shows in one window of the viewer, with a window manager of its own inside; otherwise each of the
    program's windows has one of the viewer's, managed by the viewer's window manager."""

    def __init__(self, session, viewer, display, nested):
        self.session = session
        self.viewer = viewer
        self.display = display
        self.nested = nested

    def on_viewer(self):
        return self.session.on_display(self.viewer)

    def viewer_window(self, title):
        """The viewer's window that shows the program's window of this title, or for a nested desktop
        the one that shows the whole desktop."""
        with self.on_viewer():
            if not self.nested:
                found = harness.wait_until(lambda: harness.run("xdotool", "search", "--onlyvisible", "--name",
                                                               f"^{title}$", check=False).split(), 10.0)
                if not found:
                    raise AssertionError(f"the viewer shows no window {title!r}")
                return int(found[0])
            for window_id in harness.run("xdotool", "search", "--onlyvisible", "--name", ".", check=False).split():
                if harness.client_size(int(window_id)) == NESTED_SCREEN:
                    return int(window_id)
        raise AssertionError("the viewer shows no nested desktop")

    def shown(self, title, window_id):
        """What the viewer shows of the program's window, in grey levels: rows from its client area's
        top-left corner."""
        outer = self.viewer_window(title)
        with self.on_viewer():
            _, _, rows = harness.screenshot_grey(outer)
        if not self.nested:
            return rows
        info = harness.window_info(window_id)
        return [row[info["x"]:info["x"] + info["width"]] for row in rows[info["y"]:info["y"] + info["height"]]]

    def undrawn_text(self, program):
        missing = []
        for title, window_id, parts in ((harness.RENDERER, program.renderer, harness.RENDERER_TEXT),
                                        (harness.VISUALIZER, program.visualizer, harness.VISUALIZER_TEXT)):
            rows = self.shown(title, window_id)
            missing += [f"{title}: {name}" for name, region in parts.items()
                        if not 0.01 < harness.dark_fraction(rows, *region) < 0.6]
        return missing

    def type(self, program, *keys):
        """Keys typed on the viewer, into the renderer window, as the user types them; the pointer rests on
        the visualizer, off the drop-down, where an item under it would be highlighted."""
        if self.nested:
            program.focus(program.renderer)
        else:
            # Rootless, no window manager runs inside to activate the window.
            harness.run("xdotool", "windowfocus", "--sync", str(program.renderer))
        outer = self.viewer_window(harness.RENDERER)
        visualizer = harness.window_info(program.visualizer)
        rest = (visualizer["width"] // 2, visualizer["height"] // 2)
        if self.nested:
            rest = (visualizer["x"] + rest[0], visualizer["y"] + rest[1])
        within = self.viewer_window(harness.VISUALIZER)
        with self.on_viewer():
            origin = harness.window_info(within)
            harness.move_pointer(origin["x"] + rest[0], origin["y"] + rest[1])
            harness.run("xdotool", "windowactivate", "--sync", str(outer), check=False)
            harness.run("xdotool", "windowfocus", "--sync", str(outer))
            harness.key(*keys)

    def close_both(self, program):
        """Both windows closed as the window manager's close control does (WM_DELETE_WINDOW)."""
        if self.nested:
            for title in (harness.RENDERER, harness.VISUALIZER):
                program.close_window(title)
            return
        outer = [self.viewer_window(title) for title in (harness.RENDERER, harness.VISUALIZER)]
        with self.on_viewer():
            for window_id in outer:
                harness.run("wmctrl", "-i", "-c", hex(window_id))


def start_x2go_desktop(session, viewer):
    display = session.start_nxagent(viewer, rootless=False)
    session.start_window_manager("openbox", display)
    return Desktop(session, viewer, display, nested=True)


def start_x2go_rootless(session, viewer):
    return Desktop(session, viewer, session.start_nxagent(viewer, rootless=True), nested=False)


def start_xephyr(session, viewer):
    display = session.start_xephyr(viewer)
    session.start_window_manager("openbox", display)
    return Desktop(session, viewer, display, nested=True)


def start_xpra(session, viewer):
    return Desktop(session, viewer, session.start_xpra(viewer), nested=False)


# Each set-up: its name, the programs it needs, and how it starts on a viewer.
DESKTOPS = [
    ("x2go desktop", ("nxagent", "nxproxy"), start_x2go_desktop),
    ("x2go rootless", ("nxagent", "nxproxy"), start_x2go_rootless),
    ("Xephyr", ("Xephyr",), start_xephyr),
    ("xpra", ("xpra",), start_xpra),
]


def program_file(program):
    with open(program.path, "rb") as file:
        return file.read()


class RemoteDesktopTest(harness.LinkCase):
    ENDS = [("SIGTERM", lambda desktop, program: program.signal(signal.SIGTERM)),
            ("File > Quit by keys", lambda desktop, program: desktop.type(program, *QUIT_KEYS)),
            ("closing both windows", lambda desktop, program: desktop.close_both(program))]

    def test_remote_desktops_draw_echo_and_end(self):
        for name, programs, start in DESKTOPS:
            with self.subTest(name):
                missing = [program for program in programs if not shutil.which(program)]
                if missing:
                    self.skipTest(f"{name}: {', '.join(missing)} not installed")
                self.on_desktop(name, start)

    def on_desktop(self, name, start):
        session = None
        try:
            for index, (end, action) in enumerate(self.ENDS):
                with self.subTest(f"{name}: {end}"):
                    for attempt in range(2):
                        failure = session and session.xpra_server_failure()
                        if failure:
                            print(f"{name}: {failure}; {end} on a fresh one", file=sys.stderr)
                        if session is None or failure:
                            if session is not None:
                                session.stop()
                            session = self.start_desktop(start)
                        try:
                            self.end_case(session, name, index, end, action)
                            break
                        except Exception:
                            # xpra's race, not the program's: once more on a fresh server, and a skip by
                            # name if it strikes again.
                            failure = session.xpra_server_failure()
                            if not failure:
                                raise
                            if attempt:
                                self.skipTest(f"{failure}, twice")
        finally:
            if session is not None:
                session.stop()

    def start_desktop(self, start):
        session = Session()
        try:
            viewer = session.start_xvfb()
            session.start_window_manager("openbox", viewer)
            self.desktop = start(session, viewer)
            session.use_display(self.desktop.display)
        except BaseException:
            session.stop()
            raise
        return session

    def end_case(self, session, name, index, end, action):
        desktop = self.desktop
        program = self.launch(env={**session.env, "DISPLAY": desktop.display})
        try:
            if index == 0:
                # The viewer's window manager places seamless windows apart.
                if desktop.nested:
                    program.uncover_renderer()
                self.assertWorks(program)
            self.assertEndsBy(program, name, end, lambda: action(desktop, program))
        finally:
            program.stop()

    def undrawn_text(self, program):
        return self.desktop.undrawn_text(program)

    def load(self, program, expected_size=0, timeout=120.0):
        """Load by keys typed on the viewer too: a click that XTEST puts into rootless nxagent itself, not
        through the NX link, now and then never reaches the window."""
        return self.load_by_keyboard(program, fixtures.complete_lines(program_file(program)))

    def load_by_keyboard(self, program, expected):
        offset = program.stdout_size()
        self.desktop.type(program, "Alt", "Down", "Return")
        harness.wait_until(lambda: program.stdout_size() >= offset + len(expected))
        harness.holds_for(lambda: program.stdout_size() == offset + len(expected), harness.TRAILING_OUTPUT_QUIET)
        return program.stdout_since(offset)


if __name__ == "__main__":
    unittest.main()
