"""A long run: 1000 Loads of about 4 MB of real G-code in one run of the program, each chosen
with the keyboard; every echo byte-exact, and memory, descriptors and threads steady once the
program has warmed up."""

import collections
import fcntl
import glob
import hashlib
import itertools
import os
import select
import signal
import subprocess
import time
import unittest

import harness
from test_echo import expected_echo

LOADS = 1000
WARM_UP = 50
SAMPLE_EVERY = 10
SIZE = 4 * 1024 * 1024
# Fixtures up to this size: short and long lines, CRLF, UTF-8 and files without a final line feed.
SMALL_FIXTURE = 1024 * 1024
RSS_SPREAD_KIB = 1024
# Against a hang only: a Load takes a fraction of a second.
LOAD_GUARD = 60.0

Sample = collections.namedtuple("Sample", "load rss_kib descriptors threads")


def soak_content():
    """The small fixtures in name order, repeated and cut to SIZE bytes. A fixture without a
    final line feed runs on into the next one, as any bytes would."""
    fixtures = sorted(path for path in glob.glob(os.path.join(os.path.abspath(harness.GCODE_DIR), "*"))
                      if path.endswith((".gcode", ".gco", ".nc", ".ngc")) and os.path.getsize(path) <= SMALL_FIXTURE)
    content = bytearray()
    for fixture in itertools.cycle(fixtures):
        with open(fixture, "rb") as file:
            content += file.read()
        if len(content) >= SIZE:
            return bytes(content[:SIZE])


def file_closed(pid, path):
    return all(os.path.realpath(f"/proc/{pid}/fd/{fd}") != path for fd in os.listdir(f"/proc/{pid}/fd"))


def sample(pid, load):
    with open(f"/proc/{pid}/status") as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return Sample(load, rss, len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task")))


class SoakTest(harness.ProgramTest):
    def read_echo(self, reader, size, number):
        """The SHA-256 of the next size bytes of standard output."""
        digest = hashlib.sha256()
        while size:
            ready, _, _ = select.select([reader], [], [], LOAD_GUARD)
            self.assertTrue(ready, f"Load {number} wrote nothing for {LOAD_GUARD} s, {size} bytes short")
            chunk = os.read(reader, min(size, 1 << 20))
            self.assertTrue(chunk, f"the program ended during Load {number}, {size} bytes short")
            digest.update(chunk)
            size -= len(chunk)
        return digest.hexdigest()

    def test_a_thousand_loads_echo_exactly_with_steady_resources(self):
        if not harness.GCODE_DIR or not os.path.isdir(harness.GCODE_DIR):
            self.skipTest("GCODE_FIXTURES does not name a folder of G-code files")
        program = self.start(stdout=subprocess.PIPE)
        self.addCleanup(program.process.stdout.close)
        program.write_file(soak_content())
        expected = expected_echo(program.path)
        expected_digest = hashlib.sha256(expected).hexdigest()
        reader = program.process.stdout.fileno()
        # Fewer wake-ups for the reader, and for the program's writes.
        fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 1 << 20)
        # Off the window: an item under the pointer would be highlighted.
        harness.move_pointer(1, 1)
        program.focus(program.renderer)
        path = os.path.realpath(program.path)
        pid = program.process.pid

        samples = []
        started = time.monotonic()
        for number in range(1, LOADS + 1):
            # Alt alone opens "File" with nothing highlighted; Down highlights "Load".
            harness.run("xdotool", "key", "Alt", "Down", "Return")
            self.assertEqual(self.read_echo(reader, len(expected), number), expected_digest,
                             f"Load {number} of {LOADS} did not echo the file exactly")
            if number % SAMPLE_EVERY == 0:
                # The last line is out a moment before Load closes the file.
                self.assertTrue(harness.wait_until(lambda: file_closed(pid, path), 5.0),
                                f"Load {number} left the file open")
                samples.append(sample(pid, number))
        took = time.monotonic() - started

        self.assertFalse(select.select([reader], [], [], 0.5)[0], "more output after the last Load")
        steady = [taken for taken in samples if taken.load >= WARM_UP]
        rss = [taken.rss_kib for taken in steady]
        print(f"{LOADS} Loads of {len(expected)} bytes in {took:.0f} s ({took / LOADS * 1000:.0f} ms each); "
              f"RSS after {WARM_UP} Loads {rss[0]} KiB, then {min(rss)}..{max(rss)} KiB, at the end {rss[-1]} KiB; "
              f"descriptors {sorted({taken.descriptors for taken in steady})}, "
              f"threads {sorted({taken.threads for taken in steady})}")
        # A sanitizer keeps freed memory in quarantine, so there memory grows by design; its leak
        # check at the end finds what is really lost.
        if not harness.sanitizer_runtimes():
            self.assertLessEqual(max(rss) - min(rss), RSS_SPREAD_KIB,
                                 f"RSS in KiB by Load: {[(taken.load, taken.rss_kib) for taken in steady]}")
        for field in ("descriptors", "threads"):
            by_load = [(taken.load, getattr(taken, field)) for taken in steady]
            self.assertEqual(len({count for _, count in by_load}), 1, f"{field} by Load: {by_load}")
        program.signal(signal.SIGTERM)
        self.assertEndsNormally(program)


if __name__ == "__main__":
    unittest.main()
