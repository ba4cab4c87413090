"""Drives the real program on an X server: starts it, finds its windows,
sends real input through xdotool and reads what it wrote. Test modules take
every shared helper from here (and their inputs from fixtures), never from
each other."""

import collections
import ctypes
import ctypes.util
import errno
import fcntl
import functools
import glob
import hashlib
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import fixtures

PROGRAM = os.environ.get("GCODE_RENDERER", "gcode-renderer")
GCODE_DIR = os.environ.get("GCODE_FIXTURES", "")
FAULTS = os.environ.get("GCODE_FAULTS", "")
RENDERER = "GCode Renderer"
VISUALIZER = "GCode Visualizer"

# The drop-down's rows, found in what it shows (see Program.row_point): "Load", the separator, the quit item.
LOAD_ROW, SEPARATOR_ROW, QUIT_ROW = "load", "separator", "quit"

# Every time-out is for a machine at ease, times GCODE_TIMEOUT_FACTOR on a slower or busier one (the sanitizer
# jobs raise it); a wait still ends as soon as what it waits for is there. The quiet periods below are not
# stretched: they bound no wait.
TIMEOUT_FACTOR = float(os.environ.get("GCODE_TIMEOUT_FACTOR") or 1)

# How long "nothing happens" is watched for: input that should have no effect, or output that should not
# follow, gets this long to show up.
QUIET = 0.5
# Extra output would come right behind the last expected byte; this is how long it gets to do so.
TRAILING_OUTPUT_QUIET = 0.1

# The exit status ctest counts as skipped (SKIP_RETURN_CODE in tests/CMakeLists.txt).
SKIPPED = 77
CORPUS_SUFFIXES = (".gcode", ".gco", ".nc", ".ngc")

MISSING = b"open ./test.gcode: no such file or directory\n"
IS_A_DIRECTORY = b"Error reading file: read ./test.gcode: is a directory\n"


