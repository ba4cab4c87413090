"""The program as a screen reader sees it and works it, through AT-SPI on a
private session bus with accessibility switched on as a screen reader
switches it on (org.a11y.Status.IsEnabled)."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import harness
from harness import RENDERER, VISUALIZER, holds_for, runs, wait_until, window_info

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

    def call(self, *command):
        environment = {name: value for name, value in {**os.environ, **self.environment}.items() if value is not None}
        result = subprocess.run(command, env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                timeout=60)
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
