"""The program as a screen reader sees it and works it, through AT-SPI on a
private session bus with accessibility switched on as a screen reader
switches it on (org.a11y.Status.IsEnabled)."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

import harness
from harness import (LOAD_ROW, RENDERER, VISUALIZER, holds_for, input_focus, key, move_pointer, runs, wait_until,
                     window_info)

CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "accessibility_client.py")
# Debian's AT-SPI bindings are installed for its own interpreter, whichever one runs the tests.
SYSTEM_PYTHON = "/usr/bin/python3"

CONTENT = b"G28\nG1 X1\n"
SECOND_CONTENT = b"G1 Y2\nM84\n"


def with_setting(setting):
    """The processes whose environment holds setting ("NAME=value")."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/environ", "rb") as file:
                if setting.encode() in file.read().split(b"\0"):
                    found.append(int(entry))
        except (OSError, ValueError):
            continue
    return found


def outline(node):
    """(role, name, children) of an accessible and everything below it."""
    return node["role"], node["name"], [outline(child) for child in node["children"]]


def find_all(node, role):
    found = [node] if node["role"] == role else []
    for child in node["children"]:
        found.extend(find_all(child, role))
    return found


def nodes(node):
    yield node
    for child in node["children"]:
        yield from nodes(child)


def activations(events):
    """The window activation events among events, as (type, window title), in a fixed order."""
    return sorted((event["type"], event["name"]) for event in events if event["type"].startswith("window:"))


def focus_moves(events):
    """Where each focus event put the focus, as (role, name)."""
    return [(event["role"], event["name"]) for event in events if event["type"] == "focus:"]