def run(*command, check=True):
    return subprocess.run(command, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout


def scaled(timeout):
    """The time-out on this machine (TIMEOUT_FACTOR)."""
    return timeout * TIMEOUT_FACTOR


def wait_until(condition, timeout=10.0, interval=0.02):
    """condition's first true value, or its last false one once the (scaled) time-out is over."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(interval)


def holds_for(condition, duration=QUIET, interval=0.02):
    """True when condition stays true for the whole quiet period."""
    deadline = time.monotonic() + duration
    while time.monotonic() < deadline:
        if not condition():
            return False
        time.sleep(interval)
    return bool(condition())


def descendants(pid):
    """The processes below pid: its children, theirs, and so on."""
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
    found = list(children.get(pid, ()))
    for child in found:
        found.extend(children.get(child, ()))
    return found


@functools.cache
def ptrace_missing():
    """Why strace cannot trace a child here, or None when it can. Emulators (qemu-user), Yama's
    ptrace_scope 3 and some containers give no ptrace."""
    if not shutil.which("strace"):
        return "strace is not installed"
    probe = subprocess.run(["strace", "-f", "-o", "/dev/null", "true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    if probe.returncode == 0:
        return None
    said = "; ".join(probe.stderr.split("\n")).strip("; ") or f"strace ended with status {probe.returncode}"
    return f"ptrace is not available here: {said}"


def runs(pid):
    """Whether pid is a process that has not ended: there, and not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            return file.read().rpartition(")")[2].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def open_fifo_writer(path, timeout=20.0):
    """Opens the FIFO for writing as soon as a reader has it open, which releases the reader's
    open(); its read() then waits for our data. None when no reader came within the timeout."""
    def attempt():
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno in (errno.ENXIO, errno.ENOENT):
                return None
            raise
    descriptor = wait_until(attempt, timeout)
    if descriptor is not None:
        os.set_blocking(descriptor, True)
    return descriptor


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


def minimum_size_hint(window_id):
    hints = run("xprop", "-id", str(window_id), "WM_NORMAL_HINTS")
    match = re.search(r"minimum size: (\d+) by (\d+)", hints)
    return (int(match.group(1)), int(match.group(2))) if match else None


def set_resources(resources):
    """Sets the X resources that programs read at start, or removes them all (None)."""
    if resources is None:
        run("xprop", "-root", "-remove", "RESOURCE_MANAGER")
    else:
        run("xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", resources)


def client_size(window_id):
    info = window_info(window_id)
    return (info["width"], info["height"]) if info else None


def sanitizer_runtimes():
    """The sanitizers the program is built with, such as {"asan"}, from the libraries it links."""
    return set(re.findall(r"\blib([at]san)\.so", run("ldd", shutil.which(PROGRAM) or PROGRAM)))


def key(*names):
    run("xdotool", "key", "--delay", "40", *names)


def keyboard_grabbed():
    """Whether some client holds the keyboard grabbed, as an open drop-down does. Asked with a window
    of our own that is never mapped: the X server answers AlreadyGrabbed before it looks at the
    window, and otherwise refuses with GrabNotViewable, so the question never takes the grab."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XCreateSimpleWindow.restype = ctypes.c_ulong
    xlib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                         ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
    xlib.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                   ctypes.c_ulong]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    already_grabbed, grab_mode_async, current_time = 1, 1, 0
    # A connection of its own each time: Xlib ends the process when a server it is connected to goes away.
    display = xlib.XOpenDisplay(os.environ["DISPLAY"].encode())
    if not display:
        return False
    try:
        probe = xlib.XCreateSimpleWindow(display, xlib.XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0)
        return xlib.XGrabKeyboard(display, probe, 0, grab_mode_async, grab_mode_async, current_time) == already_grabbed
    finally:
        xlib.XCloseDisplay(display)


def screenshot_grey(window_id):
    """What the screen shows of the window, in grey levels 0..255: (width, height, rows of bytes)."""
    data = subprocess.run(["import", "-window", str(window_id), "-colorspace", "Gray", "-depth", "8", "pgm:-"],
                          check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    match = re.match(rb"P5\s+(\d+)\s+(\d+)\s+255\s", data)
    width, height = int(match.group(1)), int(match.group(2))
    pixels = data[match.end():]
    return width, height, [pixels[row * width:(row + 1) * width] for row in range(height)]


def mean_greys(window_id, *regions):
    """Mean grey level (0 black, 1 white) of each (x, y, width, height) part of the window, from one
    screenshot of what the screen shows."""
    _, _, rows = screenshot_grey(window_id)
    means = []
    for x, y, width, height in regions:
        values = [value for row in rows[y:y + height] for value in row[x:x + width]]
        means.append(sum(values) / (255 * len(values)) if values else float("nan"))
    return means


# Under the windows, where nothing of theirs is drawn, the screen shows this (see paint_root_underneath).
UNDERNEATH = "magenta"
UNDERNEATH_RGB = (255, 0, 255)


def paint_root_underneath():
    """Tiles the root window with UNDERNEATH, so that a part of a window left undrawn shows it."""
    with tempfile.TemporaryDirectory(prefix="gcode-e2e-") as directory:
        image = os.path.join(directory, "underneath.png")
        run("convert", "-size", "16x16", f"xc:{UNDERNEATH}", image)
        # display tiles the root window with the image and ends; its status says nothing of that.
        run("display", "-window", "root", image, check=False)
    colour = run("import", "-window", "root", "-crop", "4x4+0+0", "+repage", "-format",
                 "%[fx:int(255*mean.r)],%[fx:int(255*mean.g)],%[fx:int(255*mean.b)]", "info:")
    if colour != ",".join(map(str, UNDERNEATH_RGB)):
        raise AssertionError(f"the root window shows {colour}, not {UNDERNEATH}")


def pixel_rows(image, x, y, width, height):
    """The pixels of a part of image as rows of (red, green, blue)."""
    listing = run("convert", image, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-depth", "8", "txt:-")
    rows = [[None] * width for _ in range(height)]
    for column, row, *colour in re.findall(r"^(\d+),(\d+): \((\d+),(\d+),(\d+)", listing, re.M):
        rows[int(row)][int(column)] = tuple(map(int, colour))
    return rows


def last_row_and_column_drawn(window_id):
    """True when each pixel of the client area's last column and row shows the window's background, as the
    margin does, or the same as its neighbour inside: not what lies underneath (paint_root_underneath)."""
    width, height = client_size(window_id)
    with tempfile.TemporaryDirectory(prefix="gcode-e2e-") as directory:
        shot = os.path.join(directory, "window.png")
        run("import", "-window", str(window_id), shot)
        background = pixel_rows(shot, width - 4, height - 4, 1, 1)[0][0]
        columns = pixel_rows(shot, width - 2, 0, 2, height)
        rows = pixel_rows(shot, 0, height - 2, width, 2)
    edge = [(last, inside) for inside, last in columns] + list(zip(rows[1], rows[0]))
    return all(last in (background, inside) and last != UNDERNEATH_RGB for last, inside in edge)


def visualizer_painted(program, width, height):
    """Whether the visualizer's newly exposed corner is drawn after a resize to width x height: unpainted,
    it keeps the X window's bare background (white here); painted, it matches the background already
    drawn beside the label."""
    old, new = mean_greys(program.visualizer, (200, 300, 60, 60), (width - 100, height - 100, 60, 60))
    return abs(old - new) < 0.02


def menu_rows(width, height, rows):
    """The drop-down's rows, from a grey screenshot of it: the vertical middle of the "Load" item, of
    the separator and of the quit item; None while it shows no such layout (not drawn yet). The
    separator is the one thin line across the menu that leaves its edges as they are where nothing
    is drawn (a highlighted item's band covers them too); the items are what is drawn above and
    below it (text, or a highlighted item's band)."""
    margin = 3
    columns = slice(margin, width - margin)
    inner = width - 2 * margin
    if inner <= 0 or height <= 2 * margin:
        return None
    background = collections.Counter(b"".join(row[columns] for row in rows)).most_common(1)[0][0]
    marked = [sum(abs(value - background) > 12 for value in row[columns]) for row in rows]

    def edges(row):
        return row[:margin] + row[width - margin:]
    bare = collections.Counter(edges(row) for row, count in zip(rows, marked) if not count).most_common(1)
    if not bare:
        return None
    bare_edges = bare[0][0]
    lines = [count >= inner * 0.7 and all(abs(a - b) <= 12 for a, b in zip(edges(row), bare_edges))
             for row, count in zip(rows, marked)]
    runs, start = [], None
    for y in range(margin, height - margin + 1):
        if y < height - margin and lines[y]:
            start = y if start is None else start
        elif start is not None:
            runs.append((start, y))
            start = None
    if len(runs) != 1 or runs[0][1] - runs[0][0] > max(3, height // 20):
        return None
    top, bottom = runs[0]
    above = [y for y in range(margin, top) if marked[y]]
    below = [y for y in range(bottom, height - margin) if marked[y]]
    if not above or not below:
        return None
    return {LOAD_ROW: (above[0] + above[-1]) // 2, SEPARATOR_ROW: (top + bottom - 1) // 2,
            QUIT_ROW: (below[0] + below[-1]) // 2}


def drag(start, end, button=1):
    move_pointer(*start)
    run("xdotool", "mousedown", str(button))
    move_pointer(*end)
    run("xdotool", "mouseup", str(button))


def descriptor_tables(pid):
    """The process's descriptor table and each thread's: a thread that called unshare(CLONE_FILES) has
    one of its own. Each as {path of the table: [what each descriptor names]}."""
    tables = {}
    for table in [f"/proc/{pid}/fd", *sorted(glob.glob(f"/proc/{pid}/task/*/fd"))]:
        try:
            names = []
            for fd in os.listdir(table):
                try:
                    names.append(os.path.realpath(f"{table}/{fd}"))
                except OSError:
                    continue
            tables[table] = names
        except OSError:
            continue
    return tables


def opened_in(pid, path):
    """Where in the process's descriptor tables path is open: ["/proc/PID/task/TID/fd", ...]."""
    target = os.path.realpath(path)
    return [table for table, names in descriptor_tables(pid).items() if target in names]


def corpus_files(max_size=None):
    """The real G-code files of the corpus beside the checkout (GCODE_FIXTURES), in name order."""
    if not GCODE_DIR or not os.path.isdir(GCODE_DIR):
        return []
    return sorted(path for path in glob.glob(os.path.join(os.path.abspath(GCODE_DIR), "*"))
                  if path.endswith(CORPUS_SUFFIXES) and (max_size is None or os.path.getsize(path) <= max_size))


def corpus_echo(fixture):
    """The echo the corpus's own script expects of one of its files."""
    return subprocess.run([os.path.join(GCODE_DIR, "expected.sh"), fixture], stdout=subprocess.PIPE,
                          check=True).stdout


def main_needing_corpus():
    """unittest's main for tests of the corpus: without one, the exit status ctest counts as skipped,
    as unittest's own skip would count as passed."""
    if not corpus_files():
        print(f"no G-code files in GCODE_FIXTURES={GCODE_DIR!r}: skipped")
        sys.exit(SKIPPED)
    unittest.main()


def pointer_location():
    location = dict(re.findall(r"^([XY])=(\d+)$", run("xdotool", "getmouselocation", "--shell"), re.M))
    return int(location.get("X", -1)), int(location.get("Y", -1))


def move_pointer(x, y):
    # "mousemove --sync" to where the pointer already is waits for a motion that never comes.
    if pointer_location() != (x, y):
        run("xdotool", "mousemove", "--sync", str(x), str(y))


def click_at(x, y, button=1):
    move_pointer(x, y)
    run("xdotool", "click", str(button))


def input_focus():
    return int(run("xdotool", "getwindowfocus", check=False) or 0)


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
        self._pid_directory = None
        command = [PROGRAM]
        if prefix:
            # A prefix may fork the program (strace) or run it under another binary (an emulator, the dynamic
            # loader), so that /proc/PID/exe does not tell which process it is: this shell, exec'd by the
            # prefix, leaves its pid as a file's name and becomes the program. The empty file takes no
            # write(), which the strace tests count.
            self._pid_directory = tempfile.mkdtemp(prefix="gcode-e2e-pid-")
            command = ["sh", "-c", ': 9>"$1/$$" && exec "$0"', PROGRAM, self._pid_directory]
        self.process = subprocess.Popen(self.command_line(prefix, command), cwd=self.directory, env=environment,
                                        stdin=stdin, stdout=stdout, stderr=self._stderr_file)
        self._menu_rows = {}
        if wait:
            try:
                self.renderer = self.wait_for_window(RENDERER)
                self.visualizer = self.wait_for_window(VISUALIZER)
                # The window manager gives the focus to a new window once it has placed it; some never do.
                wait_until(lambda: input_focus() in (self.renderer, self.visualizer), 2.0)
            except BaseException:
                # No one else can stop it: the caller gets no Program.
                self.stop()
                raise

    def command_line(self, prefix, command):
        """What is started: the prefix, then the program's own command."""
        return [*prefix, *command]

    def recorded_pid(self):
        """The pid that the shell before a prefixed program left, once it has become the program; None before."""
        recorded = os.listdir(self._pid_directory) if self._pid_directory else []
        return int(recorded[0]) if recorded else None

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
        return [self.process.pid, *descendants(self.process.pid)]

    def program_pid(self):
        """The pid of the program itself, also when it runs under a prefix; None once it is gone."""
        pid = self.process.pid if self._pid_directory is None else self.recorded_pid()
        return pid if pid is not None and pid in self.pids() and runs(pid) else None

    def popup(self):
        """The open drop-down menu's geometry, or None while it is closed."""
        window_id = self.popup_id()
        info = window_info(window_id) if window_id else None
        return info if info and info["viewable"] else None

    def wait_popup(self, open_, timeout=5.0):
        result = wait_until(lambda: (self.popup() is not None) == open_, timeout)
        if result and open_:
            # The drop-down grabs the keyboard a moment after it maps; keys sent earlier miss it.
            wait_until(keyboard_grabbed, 2.0)
        return result

    def click_file(self):
        info = window_info(self.renderer)
        click_at(info["x"] + 15, info["y"] + 10)

    def uncover_renderer(self):
        """Moves the visualizer off the renderer, where an X11 window manager or none at all opens them
        one over the other."""
        info = window_info(self.renderer)
        run("xdotool", "windowmove", "--sync", str(self.visualizer), str(info["x"] + info["width"] + 100),
            str(info["y"]))

    def popup_offset(self):
        """Where the open drop-down's top-left corner lies from the renderer's client area's, in pixels."""
        menu, client = self.popup(), window_info(self.renderer)
        assert menu, "the menu is not open"
        return menu["x"] - client["x"], menu["y"] - client["y"]

    def popup_id(self):
        listing = run("xwininfo", "-root", "-children")
        for match in re.finditer(r"^\s+(0x[0-9a-f]+) \"gcode-renderer\": \(\"gcode-renderer\"", listing, re.M):
            window_id = int(match.group(1), 16)
            info = window_info(window_id)
            if info and info["viewable"]:
                return window_id
        return None

    def row_point(self, row):
        """Where a click on one of the open drop-down's rows (LOAD_ROW, SEPARATOR_ROW, QUIT_ROW) goes,
        in screen coordinates: a third of the way across, in the middle of the row as drawn."""
        menu = self.popup()
        assert menu, "the menu is not open"
        size = (menu["width"], menu["height"])
        if size not in self._menu_rows:
            # Until the drop-down is drawn, its screenshot shows no rows.
            found = wait_until(lambda: menu_rows(*screenshot_grey(self.popup_id())), 5.0)
            assert found, "the menu's rows are not to be seen"
            self._menu_rows[size] = found
        return menu["x"] + menu["width"] // 3, menu["y"] + self._menu_rows[size][row]

    def click_row(self, row, button=1):
        click_at(*self.row_point(row), button)

    def focus(self, window_id):
        run("xdotool", "windowactivate", "--sync", str(window_id), check=False)
        wait_until(lambda: input_focus() == window_id, 2.0)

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
        holds_for(lambda: len(self.stdout()) == len(expected), TRAILING_OUTPUT_QUIET)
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
        assert self.wait_popup(False, timeout), "the menu did not close"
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
            return self.process.wait(scaled(timeout))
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
        if self._pid_directory:
            shutil.rmtree(self._pid_directory, ignore_errors=True)


class ProgramTest(unittest.TestCase):
    """Starts programs and makes sure that none outlives its test."""

    def start(self, **options):
        program = Program(**options)
        self.addCleanup(program.stop)
        return program

    def assertOpensAt(self, program, expected, message=""):
        """The open drop-down lies where expected says, from the client area, to within a pixel: rounding
        to whole pixels may come out differently on the way from a window's position to its menu's."""
        offset = program.popup_offset()
        self.assertTrue(all(abs(got - wanted) <= 1 for got, wanted in zip(offset, expected)),
                        f"{message}: the drop-down opened at {offset} from the client area, not at {expected}")

    def assertEndsNormally(self, program, timeout=10.0):
        status = program.wait_exit(timeout)
        self.assertEqual(status, 0, f"stderr: {program.stderr()!r}")
        self.assertEqual(program.stderr(), b"")

    def assertNotOpen(self, program, path):
        """path is open in none of the program's descriptor tables, the process's or any thread's own."""
        pid = program.program_pid()
        self.assertEqual(opened_in(pid, path), [], f"{path} is still open after Load returned")


class EchoCase(ProgramTest):
    """Loads and byte-exact comparisons, for the tests of the echo."""

    def directory(self):
        directory = tempfile.mkdtemp(prefix="gcode-echo-")
        self.addCleanup(shutil.rmtree, directory, True)
        return directory

    def launch(self, **options):
        return self.start(cwd=self.directory(), **options)

    def load(self, program, expected_size=0, timeout=120.0):
        """Chooses Load and returns what it wrote, once it has returned."""
        offset = program.stdout_size()
        program.choose_load()
        program.wait_load_returned(timeout)
        # Only a safeguard: the menu opening again already means that Load is over.
        wait_until(lambda: program.stdout_size() >= offset + expected_size, 5.0)
        return program.stdout_since(offset)

    def assertSameBytes(self, actual, expected):
        if actual == expected:
            return
        at = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b), min(len(actual), len(expected)))
        line = expected.count(b"\n", 0, at) + 1
        near = slice(max(0, at - 20), at + 40)
        self.fail(f"{len(actual)} bytes written, {len(expected)} expected; first difference at byte {at} "
                  f"(line {line}): got {actual[near]!r}, expected {expected[near]!r}")

    def assertFileClosed(self, program):
        self.assertNotOpen(program, program.path)

    def end(self, program):
        program.signal(signal.SIGTERM)
        self.assertEndsNormally(program)


def fault_log(path):
    """The calls the preloaded library saw: (call, bytes asked for or None, result, error number or None)."""
    calls = []
    with open(path) as log:
        for line in log:
            call, asked, result, error = re.fullmatch(r"(\w+)(?: (\d+))? = (-?\d+)(?: errno (\d+))?\n",
                                                      line).groups()
            calls.append((call, asked and int(asked), int(result), error and int(error)))
    return calls


def fault_environment(log, **faults):
    """The environment that preloads the fault library (tests/faults): FAULT_<NAME> from each name=value."""
    environment = {
        "LD_PRELOAD": " ".join(filter(None, [FAULTS, os.environ.get("LD_PRELOAD")])),
        # A sanitized build would refuse a library loaded ahead of its runtime.
        "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"])),
        "FAULT_LOG": log,
    }
    environment.update((f"FAULT_{name.upper()}", str(value)) for name, value in faults.items())
    return environment


