"""Failing system calls under the real program's echo: reads that fail part way, calls interrupted by
signals, writes that take only part of a line, a full output device and no descriptors or memory left
for opening the file. The faults come from the library in tests/faults, preloaded into the program,
which logs every call it sees on ./test.gcode and standard output."""

import errno
import os
import re
import resource
import unittest

import harness
from test_echo import LONG_LINE, EchoCase, line_lengths

FAULTS = os.environ.get("GCODE_FAULTS", "")

READ_FAILED = b"Error reading file: read ./test.gcode: input/output error\n"


def numbered_line(number, length):
    """A line of exactly length bytes, line feed included, whose text shows where it came from."""
    text = b"G1 X%d" % number
    return (text + b" " + b"Y" * length)[:length - 1] + b"\n"


def lines_of(*lengths):
    return b"".join(numbered_line(number, length) for number, length in enumerate(lengths))


# Line ends on both sides of the first block boundary; a line from byte 5096 to 12096 that spans the
# second and third; short lines around the third boundary at 12288.
BLOCKS = lines_of(*[100] * 40, 96, *[100] * 10, 7000, *[100] * 50)
assert BLOCKS.index(b"\n", 4000) + 1 == 4096 and len(BLOCKS) == 17096

# Lines ending at and past block boundaries, a line gathered from three blocks, and an unterminated tail.
MIXED = LONG_LINE + lines_of(*[50] * 80, 4096, 1, 1) + b"G1 X"


def complete_lines(data):
    return data[:data.rfind(b"\n") + 1]


def fault_log(path):
    """The calls the preloaded library saw: (call, bytes asked for or None, result, error number or None)."""
    calls = []
    with open(path) as log:
        for line in log:
            call, asked, result, error = re.fullmatch(r"(\w+)(?: (\d+))? = (-?\d+)(?: errno (\d+))?\n",
                                                      line).groups()
            calls.append((call, asked and int(asked), int(result), error and int(error)))
    return calls


def accepted_share(limit):
    """What a write of n bytes takes under FAULT_WRITE_MAX=limit."""
    if limit is None:
        return lambda count: count
    if limit == "half":
        return lambda count: max(1, count // 2)
    return lambda count: min(count, int(limit))


class FaultCase(EchoCase):
    """Runs of the program with the fault library preloaded."""

    def setUp(self):
        if not os.path.isfile(FAULTS):
            self.skipTest("GCODE_FAULTS does not name the fault library")

    def launch_with(self, stdout=None, **faults):
        """Starts the program with the fault library preloaded; FAULT_<NAME> is set from each name=value."""
        directory = self.directory()
        log = os.path.join(directory, ".faults")
        environment = {
            "LD_PRELOAD": " ".join(filter(None, [FAULTS, os.environ.get("LD_PRELOAD")])),
            # A sanitized build would refuse a library loaded ahead of its runtime.
            "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"])),
            "FAULT_LOG": log,
        }
        environment.update((f"FAULT_{name.upper()}", str(value)) for name, value in faults.items())
        program = self.start(cwd=directory, env=environment, stdout=stdout)
        program.fault_log = log
        return program

    def calls(self, program, kind):
        return [call for call in fault_log(program.fault_log) if call[0] == kind]


