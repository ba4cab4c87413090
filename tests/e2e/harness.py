"""Drives the real program on an X server: starts it, finds its windows,
sends real input through xdotool and reads what it wrote."""

import os
import re
import shutil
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


def sanitizer_runtimes():
    """The sanitizers the program is built with, such as {"asan"}, from the libraries it links."""
    return set(re.findall(r"\blib([at]san)\.so", run("ldd", shutil.which(PROGRAM) or PROGRAM)))


def key(*names):
    run("xdotool", "key", "--delay", "40", *names)


def move_pointer(x, y):
    # "mousemove --sync" to where the pointer already is waits for a motion that never comes.
    location = dict(re.findall(r"^([XY])=(\d+)$", run("xdotool", "getmouselocation", "--shell"), re.M))
    if (int(location.get("X", -1)), int(location.get("Y", -1))) != (x, y):
        run("xdotool", "mousemove", "--sync", str(x), str(y))


def click_at(x, y, button=1):
    move_pointer(x, y)
    time.sleep(0.05)
    run("xdotool", "click", str(button))


class Program:
    """One run of the program in a directory of its own."""

    def __init__(self, env=None, stdout=None, stdin=subprocess.DEVNULL, cwd=None, prefix=(), wait=True):
        self._own_directory = cwd is None
        self.directory = cwd or tempfile.mkdtemp(prefix="gcode-e2e-")
        self.stdout_path = os.path.join(self.directory, ".stdout")
        self.stderr_path = os.path.join(self.directory, ".stderr")
        environment = dict(os.environ)
        environment.update(env or {})
        for name, value in list(environment.items()):
            if value is None:
                del environment[name]
        if "strace" in prefix:
            # LeakSanitizer cannot stop a traced program's threads; a sanitized build would fail at its end.
            environment["ASAN_OPTIONS"] = ":".join(filter(None, [environment.get("ASAN_OPTIONS"), "detect_leaks=0"]))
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
            # Under a prefix such as strace the program is a child of the started process.
            for pid in self.pids():
                # --all: both the pid and the title must match; xdotool's default is either.
                result = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                                         "--name", f"^{title}$"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
                ids = result.stdout.split()
                if ids:
                    return int(ids[0])
            return None
        window_id = wait_until(viewable, timeout)
        if not window_id:
            raise AssertionError(f"window {title!r} did not appear; stderr: {self.stderr()!r}")
        return window_id

    def pids(self):
        """The started process first, then its descendants."""
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as file:
                    parent = int(file.read().rpartition(")")[2].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry))
        found = [self.process.pid]
        for pid in found:
            found.extend(children.get(pid, ()))
        return found

    def program_pid(self):
        """The pid of the program itself, also when it runs under a prefix; None once it is gone."""
        binary = os.path.realpath(shutil.which(PROGRAM) or PROGRAM)
        for pid in self.pids():
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == binary:
                    return pid
            except OSError:
                continue
        return None

    def popup(self):
        """The open drop-down menu's geometry, or None while it is closed."""
        listing = run("xwininfo", "-root", "-children")
        for match in re.finditer(r"^\s+(0x[0-9a-f]+) \"gcode-renderer\": \(\"gcode-renderer\"", listing, re.M):
            info = window_info(int(match.group(1), 16))
            if info and info["viewable"]:
                return info
        return None

    def wait_popup(self, open_, timeout=5.0):
        result = wait_until(lambda: (self.popup() is not None) == open_, timeout)
        if result and open_:
            # The drop-down grabs the keyboard a moment after it maps; keys sent earlier miss it.
            time.sleep(0.15)
        return result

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

    def stdout_size(self):
        return os.path.getsize(self.stdout_path)

    def stdout_since(self, offset):
        with open(self.stdout_path, "rb") as file:
            file.seek(offset)
            return file.read()

    def wait_load_returned(self, timeout=60.0):
        """Returns once a Load chosen before has returned, with the menu closed again: the renderer
        window's input waits while Load runs, so "File" opens only afterwards."""
        self.click_file()
        assert self.wait_popup(True, timeout), "the menu did not open"
        # A second click where the pointer already is: "mousemove --sync" to the pointer's own
        # position stalls for seconds.
        run("xdotool", "click", "1")
        assert self.wait_popup(False), "the menu did not close"
        # Off "File", so that the next click on it is a real move.
        info = window_info(self.renderer)
        centre = (info["x"] + info["width"] // 2, info["y"] + info["height"] // 2)
        run("xdotool", "mousemove", "--sync", *map(str, centre))

    def close_window(self, title):
        """Closes the window as the window manager's close control does."""
        # By id: a lookup by title walks the window manager's list, and fails when
        # another window leaves it meanwhile.
        window_id = {RENDERER: self.renderer, VISUALIZER: self.visualizer}[title]
        run("wmctrl", "-i", "-c", hex(window_id))

    def signal(self, number):
        self.process.send_signal(number)

    def wait_exit(self, timeout=10.0):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.process.poll() is None:
            # Under a prefix such as strace, killing the started process alone leaves the program running.
            for pid in reversed(self.pids()[1:]):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.process.kill()
            self.process.wait()
        for file in (self._stdout_file, self._stderr_file):
            if file:
                file.close()
        if self._own_directory:
            shutil.rmtree(self.directory, ignore_errors=True)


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