class FaultCase(EchoCase):
    """Runs of the program with the fault library preloaded."""

    def setUp(self):
        if not os.path.isfile(FAULTS):
            self.skipTest("GCODE_FAULTS does not name the fault library")

    def launch_with(self, stdout=None, **faults):
        """Starts the program with the fault library preloaded; FAULT_<NAME> is set from each name=value."""
        directory = self.directory()
        log = os.path.join(directory, ".faults")
        program = self.start(cwd=directory, env=fault_environment(log, **faults), stdout=stdout)
        program.fault_log = log
        return program

    def calls(self, program, kind):
        return [call for call in fault_log(program.fault_log) if call[0] == kind]


class FifoCase(ProgramTest):
    """Loads that read a FIFO, so that each stays blocked until the test writes to it."""

    def setUp(self):
        self.writers = set()
        self.addCleanup(lambda: [os.close(writer) for writer in self.writers])

    def writer(self, program, message="Load did not open the file"):
        """Our end of the FIFO, once a running Load has opened it."""
        writer = open_fifo_writer(program.path)
        self.assertIsNotNone(writer, message)
        self.writers.add(writer)
        return writer

    def finish_load(self, writer, content):
        os.write(writer, content)
        self.writers.remove(writer)
        os.close(writer)


Sample = collections.namedtuple("Sample", "load rss_kib descriptors threads")


