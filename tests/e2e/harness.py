"""Drives the real program on an X server: starts it, finds its windows,
sends real input through xdotool and reads what it wrote."""

import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

PROGRAM = os.environ.get("GCODE_RENDERER", "gcode-renderer")
GCODE_DIR = os.environ.get("GCODE_FIXTURES", "")
RENDERER = "GCode Renderer"
VISUALIZER = "GCode Visualizer"

# The drop-down's rows, as fractions of its height: "Load", the separator, the quit item.
LOAD_ROW, SEPARATOR_ROW, QUIT_ROW = 0.24, 0.48, 0.74


def run(*command, check=True):
    return subprocess.run(command, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout


def wait_until(condition, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(interval)


def window_info(window_id):
    """Absolute client position, size and map state of an X window, or None once it is gone."""
    result = subprocess.run(["xwininfo", "-id", str(window_id)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    if result.returncode != 0:
        return None
    fields = dict(re.findall(r"^\s*([A-Za-z -]+):\s+(\S+)", result.stdout, re.M))
    return {
        "x": int(fields["Absolute upper-left X"]),
        "y": int(fields["Absolute upper-left Y"]),
        "width": int(fields["Width"]),
        "height": int(fields["Height"]),
        "viewable": fields["Map State"] == "IsViewable",
    }


def key(*names):
    run("xdotool", "key", "--delay", "40", *names)


def click_at(x, y, button=1):
    run("xdotool", "mousemove", "--sync", str(x), str(y))
    time.sleep(0.05)
    run("xdotool", "click", str(button))


class Program:
    """One run of the program in a directory of its own."""

    def __init__(self, env=None, stdout=None, stdin=subprocess.DEVNULL, cwd=None, prefix=(), wait=True):
        self.directory = cwd or tempfile.mkdtemp(prefix="gcode-e2e-")
        self.stdout_path = os.path.join(self.directory, ".stdout")
        self.stderr_path = os.path.join(self.directory, ".stderr")
        environment = dict(os.environ)
        environment.update(env or {})
        for name, value in list(environment.items()):
            if value is None:
                del environment[name]
        self._stdout_file = None
        if stdout is None:
            self._stdout_file = open(self.stdout_path, "wb")
            stdout = self._stdout_file
        self._stderr_file = open(self.stderr_path, "wb")
        self.process = subprocess.Popen([*prefix, PROGRAM], cwd=self.directory, env=environment, stdin=stdin,
                                        stdout=stdout, stderr=self._stderr_file)
        if wait:
            self.renderer = self.wait_for_window(RENDERER)
            self.visualizer = self.wait_for_window(VISUALIZER)
            # Let the window manager settle the first placement.
            time.sleep(0.2)

    @property
    def path(self):
        return os.path.join(self.directory, "test.gcode")

    def write_file(self, data):
        with open(self.path, "wb") as file:
            file.write(data)

    def wait_for_window(self, title, timeout=10.0):
        def viewable():
            result = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid), "--name",
                                     f"^{title}$"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            ids = result.stdout.split()
            return int(ids[0]) if ids else None
        window_id = wait_until(viewable, timeout)
        if not window_id:
            raise AssertionError(f"window {title!r} did not appear; stderr: {self.stderr()!r}")
        return window_id

    def popup(self):
        """The open drop-down menu's geometry, or None while it is closed."""
        listing = run("xwininfo", "-root", "-children")
        for match in re.finditer(r"^\s+(0x[0-9a-f]+) \"gcode-renderer\": \(\"gcode-renderer\"", listing, re.M):
            info = window_info(int(match.group(1), 16))
            if info and info["viewable"]:
                return info
        return None

    def wait_popup(self, open_, timeout=5.0):
        return wait_until(lambda: (self.popup() is not None) == open_, timeout)

    def click_file(self):
        info = window_info(self.renderer)
        click_at(info["x"] + 15, info["y"] + 10)

    def click_row(self, row, button=1):
        menu = self.popup()
        assert menu, "the menu is not open"
        click_at(menu["x"] + menu["width"] // 3, menu["y"] + int(menu["height"] * row), button)

    def focus(self, window_id):
        run("xdotool", "windowactivate", "--sync", str(window_id), check=False)
        time.sleep(0.1)

    def choose_load(self):
        """Chooses "Load" by mouse: open "File", then a click on the row."""
        self.click_file()
        assert self.wait_popup(True), "the menu did not open"
        self.click_row(LOAD_ROW)
        assert self.wait_popup(False), "the menu did not close"

    def stdout(self):
        with open(self.stdout_path, "rb") as file:
            return file.read()

    def stderr(self):
        with open(self.stderr_path, "rb") as file:
            return file.read()

    def wait_stdout(self, expected, timeout=20.0):
        wait_until(lambda: len(self.stdout()) >= len(expected), timeout)
        time.sleep(0.1)
        return self.stdout()

    def close_window(self, title):
        run("wmctrl", "-F", "-c", title)

    def signal(self, number):
        self.process.send_signal(number)

    def wait_exit(self, timeout=10.0):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for file in (self._stdout_file, self._stderr_file):
            if file:
                file.close()


class ProgramTest(unittest.TestCase):
    """Starts programs and makes sure that none outlives its test."""

    def start(self, **options):
        program = Program(**options)
        self.addCleanup(program.stop)
        return program

    def assertEndsNormally(self, program, timeout=10.0):
        status = program.wait_exit(timeout)
        self.assertEqual(status, 0, f"stderr: {program.stderr()!r}")
        self.assertEqual(program.stderr(), b"")
