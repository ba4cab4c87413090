"""The echo at its limits: a file that grows or shrinks while Load reads it, and a file past 2 GiB.
(An endless line under a memory limit is in test_echo.)"""

import fcntl
import hashlib
import os
import random
import shutil
import subprocess
import threading
import unittest

import harness
from fixtures import BLOCKS, complete_lines, lines_of
from harness import EchoCase, FaultCase

GIB = 1 << 30
# Past what a signed 32-bit offset holds.
LARGE_FILE_SIZE = 2 * GIB + 1


def append(data):
    def change(path):
        with open(path, "ab") as file:
            file.write(data)
    return change


def truncate(size):
    return lambda path: os.truncate(path, size)


def large_file_part():
    """About a mebibyte of lines, mostly short, some spanning blocks, every one distinct."""
    rng = random.Random(2048)
    lengths, total = [], 0
    while total < 1 << 20:
        length = rng.randint(1, 200) if rng.random() < 0.8 else rng.randint(200, 13000)
        lengths.append(length)
        total += length
    return lines_of(*lengths)


def write_large_file(path):
    """Writes a file of at least LARGE_FILE_SIZE bytes and an unterminated tail; returns the digest and
    size of its expected echo."""
    part = large_file_part()
    digest, size = hashlib.sha256(), 0
    with open(path, "wb") as file:
        number = 0
        while size < LARGE_FILE_SIZE:
            # Numbered, so that a part lost or repeated changes the digest; its odd length moves the
            # block boundaries from one part to the next.
            block = b"; part %06d\n" % number + part
            file.write(block)
            digest.update(block)
            size += len(block)
            number += 1
        file.write(b"G1 X1")
    return digest.hexdigest(), size


def peak_memory(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmHWM for process {pid}")


class ChangingFileTest(FaultCase):
    """Load stops after its second read until the test has changed the file; the echo is then the
    complete lines of what it read, and the new end is the end of the input, no failure."""

    def test_a_file_changed_while_load_reads_it(self):
        # The first two reads take the first 8192 bytes, or the whole file when it is shorter.
        partial = lines_of(*[100] * 40, 96, 60, 10) + b"G1 X"
        cases = [
            ("grown after an unterminated line was read", partial, append(b"10 Y10\n" + lines_of(30, 5000) + b"G1"),
             partial + b"10 Y10\n" + lines_of(30, 5000) + b"G1"),
            ("grown by blocks ahead of the reader", BLOCKS, append(lines_of(9000, 20, 4096)),
             BLOCKS + lines_of(9000, 20, 4096)),
            ("truncated behind the reader, inside a gathered line", BLOCKS, truncate(6000), BLOCKS[:8192]),
            ("truncated ahead of the reader, inside a line", BLOCKS, truncate(12500), BLOCKS[:12500]),
            ("truncated to nothing", BLOCKS, truncate(0), BLOCKS[:8192]),
        ]
        pause = os.path.join(self.directory(), "paused")
        program = self.launch_with(read_pause_after=2, pause_file=pause)
        for name, original, change, seen in cases:
            with self.subTest(name):
                program.write_file(original)
                offset = program.stdout_size()
                program.choose_load()
                self.assertTrue(harness.wait_until(lambda: os.path.exists(pause), 20.0), "Load did not pause")
                change(program.path)
                os.unlink(pause)
                program.wait_load_returned()
                self.assertSameBytes(program.stdout_since(offset), complete_lines(seen))
        self.end(program)


class LargeFileTest(EchoCase):
    def test_a_file_past_2_gib_is_echoed_whole(self):
        directory = self.directory()
        # The file, and room for others' files beside it.
        needed = LARGE_FILE_SIZE + 2 * GIB
        free = shutil.disk_usage(directory).free
        if free < needed:
            self.skipTest(f"{needed >> 20} MiB of free disk space needed, {free >> 20} MiB free")
        path = os.path.join(directory, "test.gcode")
        self.addCleanup(os.unlink, path)
        expected_digest, expected_size = write_large_file(path)

        program = self.start(cwd=directory, stdout=subprocess.PIPE)
        output = program.process.stdout.fileno()
        fcntl.fcntl(output, fcntl.F_SETPIPE_SZ, 1 << 20)
        digest, received = hashlib.sha256(), [0]

        def drain():
            while chunk := os.read(output, 1 << 20):
                digest.update(chunk)
                received[0] += len(chunk)

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()

        def finish():
            program.stop()
            reader.join(30.0)
            program.process.stdout.close()
        self.addCleanup(finish)
        pid = program.program_pid()
        memory_before = peak_memory(pid)
        program.choose_load()
        program.wait_load_returned(timeout=900.0)
        memory_growth = peak_memory(pid) - memory_before
        self.end(program)
        reader.join(30.0)
        self.assertFalse(reader.is_alive(), "standard output did not end with the program")
        self.assertEqual(received[0], expected_size)
        self.assertEqual(digest.hexdigest(), expected_digest)
        # Not a target, a bound: the file, or a large part of it, was not held in memory.
        self.assertLess(memory_growth, LARGE_FILE_SIZE // 4, "peak memory grew with the file")


if __name__ == "__main__":
    unittest.main()