class Listener:
    """The client's listen command on a program; its events are gathered on a thread as they come."""

    def __init__(self, bus, program):
        self.process = subprocess.Popen([SYSTEM_PYTHON, CLIENT, "listen", str(program.process.pid)],
                                        env=bus.process_environment(), stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self.events = []
        self.said = []
        # It reports ready once its listeners are registered, or ends, saying why.
        first = self.process.stdout.readline()
        self.reader = threading.Thread(target=self.read)
        self.reader.start()
        if first != "ready\n":
            self.close()
            raise AssertionError(f"the listener did not start: {first}{''.join(self.said)}")

    def read(self):
        for line in self.process.stdout:
            try:
                self.events.append(json.loads(line))
            except json.JSONDecodeError:
                self.said.append(line)

    def since(self, mark):
        return self.events[mark:]

    def settle(self, timeout=10.0):
        """Waits until no event has come for the quiet period."""
        def calm():
            count = len(self.events)
            return holds_for(lambda: len(self.events) == count)
        if not wait_until(calm, timeout):
            raise AssertionError(f"events kept coming: {self.events[-10:]}")

    def close(self):
        self.process.terminate()
        self.process.wait(10)
        self.reader.join(10)
        self.process.stdout.close()


class AccessibilityBus:
    """A session bus of our own; asking it for the accessibility bus starts
    at-spi-bus-launcher, which starts that bus and its registry. The bus has a
    runtime directory of its own, which the services it starts inherit."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="gcode-a11y-")
        address = f"unix:path={self.directory}/bus"
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--address={address}",
                                        "--print-address=1"], env={**os.environ, "XDG_RUNTIME_DIR": self.directory},
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # The address is printed once the bus takes connections.
        self.daemon.stdout.readline()
        self.environment = {"DBUS_SESSION_BUS_ADDRESS": address, "XDG_RUNTIME_DIR": self.directory,
                            "AT_SPI_BUS_ADDRESS": None, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": None}
        self.processes = []
        # A screen reader switches accessibility on through IsEnabled, as Orca does; at-spi2-core 2.62 has no
        # ScreenReaderEnabled any more, and the toolkit takes either.
        status = ["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                  "--method"]
        self.call(*status, "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled", "<true>")
        enabled = self.call(*status, "org.freedesktop.DBus.Properties.Get", "org.a11y.Status", "IsEnabled")
        if enabled.strip() != "(<true>,)":
            raise AssertionError(f"accessibility did not switch on: IsEnabled is {enabled.strip()}")

    def process_environment(self):
        """The environment of a screen reader on this bus."""
        return {name: value for name, value in {**os.environ, **self.environment}.items() if value is not None}

    def call(self, *command):
        result = subprocess.run(command, env=self.process_environment(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=60)
        if result.returncode != 0:
            raise AssertionError(f"{command[:2]} failed: {result.stderr}")
        return result.stdout

    def close(self):
        """Ends the buses and the registry by their pids; returns those still running after that."""
        # The launcher and the registry leave their parents, so they are found by the bus's runtime
        # directory in their environment. The programs and the screen reader, which have it too, have
        # ended by now.
        self.processes = sorted({self.daemon.pid, *with_setting(f"XDG_RUNTIME_DIR={self.directory}")})
        for pid in self.processes:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        self.daemon.wait(10)
        self.daemon.stdout.close()
        wait_until(lambda: not any(runs(pid) for pid in self.processes), 10.0)
        shutil.rmtree(self.directory, ignore_errors=True)
        return [pid for pid in self.processes if runs(pid)]


class AccessibilityTest(harness.FifoCase):

    @classmethod
    def setUpClass(cls):
        cls.bus = AccessibilityBus()

    @classmethod
    def tearDownClass(cls):
        left = cls.bus.close()
        if left:
            raise AssertionError(f"processes of the accessibility bus are left: {left}")

    def start(self, env=None, **options):
        return super().start(env={**self.bus.environment, **(env or {})}, **options)

    def screen_reader(self, program, *arguments):
        return self.bus.call(SYSTEM_PYTHON, CLIENT, arguments[0], str(program.process.pid), *arguments[1:])

    def press(self, program, item):
        self.screen_reader(program, "press", item)

    def end(self, program):
        program.signal(signal.SIGTERM)
        self.assertEndsNormally(program)

    def listen(self, program):
        """A listener on the program's events, which ends with the renderer active: the program hears of a
        new listener a moment after it registers, so the renderer is activated anew until its activation is
        heard, and the events so far are left behind. Returns the listener and the mark after which its
        events are the test's."""
        listener = Listener(self.bus, program)
        self.addCleanup(listener.close)
        for _ in range(5):
            if input_focus() == program.renderer:
                program.focus(program.visualizer)
            mark = len(listener.events)
            program.focus(program.renderer)
            if wait_until(lambda: ("window:activate", RENDERER) in activations(listener.since(mark)), 2.0):
                listener.settle()
                return listener, len(listener.events)
        raise AssertionError("the program's events did not reach the listener")

    def assertFocusOnRenderer(self, program, listener, mark, after):
        """The renderer window has the focus, in the events since mark and in the tree, nothing hidden
        claims it, and no window's activation changed."""
        wait_until(lambda: focus_moves(listener.since(mark))[-1:] == [("frame", RENDERER)], 5.0)
        listener.settle()
        tree = json.loads(self.screen_reader(program, "tree"))
        focused = [node for node in nodes(tree) if "focused" in node["states"]]
        seen = {"last focus event": focus_moves(listener.since(mark))[-1:],
                "hidden and focused": [(node["role"], node["name"]) for node in focused
                                       if "showing" not in node["states"]],
                "renderer focused": any(node["role"] == "frame" and node["name"] == RENDERER for node in focused),
                "activation events": activations(listener.since(mark))}
        self.assertEqual(seen, {"last focus event": [("frame", RENDERER)], "hidden and focused": [],
                                "renderer focused": True, "activation events": []}, after)

    def test_windows_are_frames_and_the_renderer_holds_the_menu(self):
        cases = [("English", {"LANG": "C"}, "Quit"), ("German", {"LANG": "de_DE.UTF-8"}, "Beenden")]
        for language, env, quit_label in cases:
            with self.subTest(language):
                program = self.start(env={"LANGUAGE": None, "LC_ALL": None, "LC_MESSAGES": None, **env})
                application = json.loads(self.screen_reader(program, "tree"))
                frames = {frame["name"]: frame for frame in application["children"]}
                self.assertEqual([child["role"] for child in application["children"]], ["frame", "frame"])
                self.assertCountEqual(frames, [RENDERER, VISUALIZER])
                self.assertEqual(find_all(frames[VISUALIZER], "menu bar"), [])
                bars = find_all(frames[RENDERER], "menu bar")
                self.assertEqual(len(bars), 1)
                items = [("menu item", "Load", []), ("separator", "", []), ("menu item", quit_label, [])]
                self.assertEqual(outline(bars[0]),
                                 ("menu bar", "", [("menu item", "File", [("popup menu", "", items)])]))
                self.end(program)

    def test_load_through_its_action_closes_the_menu_then_echoes(self):
        for menu_open in (True, False):
            with self.subTest(menu_open=menu_open):
                program = self.start()
                program.write_file(CONTENT)
                if menu_open:
                    program.click_file()
                    self.assertTrue(program.wait_popup(True), "the menu did not open")
                self.press(program, "Load")
                self.assertEqual(program.wait_stdout(CONTENT), CONTENT)
                self.assertTrue(program.wait_popup(False), "the menu stayed open")
                self.assertTrue(holds_for(lambda: program.popup() is None), "the menu opened again")
                # The menu is ready for the next choice, by mouse.
                program.choose_load()
                self.assertEqual(program.wait_stdout(CONTENT * 2), CONTENT * 2)
                self.end(program)

    def test_load_through_its_action_during_a_load_waits_its_turn(self):
        program = self.start()
        os.mkfifo(program.path)
        program.choose_load()
        first = self.writer(program)
        # A click on "File" first, then the screen reader's Load: the click opens the menu once the first
        # Load has returned, then the Load closes it and runs.
        program.click_file()
        self.press(program, "Load")
        self.assertTrue(holds_for(lambda: program.popup() is None and program.stdout() == b""),
                        "input was handled while Load was running")
        self.finish_load(first, CONTENT)
        self.assertEqual(program.wait_stdout(CONTENT), CONTENT)
        second = self.writer(program, "the second Load did not open the file after the first had returned")
        self.finish_load(second, SECOND_CONTENT)
        self.assertEqual(program.wait_stdout(CONTENT + SECOND_CONTENT), CONTENT + SECOND_CONTENT)
        # Handled out of turn, the click would open the menu after the second Load.
        self.assertTrue(holds_for(lambda: program.popup() is None), "the menu is open after both Loads")
        self.end(program)

    def test_focus_is_back_on_the_window_once_the_menu_closes(self):
        def press(name, open_after):
            def step(program):
                key(name)
                self.assertTrue(program.wait_popup(open_after), f"after {name} the menu should be open: {open_after}")
            return step

        def click_file(open_after):
            def step(program):
                program.click_file()
                self.assertTrue(program.wait_popup(open_after), f"after a click on File the menu should be open: "
                                                                f"{open_after}")
            return step

        def click_load(program):
            program.click_row(LOAD_ROW)
            self.assertTrue(program.wait_popup(False), "the menu stayed open after a click on Load")

        opened = press("alt", True)
        cases = [
            ("Load by keyboard", [opened, press("Down", True), press("Return", False)], CONTENT),
            ("Escape after Down", [opened, press("Down", True), press("Escape", False)], b""),
            ("Escape at once", [opened, press("Escape", False)], b""),
            ("Alt again", [opened, press("alt", False)], b""),
            ("Load by mouse", [click_file(True), click_load], CONTENT),
            ("File clicked again", [click_file(True), click_file(False)], b""),
        ]
        for name, steps, expected in cases:
            with self.subTest(name):
                # Off the window: an item under the pointer would be highlighted.
                move_pointer(1, 1)
                program = self.start()
                program.write_file(CONTENT)
                listener, mark = self.listen(program)
                for step in steps:
                    step(program)
                self.assertEqual(program.wait_stdout(expected), expected)
                self.assertFocusOnRenderer(program, listener, mark, name)
                self.end(program)

    def test_each_window_switch_sends_one_pair_of_activation_events(self):
        program = self.start()
        listener, _ = self.listen(program)
        windows = {RENDERER: program.renderer, VISUALIZER: program.visualizer}
        active = RENDERER
        # Each to the other window, and each to the active one, which changes nothing.
        for title in (VISUALIZER, RENDERER, RENDERER, VISUALIZER, VISUALIZER, RENDERER):
            expected = [] if title == active else [("window:activate", title), ("window:deactivate", active)]
            mark = len(listener.events)
            program.focus(windows[title])
            wait_until(lambda: len(activations(listener.since(mark))) >= len(expected), 5.0)
            listener.settle()
            self.assertEqual(activations(listener.since(mark)), expected, f"from {active} to {title}")
            active = title
        self.end(program)

    def test_quit_item_through_its_action_ends_the_program(self):
        for menu_open in (True, False):
            with self.subTest(menu_open=menu_open):
                program = self.start()
                if menu_open:
                    program.click_file()
                    self.assertTrue(program.wait_popup(True), "the menu did not open")
                self.press(program, "Quit")
                self.assertEndsNormally(program)
                self.assertEqual(program.stdout(), b"")

    def test_quit_item_through_its_action_during_a_load_waits_for_it(self):
        program = self.start()
        os.mkfifo(program.path)
        program.choose_load()
        writer = self.writer(program)
        self.press(program, "Quit")
        self.assertTrue(holds_for(lambda: program.process.poll() is None and window_info(program.renderer)),
                        "the program ended while Load was running")
        self.finish_load(writer, CONTENT)
        self.assertEndsNormally(program)
        self.assertEqual(program.stdout(), CONTENT)


if __name__ == "__main__":
    unittest.main()
