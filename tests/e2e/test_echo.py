"""The echo of ./test.gcode through the real program: File > Load writes every complete line,
byte for byte and one write per line, to standard output, and reports failures there."""

import os
import re
import subprocess
import unittest

import harness
from fixtures import GENERATED, LONG_LINE, complete_lines, line_lengths, realistic
from harness import IS_A_DIRECTORY, MISSING

PERMISSION_DENIED = b"open ./test.gcode: permission denied\n"
SYMLINK_LOOP = b"open ./test.gcode: too many levels of symbolic links\n"
OUT_OF_MEMORY = b"Error reading file: read ./test.gcode: cannot allocate memory\n"

LONG_TAIL = LONG_LINE[:-1]
# Line feeds as the last byte of the first 4096-byte block and as the first byte of the third.
BLOCK_EDGES = b"a" * 4095 + b"\n" + b"b" * 4096 + b"\nc\n"

# NUL; bytes never found in UTF-8; a cut sequence; a stray continuation byte; an encoded surrogate.
RAW_BYTES = b"G1\x00X1\n\xff\xfe\xc3(\x80\xed\xa0\x80\n"

SYNTHETIC = [
    ("lf lines", b"G28\nG1 X10 Y10\n", b"G28\nG1 X10 Y10\n"),
    ("crlf lines, a lone cr inside a line", b"G28\r\nG1 X10\rY10\r\nM2\r", b"G28\r\nG1 X10\rY10\r\n"),
    ("no final line feed", b"G28\nG1 X10 Y10", b"G28\n"),
    ("empty file", b"", b""),
    ("no line feed at all, longer than a block", LONG_TAIL, b""),
    ("10000-byte line then a short one", LONG_LINE + b"G28\n", LONG_LINE + b"G28\n"),
    ("lines ending at and just past a block's end", BLOCK_EDGES, BLOCK_EDGES),
    ("nul and invalid utf-8", RAW_BYTES + b"\x00", RAW_BYTES),
    ("only line feeds", b"\n\n\n", b"\n\n\n"),
]

NO_CAPABILITIES = ("setpriv", "--bounding-set=-all", "--inh-caps=-all")


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        os.rmdir(path)
    elif os.path.lexists(path):
        os.unlink(path)


def write_lengths(strace_log):
    """The byte counts of the program's writes to standard output, in order, from an strace -f log."""
    counts, pending = [], {}
    with open(strace_log, errors="replace") as log:
        for line in log:
            resumed = re.match(r"(\d+)\s+<\.\.\. write resumed>.*= (-?\d+)", line)
            if resumed:
                if pending.pop(resumed.group(1), None) == "1":
                    counts.append(int(resumed.group(2)))
                continue
            call = re.match(r"(\d+)\s+write\((\d+),", line)
            if not call:
                continue
            if "<unfinished ...>" in line:
                pending[call.group(1)] = call.group(2)
            elif call.group(2) == "1":
                counts.append(int(re.search(r"= (-?\d+)", line).group(1)))
    return counts


