"""tests/with-x-server itself: whatever the command does, even to the X server, the wrapper returns
its status and leaves nothing behind: no process of the session (server, window manager, bus and
the services it started), no runtime directory, no X socket or lock. Run without a wrapper of its
own."""

import os
import signal
import subprocess
import unittest

from harness import scaled

WITH_X_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "with-x-server")
# Reports the session and its X server, asks the bus for the accessibility bus (which the bus starts
# as a service, as Qt's accessibility does), lists every process of the session, then waits for a
# line on stdin.
REPORT = """
SERVER=$(pgrep -x -P "$PPID" Xvfb)
echo "$DISPLAY $XDG_RUNTIME_DIR $DBUS_SESSION_BUS_ADDRESS $SERVER"
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null || exit 3
echo $(grep -lzx "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3)
read -r _
"""


def identity(path):
    """The file's inode and change time: a file made after another went may get its inode number."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return None
    return status.st_ino, status.st_ctime_ns


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as file:
            return file.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


class WrapperTest(unittest.TestCase):
    def start(self, command, prologue=""):
        """The wrapper running prologue, REPORT and command, and the session as it reported it: display,
        runtime directory, its processes (the X server last) and the X socket's identity."""
        wrapper = subprocess.Popen([WITH_X_SERVER, "sh", "-c", prologue + REPORT + command], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)

        def stop():
            if wrapper.poll() is None:
                wrapper.kill()
                wrapper.wait()
            for stream in (wrapper.stdin, wrapper.stdout):
                if not stream.closed:
                    stream.close()
        self.addCleanup(stop)
        display, runtime, bus, server = wrapper.stdout.readline().split()
        # Those still there: the list also names the short-lived commands that made it.
        processes = [pid for pid in map(int, wrapper.stdout.readline().split()) if alive(pid)]
        self.assertEqual(bus, f"unix:path={runtime}/bus")
        self.assertEqual(os.stat(runtime).st_mode & 0o777, 0o700)
        # The shell, the window manager, the bus, the accessibility bus's launcher and its bus.
        self.assertGreaterEqual(len(processes), 5, processes)
        return wrapper, (display, runtime, processes + [int(server)], identity(f"/tmp/.X11-unix/X{display[1:]}"))

    def assertNothingLeft(self, session):
        display, runtime, processes, socket = session
        self.assertEqual([pid for pid in processes if alive(pid)], [])
        self.assertFalse(os.path.lexists(runtime), f"{runtime} is left")
        # Another server may have taken the display number since: only our socket and lock count. With
        # servers starting side by side, the socket can be another's that is gone by the time we look;
        # then there is none of ours to look for.
        number = display.lstrip(":")
        if socket is not None:
            self.assertNotEqual(identity(f"/tmp/.X11-unix/X{number}"), socket, "the X socket is left")
        try:
            # The X server ends its pid with a newline, wlroots' XWayland launcher with a NUL.
            with open(f"/tmp/.X{number}-lock") as lock:
                self.assertNotEqual(int(lock.read().strip(" \n\0")), processes[-1], "the X lock is left")
        except FileNotFoundError:
            pass

    def test_status_is_the_commands_and_nothing_is_left(self):
        # What the command does once the session is reported, and its exit status.
        cases = [
            ("ends normally", "exit 0", 0),
            ("fails", "exit 7", 7),
            ("kills the X server, then fails", "kill -KILL $SERVER; while kill -0 $SERVER 2>/dev/null; do :; done; "
                                               "exit 7", 7),
            ("shuts the X server down, then fails", "kill -TERM $SERVER; exit 9", 9),
        ]
        for name, ending, expected in cases:
            with self.subTest(name):
                wrapper, session = self.start(ending)
                wrapper.stdin.close()
                self.assertEqual(wrapper.wait(scaled(30)), expected)
                self.assertNothingLeft(session)

    def test_a_terminated_wrapper_cleans_up(self):
        # What the command does first; either way it still waits for its line when the wrapper is told to
        # end. One that ignores SIGTERM, as a deadlocked window manager does, is killed after the bound.
        for name, prologue in [("waits", ""), ("ignores SIGTERM", "trap '' TERM\n")]:
            with self.subTest(name):
                wrapper, session = self.start("", prologue)
                wrapper.send_signal(signal.SIGTERM)
                self.assertEqual(wrapper.wait(scaled(30)), 128 + signal.SIGTERM)
                self.assertNothingLeft(session)


if __name__ == "__main__":
    unittest.main()
