"""The X server going away under the running program: it ends at once with status 1 and one
line on standard error, also while a Load is blocked. Each case kills an X server of its own."""

import fcntl
import os
import select
import signal
import subprocess
import termios
import time
import unittest
from unittest import mock

import harness

WITH_X_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "with-x-server")
# Against a hang only: the program ends within milliseconds; each case prints what it took.
HANG_GUARD = 10.0


def child_named(parent, name):
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as file:
                command, _, rest = file.read().rpartition(")")
        except (OSError, ValueError):
            continue
        if int(rest.split()[1]) == parent and command.partition("(")[2] == name:
            return int(entry)
    return None


class PrivateServer:
    """An X server, with its window manager, that with-x-server runs until close() and that the
    test may end before that."""

    def __init__(self):
        self.wrapper = subprocess.Popen([WITH_X_SERVER, "sh", "-c", 'echo "$DISPLAY" && exec cat >/dev/null'],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.display = self.wrapper.stdout.readline().strip()
        self.pid = child_named(self.wrapper.pid, "Xvfb")
        assert self.display and self.pid, "with-x-server did not start an X server"

    def end(self, number):
        os.kill(self.pid, number)

    def close(self):
        self.wrapper.stdin.close()
        self.wrapper.wait()
        self.wrapper.stdout.close()


def idle(test, program):
    pass


def menu_open(test, program):
    program.click_file()
    test.assertTrue(program.wait_popup(True), "the menu did not open")


def load_blocked_reading_a_fifo(test, program):
    os.mkfifo(program.path)
    program.choose_load()
    writer = harness.open_fifo_writer(program.path)
    test.assertIsNotNone(writer, "Load did not open the file")
    test.addCleanup(os.close, writer)


def load_blocked_writing_to_a_full_pipe(test, program):
    program.write_file(b"G1 X10 Y10\n" * 100000)
    program.choose_load()
    # Full: the lines are shorter than PIPE_BUF, and a write that short waits for room for all of it.
    room = fcntl.fcntl(test.unread, fcntl.F_GETPIPE_SZ) - select.PIPE_BUF

    def full():
        return int.from_bytes(fcntl.ioctl(test.unread, termios.FIONREAD, bytes(4)), "little") >= room
    test.assertTrue(harness.wait_until(full), "the echo did not fill standard output")


# What runs when the server goes, and how the server ends: killed, or shutting down in order.
CASES = [
    (idle, signal.SIGKILL),
    (idle, signal.SIGTERM),
    (menu_open, signal.SIGKILL),
    (load_blocked_reading_a_fifo, signal.SIGKILL),
    (load_blocked_reading_a_fifo, signal.SIGTERM),
    (load_blocked_writing_to_a_full_pipe, signal.SIGKILL),
]


class DisplayLossTest(harness.ProgramTest):
    def test_program_ends_with_one_line_when_the_display_goes(self):
        for situation, number in CASES:
            with self.subTest(situation.__name__, server=signal.Signals(number).name):
                self.lose_display(situation, number)

    def lose_display(self, situation, number):
        server = PrivateServer()
        self.unread, stdout = os.pipe()
        try:
            with mock.patch.dict(os.environ, {"DISPLAY": server.display}):
                program = self.start(stdout=stdout)
                os.close(stdout)
                situation(self, program)
                started = time.monotonic()
                server.end(number)
                status = program.wait_exit(HANG_GUARD)
                took = time.monotonic() - started
                stderr = program.stderr()
        finally:
            program.stop()
            os.close(self.unread)
            server.close()
        print(f"{situation.__name__}, server {signal.Signals(number).name}: ended {took * 1000:.0f} ms later")
        self.assertIsNotNone(status, f"still running {HANG_GUARD} s after the X server ended")
        # A negative status is a signal: an abort or a crash on the way out.
        self.assertEqual(status, 1, f"stderr: {stderr!r}")
        self.assertEqual(stderr, f"gcode-renderer: lost the connection to display {server.display}\n".encode())


if __name__ == "__main__":
    unittest.main()