class EchoTest(harness.EchoCase):
    def test_synthetic_inputs_are_echoed_byte_for_byte(self):
        program = self.launch()
        for name, content, expected in SYNTHETIC:
            with self.subTest(name):
                program.write_file(content)
                self.assertSameBytes(self.load(program, len(expected)), expected)
                self.assertFileClosed(program)
        self.end(program)

    def test_each_line_and_each_failure_is_one_write(self):
        # The write() calls as the kernel sees them; a preloaded library would miss any made past libc.
        if harness.ptrace_missing():
            self.skipTest(harness.ptrace_missing())
        directory = self.directory()
        log = os.path.join(directory, ".strace")
        program = self.start(cwd=directory, prefix=("strace", "-f", "-qq", "-s", "0", "-e", "trace=write", "-e",
                                                    "signal=none", "-o", log))
        cases = [(content, expected) for name, content, expected in SYNTHETIC]
        # Realistic lines of up to 13000 bytes, odd bytes, and an unterminated last one.
        generated = realistic(128 * 1024, seed=6, final_line_feed=False)
        cases.append((generated, complete_lines(generated)))
        expected_output = b""
        for content, expected in cases:
            program.write_file(content)
            self.assertSameBytes(self.load(program, len(expected)), expected)
            expected_output += expected
        os.unlink(program.path)
        self.assertSameBytes(self.load(program, len(MISSING)), MISSING)
        os.mkdir(program.path)
        self.assertSameBytes(self.load(program, len(IS_A_DIRECTORY)), IS_A_DIRECTORY)
        program.close_window(harness.RENDERER)
        program.close_window(harness.VISUALIZER)
        self.assertEndsNormally(program)
        self.assertEqual(write_lengths(log), line_lengths(expected_output) + [len(MISSING), len(IS_A_DIRECTORY)])

    def test_failures_are_one_line_on_standard_output(self):
        def missing(path):
            pass

        def dangling_symlink(path):
            os.symlink("nowhere.gcode", path)

        def symlink_loop(path):
            os.symlink("test.gcode", path)

        cases = [
            ("missing file", missing, MISSING),
            ("directory", os.mkdir, IS_A_DIRECTORY),
            ("dangling symlink", dangling_symlink, MISSING),
            ("symlink loop", symlink_loop, SYMLINK_LOOP),
        ]
        program = self.launch()
        for name, make, expected in cases:
            with self.subTest(name):
                remove(program.path)
                make(program.path)
                self.assertSameBytes(self.load(program, len(expected)), expected)
                self.assertFileClosed(program)
        self.end(program)

    def test_unreadable_file_without_the_right_to_override_permissions(self):
        probe = os.path.join(self.directory(), "unreadable")
        with open(probe, "wb"):
            pass
        os.chmod(probe, 0)
        try:
            refused = subprocess.run([*NO_CAPABILITIES, "cat", probe], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL).returncode != 0
        except OSError:
            refused = False
        if not refused:
            self.skipTest("cannot start a process that lacks the right to override file permissions "
                          f"({' '.join(NO_CAPABILITIES)})")
        program = self.launch(prefix=NO_CAPABILITIES)
        program.write_file(b"G28\n")
        os.chmod(program.path, 0)
        self.assertSameBytes(self.load(program, len(PERMISSION_DENIED)), PERMISSION_DENIED)
        os.chmod(program.path, 0o644)
        self.assertSameBytes(self.load(program, 4), b"G28\n")
        self.end(program)

    def test_a_line_too_long_for_memory_is_a_read_failure_and_the_program_stays_usable(self):
        if harness.sanitizer_runtimes():
            self.skipTest("a sanitizer needs terabytes of address space and ends the program when memory runs out")
        # An endless line under a limit on the address space: the line cannot be held whole.
        program = self.launch(prefix=("prlimit", "--as=3000000000"))
        os.symlink("/dev/zero", program.path)
        self.assertSameBytes(self.load(program, len(OUT_OF_MEMORY)), OUT_OF_MEMORY)
        self.assertFileClosed(program)
        os.unlink(program.path)
        program.write_file(b"G28\n")
        self.assertSameBytes(self.load(program, 4), b"G28\n")
        self.end(program)

    def test_every_load_reads_the_file_anew(self):
        first = b"G28\nG1 X10 Y10\nG1 X20 Y20\n"
        second = b"M84\n"
        program = self.launch()
        steps = [
            ("missing", None, MISSING),
            ("appeared after a failed load", first, first),
            ("loaded again from the first line", None, first),
            ("replaced by a shorter file", second, second),
        ]
        for name, content, expected in steps:
            with self.subTest(name):
                if content is not None:
                    program.write_file(content)
                self.assertSameBytes(self.load(program, len(expected)), expected)
        self.end(program)

    def test_generated_files_are_echoed_byte_for_byte(self):
        program = self.launch()
        for name, content in GENERATED:
            with self.subTest(name):
                program.write_file(content)
                expected = complete_lines(content)
                self.assertSameBytes(self.load(program, len(expected)), expected)
                self.assertFileClosed(program)
        self.end(program)


if __name__ == "__main__":
    unittest.main()
