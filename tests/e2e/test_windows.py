"""The two windows, their sizes, and how the program starts and ends."""

import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import unittest

import harness
from harness import RENDERER, VISUALIZER, client_size, minimum_size_hint, set_resources, wait_until, window_info

LINES = b"G28\nG1 X10 Y10\n"
# Bytes that are no text in the C locale's character set, and some that are not UTF-8 either.
UNEVEN_LINES = b"G1 X1 ; \xc3\xa9chelle \xe2\x86\x92 1:1\nG1 Y2 ; \xe9 \xff Latin-1\n"

NO_LOCALE = {"LANGUAGE": None, "LC_ALL": None, "LC_CTYPE": None, "LC_MESSAGES": None, "LANG": None}
# The locale named in every way that reaches Qt's check of the character set (LC_ALL, then LC_CTYPE,
# then LANG): not at all, the C locale, one that is not installed here, UTF-8 ones.
LOCALES = [
    ("unset", {}),
    ("C", {"LANG": "C"}),
    ("C over a UTF-8 LANG", {"LC_ALL": "C", "LANG": "C.UTF-8"}),
    ("POSIX character set", {"LC_CTYPE": "POSIX", "LANG": "C.UTF-8"}),
    ("not installed", {"LANG": "xx_XX.UTF-8"}),
    ("C.UTF-8", {"LANG": "C.UTF-8"}),
    ("German", {"LANGUAGE": "de", "LANG": "de_DE.UTF-8"}),
]


def gone(window_id):
    info = window_info(window_id)
    return info is None or not info["viewable"]


def parent_and_root(window_id):
    listing = harness.run("xwininfo", "-id", str(window_id), "-children")
    root = int(re.search(r"Root window id: (0x[0-9a-f]+)", listing).group(1), 16)
    parent = int(re.search(r"Parent window id: (0x[0-9a-f]+)", listing).group(1), 16)
    return parent, root


def frame_of(window_id):
    """The top-level window that holds window_id: the window manager's frame, or the window itself."""
    window = window_id
    while True:
        parent, root = parent_and_root(window)
        if parent == root:
            return window
        window = parent


def resize(window_id, width, height):
    harness.run("xdotool", "windowsize", str(window_id), str(width), str(height))


def kill_traced(program):
    pid = program.program_pid()
    if pid:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def free_display_number():
    for number in range(600, 700):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(f"/tmp/.X{number}-lock"):
            return number
    raise AssertionError("no free display number")


class WindowTest(harness.ProgramTest):

    def test_titles_and_client_sizes_follow_the_scale_factor(self):
        # The user's scale preference: the toolkit's own setting, or the X resource Xft.dpi.
        cases = [
            ("scale 1", {}, None, (640, 480), (480, 640)),
            ("QT_SCALE_FACTOR=2", {"QT_SCALE_FACTOR": "2"}, None, (1280, 960), (960, 1280)),
            ("Xft.dpi 192", {}, "Xft.dpi:\t192\n", (1280, 960), (960, 1280)),
        ]
        for name, env, resources, renderer_size, visualizer_size in cases:
            with self.subTest(name):
                set_resources(resources)
                self.addCleanup(set_resources, None)
                # The program's windows are found by their exact titles.
                program = self.start(env={"QT_SCALE_FACTOR": None, **env})
                self.assertEqual(client_size(program.renderer), renderer_size)
                self.assertEqual(client_size(program.visualizer), visualizer_size)
                shown = harness.run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(program.process.pid),
                                    "--name", ".").split()
                self.assertCountEqual(map(int, shown), [program.renderer, program.visualizer])
                program.signal(signal.SIGTERM)
                self.assertEndsNormally(program)

    def test_windows_are_ordinary_managed_windows(self):
        program = self.start()
        for title, window in ((RENDERER, program.renderer), (VISUALIZER, program.visualizer)):
            with self.subTest(window=title):
                frame = frame_of(window)
                self.assertNotEqual(frame, window, "the window manager did not frame the window")
                client, outer = window_info(window), window_info(frame)
                self.assertGreater(outer["height"], client["height"], "the frame has no title bar")
                state = harness.run("xprop", "-id", str(window), "_NET_WM_STATE")
                self.assertNotIn("_NET_WM_STATE_FULLSCREEN", state)
        program.signal(signal.SIGTERM)
        self.assertEndsNormally(program)

    def test_only_the_renderer_has_a_menu_bar(self):
        program = self.start()
        # Where "File" sits in the renderer, the visualizer shows only its label.
        program.focus(program.visualizer)
        info = window_info(program.visualizer)
        harness.click_at(info["x"] + 15, info["y"] + 10)
        self.assertFalse(program.wait_popup(True, timeout=1.0), "a menu opened in the visualizer")
        program.click_file()
        self.assertTrue(program.wait_popup(True), "the renderer's menu did not open")
        harness.key("Escape")
        self.assertTrue(program.wait_popup(False))
        program.signal(signal.SIGTERM)
        self.assertEndsNormally(program)

    def test_shrinking_stops_at_the_minimum_size_and_growing_works_again(self):
        program = self.start()
        minimum = {}
        for title, window in ((RENDERER, program.renderer), (VISUALIZER, program.visualizer)):
            with self.subTest(window=title):
                hint = minimum_size_hint(window)
                self.assertIsNotNone(hint, "no minimum size hint")
                resize(window, 10, 10)
                wait_until(lambda: client_size(window) == hint, 5.0)
                self.assertEqual(client_size(window), hint)
                self.assertGreater(hint[0], 10)
                self.assertGreater(hint[1], 10)
                minimum[title] = hint
                resize(window, 700, 500)
                wait_until(lambda: client_size(window) == (700, 500), 5.0)
                self.assertEqual(client_size(window), (700, 500))
        # Both labels are one line with the same margins; only the renderer adds its menu bar.
        self.assertGreater(minimum[RENDERER][1], minimum[VISUALIZER][1])
        program.signal(signal.SIGTERM)
        self.assertEndsNormally(program)