class FaultTest(FaultCase):
    def test_a_failed_read_ends_the_echo_after_the_complete_lines(self):
        cases = [
            ("before the first byte", 0),
            ("at a block boundary, after a complete line", 4096),
            ("at a block boundary, inside a line", 12288),
            ("inside a block, after a complete line", 4396),
            ("inside a block, inside a line", 4446),
            ("at a block boundary, inside a line gathered from blocks", 8192),
            ("inside a block, inside a line gathered from blocks", 9000),
            ("after the last line, instead of the end", len(BLOCKS)),
        ]
        for name, offset in cases:
            with self.subTest(name):
                program = self.launch_with(read_errno=errno.EIO, read_at=offset)
                program.write_file(BLOCKS)
                expected = complete_lines(BLOCKS[:offset]) + READ_FAILED
                self.assertSameBytes(self.load(program, len(expected)), expected)
                self.assertFileClosed(program)
                reads = self.calls(program, "read")
                self.assertEqual(sum(result for call, asked, result, error in reads if result > 0), offset)
                self.assertEqual(reads[-1][2:], (-1, errno.EIO))
                self.end(program)

    def test_interrupted_calls_are_repeated_and_never_reported(self):
        streak = 3
        cases = [
            ("open", {"open_errno": errno.EINTR}, ["open"]),
            ("read", {"read_errno": errno.EINTR}, ["read"]),
            ("write", {"write_errno": errno.EINTR}, ["write"]),
            ("write refused for now", {"write_errno": errno.EAGAIN}, ["write"]),
            ("all of them", {"open_errno": errno.EINTR, "read_errno": errno.EINTR, "write_errno": errno.EINTR},
             ["open", "read", "write"]),
        ]
        for name, faults, interrupted in cases:
            with self.subTest(name):
                streaks = {kind.replace("errno", "streak"): streak for kind in faults}
                program = self.launch_with(**faults, **streaks)
                program.write_file(MIXED)
                expected = complete_lines(MIXED)
                self.assertSameBytes(self.load(program, len(expected)), expected)
                self.end(program)
                for kind in interrupted:
                    calls = self.calls(program, kind)
                    self.assertTrue(calls)
                    # Each call that went through came after exactly `streak` failures of the same call.
                    for at in range(0, len(calls), streak + 1):
                        attempts = calls[at:at + streak + 1]
                        self.assertEqual([(asked, error) for call, asked, result, error in attempts[:-1]],
                                         [(attempts[-1][1], faults[f"{kind}_errno"])] * streak, kind)
                        self.assertGreaterEqual(attempts[-1][2], 0, kind)

    def test_a_line_written_in_parts_goes_out_whole(self):
        cases = [
            ("all accepted: one write per line", None),
            ("half accepted", "half"),
            ("one byte accepted", "1"),
        ]
        for name, limit in cases:
            with self.subTest(name):
                program = self.launch_with(**({"write_max": limit} if limit else {}))
                program.write_file(MIXED)
                expected = complete_lines(MIXED)
                self.assertSameBytes(self.load(program, len(expected)), expected)
                self.end(program)
                share = accepted_share(limit)
                # Each write asks for the rest of its line, and a line starts only when the last is out.
                expected_writes = []
                for length in line_lengths(expected):
                    while length:
                        expected_writes.append((length, share(length)))
                        length -= share(length)
                self.assertEqual([(asked, result) for call, asked, result, error in self.calls(program, "write")],
                                 expected_writes)

    def test_a_full_output_device_is_not_reported_and_the_program_stays_usable(self):
        content = b"G28\nG1 X10 Y10\n" + LONG_LINE
        with open("/dev/full", "wb") as full:
            # Nothing injected: the library only logs the writes.
            program = self.launch_with(stdout=full)
        program.write_file(content)
        for _ in range(2):
            program.choose_load()
            program.wait_load_returned()
        program.click_file()
        self.assertTrue(program.wait_popup(True), "the menu did not open")
        program.click_row(harness.QUIT_ROW)
        self.assertEndsNormally(program)
        # Every line tried once on each Load, and nothing else written.
        self.assertEqual([call[1:] for call in self.calls(program, "write")],
                         [(length, -1, errno.ENOSPC) for length in line_lengths(content)] * 2)

    def test_no_descriptor_or_memory_left_to_open_the_file(self):
        cases = [
            (errno.EMFILE, b"open ./test.gcode: too many open files\n"),
            (errno.ENFILE, b"open ./test.gcode: too many open files in system\n"),
            (errno.ENOMEM, b"open ./test.gcode: cannot allocate memory\n"),
        ]
        for error, expected in cases:
            with self.subTest(errno.errorcode[error]):
                program = self.launch_with(open_errno=error)
                program.write_file(b"G28\n")
                self.assertSameBytes(self.load(program, len(expected)), expected)
                self.end(program)


class RealFaultTest(EchoCase):
    """The system's own limit, without the library."""

    def test_the_descriptor_limit_reached_for_real(self):
        if harness.sanitizer_runtimes():
            self.skipTest("a sanitizer needs descriptors of its own: its check of an object's type reads memory "
                          "through a pipe")
        program = self.launch()
        program.write_file(b"G28\n")
        pid = program.program_pid()
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        # The drop-down's first showing takes a descriptor (shared memory to draw into) and waits
        # forever without one, so the limit comes only once the menu has been shown.
        program.click_file()
        self.assertTrue(program.wait_popup(True), "the menu did not open")
        descriptors = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
        lowest_free = next(fd for fd in range(len(descriptors) + 1) if fd not in descriptors)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, hard))
        offset = program.stdout_size()
        program.click_row(harness.LOAD_ROW)
        self.assertTrue(program.wait_popup(False), "the menu did not close")
        program.wait_load_returned()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        self.assertSameBytes(program.stdout_since(offset), b"open ./test.gcode: too many open files\n")
        self.assertSameBytes(self.load(program, 4), b"G28\n")
        self.end(program)


if __name__ == "__main__":
    unittest.main()