def resources(pid, load):
    """Resident memory, open descriptors (the process's table and any thread's own) and threads."""
    with open(f"/proc/{pid}/status") as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    descriptors = {table: len(names) for table, names in descriptor_tables(pid).items()}
    return Sample(load, rss, sorted(descriptors.values()), len(os.listdir(f"/proc/{pid}/task")))


class SoakCase(ProgramTest):
    """Many Loads of one file in one run of the program, each chosen with the keyboard: every echo
    byte-exact, and memory, descriptors and threads steady once the program has warmed up."""

    LOADS = 1000
    WARM_UP = 50
    SAMPLE_EVERY = 10
    RSS_SPREAD_KIB = 1024
    # Against a hang only: a Load takes a fraction of a second.
    LOAD_GUARD = 60.0

    def read_echo(self, reader, size, number):
        """The SHA-256 of the next size bytes of standard output."""
        digest = hashlib.sha256()
        while size:
            ready, _, _ = select.select([reader], [], [], scaled(self.LOAD_GUARD))
            self.assertTrue(ready, f"Load {number} wrote nothing for {scaled(self.LOAD_GUARD)} s, {size} bytes short")
            chunk = os.read(reader, min(size, 1 << 20))
            self.assertTrue(chunk, f"the program ended during Load {number}, {size} bytes short")
            digest.update(chunk)
            size -= len(chunk)
        return digest.hexdigest()

    def soak(self, content, expected):
        program = self.start(stdout=subprocess.PIPE)
        self.addCleanup(program.process.stdout.close)
        program.write_file(content)
        expected_digest = hashlib.sha256(expected).hexdigest()
        reader = program.process.stdout.fileno()
        # Fewer wake-ups for the reader, and for the program's writes.
        fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 1 << 20)
        # Off the window: an item under the pointer would be highlighted.
        move_pointer(1, 1)
        program.focus(program.renderer)
        pid = program.program_pid()

        samples = []
        started = time.monotonic()
        for number in range(1, self.LOADS + 1):
            # Alt alone opens "File" with nothing highlighted; Down highlights "Load".
            run("xdotool", "key", "Alt", "Down", "Return")
            self.assertEqual(self.read_echo(reader, len(expected), number), expected_digest,
                             f"Load {number} of {self.LOADS} did not echo the file exactly")
            if number % self.SAMPLE_EVERY == 0:
                # The last line is out a moment before Load closes the file.
                self.assertTrue(wait_until(lambda: not opened_in(pid, program.path), 5.0),
                                f"Load {number} left the file open in {opened_in(pid, program.path)}")
                samples.append(resources(pid, number))
        took = time.monotonic() - started

        self.assertFalse(select.select([reader], [], [], QUIET)[0], "more output after the last Load")
        steady = [taken for taken in samples if taken.load >= self.WARM_UP]
        rss = [taken.rss_kib for taken in steady]
        print(f"{self.LOADS} Loads of {len(expected)} bytes in {took:.0f} s ({took / self.LOADS * 1000:.0f} ms each); "
              f"RSS after {self.WARM_UP} Loads {rss[0]} KiB, then {min(rss)}..{max(rss)} KiB, at the end {rss[-1]} KiB; "
              f"descriptors per table {sorted({str(taken.descriptors) for taken in steady})}, "
              f"threads {sorted({taken.threads for taken in steady})}")
        # A sanitizer keeps freed memory in quarantine, so there memory grows by design; its leak
        # check at the end finds what is really lost. Elsewhere what is held rises by no more than the
        # spread above any earlier sample: memory given back (by malloc, by the toolkit's caches) may
        # fall at any point, and a leak only ever rises.
        if not sanitizer_runtimes():
            rise = max(later - min(rss[:index + 1]) for index, later in enumerate(rss))
            self.assertLessEqual(rise, self.RSS_SPREAD_KIB,
                                 f"RSS in KiB by Load: {[(taken.load, taken.rss_kib) for taken in steady]}")
        for field in ("descriptors", "threads"):
            by_load = [(taken.load, getattr(taken, field)) for taken in steady]
            self.assertEqual(len({str(count) for _, count in by_load}), 1, f"{field} by Load: {by_load}")
        program.signal(signal.SIGTERM)
        self.assertEndsNormally(program)