class EndTest(harness.ProgramTest):

    def test_closing_one_window_leaves_the_other_running(self):
        for first, second in ((VISUALIZER, RENDERER), (RENDERER, VISUALIZER)):
            with self.subTest(closed_first=first):
                program = self.start()
                ids = {RENDERER: program.renderer, VISUALIZER: program.visualizer}
                program.close_window(first)
                self.assertTrue(wait_until(lambda: gone(ids[first])), f"{first} did not close")
                self.assertIsNone(program.wait_exit(1.0), "the program ended with a window still open")
                self.assertFalse(gone(ids[second]), f"{second} went with {first}")
                if second == RENDERER:
                    program.write_file(LINES)
                    program.choose_load()
                    self.assertEqual(program.wait_stdout(LINES), LINES)
                program.close_window(second)
                self.assertEndsNormally(program)

    def test_quit_item_closes_both_windows_and_ends(self):
        program = self.start()
        program.click_file()
        self.assertTrue(program.wait_popup(True), "the menu did not open")
        program.click_row(harness.QUIT_ROW)
        self.assertEndsNormally(program)
        self.assertEqual(program.stdout(), b"")

    def test_interrupt_and_terminate_end_normally(self):
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                program = self.start()
                program.signal(number)
                self.assertEndsNormally(program)
                self.assertEqual(program.stdout(), b"")

    def test_signal_before_the_event_loop_kills_by_default_action(self):
        if harness.ptrace_missing():
            self.skipTest(harness.ptrace_missing())
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                # The signal arrives while the display is being opened, long before the loop. A shell's
                # background job inherits SIGINT ignored; the default action is the one in question.
                inject = ("env", f"--default-signal={number.name}", "strace", "-f", "-qq", "-o", "/dev/null",
                          "-e", "trace=connect", "-e", f"inject=connect:signal={number.name}:when=1")
                program = self.start(prefix=inject, wait=False)
                # Should the signal miss, the program must not outlive its tracer.
                self.addCleanup(kill_traced, program)
                self.assertEqual(program.wait_exit(), -number)
                self.assertEqual(program.stderr(), b"")

    def test_broken_pipe_on_load_kills_by_sigpipe(self):
        reader, writer = os.pipe()
        program = self.start(stdout=writer)
        os.close(writer)
        os.close(reader)
        program.write_file(LINES)
        program.choose_load()
        self.assertEqual(program.wait_exit(), -signal.SIGPIPE)
        self.assertEqual(program.stderr(), b"")


