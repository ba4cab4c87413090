"""Failing system calls under the real program's echo: reads that fail part way, calls interrupted by
signals, writes that take only part of a line, a full output device and no descriptors or memory left
for opening the file. The faults come from the library in tests/faults, preloaded into the program,
which logs every call it sees on ./test.gcode and standard output."""

import errno
import os
import resource
import subprocess
import tempfile
import unittest

import harness
from fixtures import BLOCKS, LONG_LINE, complete_lines, line_lengths, lines_of
from harness import FAULTS, EchoCase, FaultCase, fault_environment, fault_log

READ_FAILED = b"Error reading file: read ./test.gcode: input/output error\n"

# Lines ending at and past block boundaries, a line gathered from three blocks, and an unterminated tail.
MIXED = LONG_LINE + lines_of(*[50] * 80, 4096, 1, 1) + b"G1 X"


def accepted_share(limit):
    """What a write of n bytes takes under FAULT_WRITE_MAX=limit."""
    if limit is None:
        return lambda count: count
    if limit == "half":
        return lambda count: max(1, count // 2)
    return lambda count: min(count, int(limit))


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


class PreloadScopeTest(unittest.TestCase):
    """The library acts only in the process it was loaded into, not in the programs that process
    starts (such as a bus launcher) nor in its forks: there, faults and logs would be counted as the
    program's own."""

    def test_faults_stay_in_the_process_the_library_was_loaded_into(self):
        if not os.path.isfile(FAULTS):
            self.skipTest("GCODE_FAULTS does not name the fault library")
        # A shell with every write to standard output failing; what it runs prints as usual. Each case
        # is the command, what it prints and how many writes the library sees.
        cases = [
            ("the shell itself", "echo shell", b"", 1),
            ("a forked subshell", "(echo forked)", b"forked\n", 0),
            ("a program it runs", "/bin/echo started", b"started\n", 0),
            ("that program's environment", "printenv LD_PRELOAD", b"", 0),
        ]
        with tempfile.TemporaryDirectory(prefix="gcode-preload-") as directory:
            for name, command, expected, faulted_writes in cases:
                with self.subTest(name):
                    log = os.path.join(directory, name)
                    environment = dict(os.environ, **fault_environment(log, write_errno=errno.EIO))
                    environment["LD_PRELOAD"] = FAULTS
                    result = subprocess.run(["sh", "-c", command], env=environment, stdout=subprocess.PIPE,
                                            stderr=subprocess.DEVNULL)
                    self.assertEqual(result.stdout, expected)
                    writes = [call for call in fault_log(log) if call[0] == "write"] if os.path.exists(log) else []
                    self.assertEqual(len(writes), faulted_writes, writes)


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