# Parts of each window where text is drawn, from its client area's top-left corner: the menu bar's
# "File" and the label below it in the renderer, the label in the visualizer.
RENDERER_TEXT = {"File": (0, 0, 60, 22), "label": (0, 26, 240, 30)}
VISUALIZER_TEXT = {"label": (0, 0, 240, 40)}
# Drawn text is a few dark pixels on a light ground; a blank window is one colour all over.
DARK = 100
# The program's own bound on an orderly end that the server does not let finish.
END_BOUND = 2.0
# Against a hang only, on top of the bound: each case prints how long the end took.
END_MARGIN = 3.0


def dark_fraction(rows, x, y, width, height):
    values = [value for row in rows[y:y + height] for value in row[x:x + width]]
    return sum(value < DARK for value in values) / len(values)


def undrawn_text(program):
    """The parts of the windows where text should show and does not, as "title: part" names."""
    missing = []
    for title, window_id, parts in ((RENDERER, program.renderer, RENDERER_TEXT),
                                    (VISUALIZER, program.visualizer, VISUALIZER_TEXT)):
        _, _, rows = screenshot_grey(window_id)
        missing += [f"{title}: {name}" for name, region in parts.items()
                    if not 0.01 < dark_fraction(rows, *region) < 0.6]
    return missing