class StandardDescriptorTest(harness.ProgramTest):

    def setUp(self):
        super().setUp()
        # A binfmt_misc loader that the kernel hands the binary open (the O flag, as qemu-user's entries
        # have) holds it on the lowest free descriptor: then no program started here finds one closed.
        held = subprocess.run(["sh", "-c", "exec readlink /proc/self/fd/0 <&-"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True).stdout.strip()
        if held:
            self.skipTest(f"exec does not leave a closed descriptor closed here: readlink's descriptor 0 is {held}")

    def test_closed_descriptors_are_reopened_on_dev_null(self):
        cases = [
            ("stdout", '>&-', (1,)),
            ("all three", '<&- >&- 2>&-', (0, 1, 2)),
        ]
        for name, redirections, closed in cases:
            with self.subTest(closed=name):
                program = self.start(prefix=("sh", "-c", f'exec "$0" "$@" {redirections}'))
                for fd in closed:
                    self.assertEqual(os.readlink(f"/proc/{program.process.pid}/fd/{fd}"), "/dev/null")
                # A fifo shows that Load really read the lines, wherever they went.
                os.mkfifo(program.path)
                program.choose_load()
                fifo = harness.open_fifo_writer(program.path)
                self.assertTrue(fifo, "Load did not open the file")
                os.write(fifo, LINES)
                os.close(fifo)
                # The renderer takes input again only once Load has returned.
                program.click_file()
                self.assertTrue(program.wait_popup(True), "the renderer did not take input after Load")
                self.assertIsNone(program.process.poll())
                program.signal(signal.SIGTERM)
                self.assertEndsNormally(program)

    def test_unopenable_dev_null_stops_the_start(self):
        directory = tempfile.mkdtemp(prefix="gcode-e2e-")
        self.addCleanup(shutil.rmtree, directory)
        stand_in = os.path.join(directory, "null")
        open(stand_in, "wb").close()
        # In a mount namespace of its own, /dev/null becomes a read-only file, which even root cannot open for writing.
        hide = f"mount --bind {shlex.quote(stand_in)} /dev/null && mount -o remount,bind,ro /dev/null"
        probe = subprocess.run(["unshare", "-m", "sh", "-c", f"{hide} && ! (: <> /dev/null) 2>&-"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            self.skipTest("cannot hide /dev/null in a mount namespace here")
        # Only stdin is closed, so standard error is still ours to read.
        program = self.start(prefix=("unshare", "-m", "sh", "-c", f'{hide} && exec "$0" "$@" <&-'), wait=False)
        status = program.wait_exit()
        self.assertNotIn(status, (0, None))
        self.assertEqual(program.stderr(), b"cannot open standard fds\n")
        self.assertEqual(program.stdout(), b"")


def desktop_sessions(nowhere):
    """Desktops whose themes Qt follows over the session bus, with the test's own bus (which offers no
    desktop portal) and with a bus address that leads nowhere."""
    kde = {"XDG_CURRENT_DESKTOP": "KDE", "KDE_SESSION_VERSION": "5"}
    return [
        ("no desktop", {"XDG_CURRENT_DESKTOP": None}),
        ("GNOME", {"XDG_CURRENT_DESKTOP": "GNOME"}),
        ("KDE", kde),
        ("GNOME without a session bus", {"XDG_CURRENT_DESKTOP": "GNOME", "DBUS_SESSION_BUS_ADDRESS": nowhere}),
        ("KDE without a session bus", {**kde, "DBUS_SESSION_BUS_ADDRESS": nowhere}),
    ]


class QuietRunTest(harness.ProgramTest):
    """A normal run writes on standard error nothing at all, whatever the locale and the desktop."""

    def test_start_load_and_end_in_every_locale_and_desktop(self):
        directory = tempfile.mkdtemp(prefix="gcode-e2e-")
        self.addCleanup(shutil.rmtree, directory)
        # As in a session that has no bus (over ssh -X, say). With no address at all, the D-Bus library
        # would start a bus of its own through dbus-launch, which would outlive the test.
        nowhere = "unix:path=" + os.path.join(directory, "no-bus")
        for locale_name, locale in LOCALES:
            for desktop_name, desktop in desktop_sessions(nowhere):
                with self.subTest(locale=locale_name, desktop=desktop_name):
                    program = self.start(env={**NO_LOCALE, **locale, **desktop})
                    program.write_file(UNEVEN_LINES)
                    program.choose_load()
                    self.assertEqual(program.wait_stdout(UNEVEN_LINES), UNEVEN_LINES)
                    program.signal(signal.SIGTERM)
                    self.assertEndsNormally(program)


class NoDisplayTest(harness.ProgramTest):

    @classmethod
    def setUpClass(cls):
        # A server that demands a cookie the program is not given.
        cls.directory = tempfile.mkdtemp(prefix="gcode-e2e-")
        authority = os.path.join(cls.directory, "authority")
        harness.run("xauth", "-f", authority, "add", ":0", ".", os.urandom(16).hex())
        number_file = os.path.join(cls.directory, "display")
        with open(number_file, "wb") as output:
            cls.server = subprocess.Popen(["Xvfb", "-displayfd", str(output.fileno()), "-auth", authority,
                                           "-nolisten", "tcp", "-screen", "0", "320x240x24"],
                                          pass_fds=(output.fileno(),), stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)

        def number():
            with open(number_file) as file:
                return file.read().strip()
        cls.refusing = wait_until(number)
        if not cls.refusing:
            cls.tearDownClass()
            raise AssertionError("the extra X server did not start")

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait()
        shutil.rmtree(cls.directory)

    def test_no_display_is_one_line_on_stderr_and_status_1(self):
        unserved = free_display_number()
        cases = [
            ("unset", {"DISPLAY": None},
             rb"gcode-renderer: cannot open display: DISPLAY is not set\n"),
            ("nobody serves it", {"DISPLAY": f":{unserved}"},
             rb"gcode-renderer: cannot open display :%d: connection refused\n" % unserved),
            ("refused", {"DISPLAY": f":{self.refusing}", "XAUTHORITY": "/dev/null"},
             rb"gcode-renderer: cannot open display :%s: [^\n]*(?i:authoriz)[^\n]*\n" % self.refusing.encode()),
        ]
        for name, env, message in cases:
            with self.subTest(display=name):
                program = self.start(env=env, wait=False)
                self.assertEqual(program.wait_exit(), 1, f"stderr: {program.stderr()!r}")
                self.assertRegex(program.stderr(), re.compile(b"\\A" + message + b"\\Z"))
                self.assertEqual(program.stdout(), b"")


if __name__ == "__main__":
    unittest.main()