class LinkCase(EchoCase):
    """Runs of the program over an X link other than the local socket, or on a remote desktop."""

    def assertWorks(self, program, content=fixtures.BLOCKS):
        """Both windows viewable at their sizes and drawn, and Load echoes the file."""
        for window_id, size in ((program.renderer, (640, 480)), (program.visualizer, (480, 640))):
            info = window_info(window_id)
            self.assertTrue(info and info["viewable"], f"window {window_id:#x} is not viewable")
            self.assertEqual((info["width"], info["height"]), size)
        missing = wait_until(lambda: not self.undrawn_text(program), 10.0) or self.undrawn_text(program)
        self.assertEqual(missing, True, f"text not drawn in {missing}; stderr: {program.stderr()!r}")
        program.write_file(content)
        expected = fixtures.complete_lines(content)
        self.assertSameBytes(self.load(program, len(content)), expected)
        self.assertSameBytes(self.load_by_keyboard(program, expected), expected)

    def undrawn_text(self, program):
        return undrawn_text(program)

    def load_by_keyboard(self, program, expected):
        """Chooses Load with Alt, Down, Return, which an untrusted ssh client sends to a program that has no
        XKEYBOARD extension; returns what it wrote."""
        offset = program.stdout_size()
        # Off the renderer, where an item under the pointer would be highlighted.
        info = window_info(program.visualizer)
        move_pointer(info["x"] + info["width"] // 2, info["y"] + info["height"] // 2)
        # Set directly, as there may be no window manager to activate the window.
        run("xdotool", "windowfocus", "--sync", str(program.renderer))
        run("xdotool", "key", "Alt", "Down", "Return")
        wait_until(lambda: program.stdout_size() >= offset + len(expected))
        holds_for(lambda: program.stdout_size() == offset + len(expected), TRAILING_OUTPUT_QUIET)
        return program.stdout_since(offset)

    def assertEndsOnSignal(self, program, link, number=signal.SIGTERM):
        self.assertEndsBy(program, link, signal.Signals(number).name, lambda: program.signal(number))

    def assertEndsBy(self, program, link, name, end):
        """end() ends the program within the bound, with status 0, nothing on standard error and no
        more output."""
        written = program.stdout_size()
        started = time.monotonic()
        end()
        status = program.wait_exit(END_BOUND + END_MARGIN)
        took = time.monotonic() - started
        print(f"{link}: {name} ended it after {took * 1000:.0f} ms" if status is not None
              else f"{link}: still running {took:.1f} s after {name}")
        self.assertEqual(status, 0, f"stderr: {program.stderr()!r}")
        self.assertEqual(program.stderr().decode(errors="replace"), "")
        self.assertEqual(program.stdout_size(), written, f"output after {name}")
