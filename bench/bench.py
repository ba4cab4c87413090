"""Benchmarks of the program against the least its design allows: the echo
against a bare C loop (echo-floor), the start-up against the same windows in
plain Qt (baseline), and the windows' response while a Load runs.

Runs on an X server with a window manager:

    tests/with-x-server python3 bench/bench.py [--smoke] BUILD_DIR

BUILD_DIR is a build configured with -DGCODE_BENCHMARKS=ON. Comparisons are
interleaved (A B A B) and every figure is a median over repeated runs; the
table also gives the spread. --smoke uses small inputs and few runs, checks
that every figure was produced and every echo was right, and judges no time.
"""

import argparse
import functools
import glob
import hashlib
import json
import os
import re
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import fixtures  # noqa: E402
import harness  # noqa: E402

MIB = 1 << 20
ALT, DOWN, RETURN = 0xFFE9, 0xFF54, 0xFF0D
GCODE_SUFFIXES = (".gcode", ".gco", ".nc", ".ngc")
# An echo that makes no progress for this long has stopped short.
STALL_SECONDS = 5.0
# Without real files, the unit that the G-code inputs repeat: generated from a seed, with
# everything the echo must pass through untouched (CR LF, NUL, bytes that are not UTF-8, lines
# longer than a block).
GENERATED_UNIT_BYTES = 4 * MIB

FULL = dict(gcode_bytes=100_000_000, short_lines=10_000_000, long_lines=1024, large_bytes=1 << 30,
            echo_runs=7, memory_runs=3, startup_runs=21, idle_seconds=10, ui_runs=5, resizes=10,
            link_runs=11, link_delays=(0, 10, 25),
            callgrind_gcode_bytes=10_000_000, callgrind_short_lines=1_000_000, callgrind_long_lines=16)
SMOKE = dict(gcode_bytes=2_000_000, short_lines=100_000, long_lines=8, large_bytes=32 * MIB,
             echo_runs=1, memory_runs=1, startup_runs=2, idle_seconds=1, ui_runs=1, resizes=3,
             link_runs=1, link_delays=(0, 10),
             callgrind_gcode_bytes=300_000, callgrind_short_lines=20_000, callgrind_long_lines=2)


def megabytes(count):
    return f"{count / 1e6:.3g} MB" if count < 1e8 else f"{count / 1e6:.0f} MB"


def wait_for_exit(process, timeout):
    """The time the process ended, as precisely as the kernel tells it (Popen.wait polls)."""
    pidfd = os.pidfd_open(process.pid)
    try:
        poller = select.poll()
        poller.register(pidfd, select.POLLIN)
        if not poller.poll(timeout * 1000):
            raise AssertionError(f"{process.args} did not end within {timeout} s")
        ended = time.monotonic()
    finally:
        os.close(pidfd)
    process.wait()
    return ended


def proc_fields(path):
    with open(path) as file:
        return dict(re.findall(r"^(\w+):\s+(\d+)", file.read(), re.M))


def rss_kib(pid, field):
    return int(proc_fields(f"/proc/{pid}/status")[field])


def cpu_nanoseconds(pid):
    """Time on a CPU so far, summed over the threads, from the scheduler's own clock."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as file:
            total += int(file.read().split()[0])
    return total


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as file:
        fields = file.read().rpartition(")")[2].split()
    return int(fields[11]) + int(fields[12])


def complete_lines(path):
    """The file's bytes up to and including its last line feed, what Load echoes, in chunks."""
    pending = b""
    with open(path, "rb") as file:
        while chunk := file.read(MIB):
            pending += chunk
            end = pending.rfind(b"\n") + 1
            if end:
                yield pending[:end]
                pending = pending[end:]


class Input:
    """A test file made for the benchmarks and its exact expected echo: as the corpus's own
    expected.sh gives it where there is one, else its complete lines."""

    def __init__(self, name, path, expected_sh, longest_line):
        self.name, self.path, self.longest_line = name, path, longest_line
        echo = None
        if expected_sh:
            self.lines = int(harness.run("sh", expected_sh, "-n", path))
            echo = subprocess.Popen(["sh", expected_sh, path], stdout=subprocess.PIPE)
            chunks = iter(lambda: echo.stdout.read(MIB), b"")
        else:
            self.lines, chunks = 0, complete_lines(path)
        digest, self.bytes = hashlib.sha1(), 0
        for chunk in chunks:
            digest.update(chunk)
            self.bytes += len(chunk)
            if not echo:
                self.lines += chunk.count(b"\n")
        if echo and echo.wait() != 0:
            raise AssertionError(f"expected.sh failed on {path}")
        self.sha1 = digest.hexdigest()


class Inputs:
    """The benchmarks' inputs, each written when a benchmark first asks for it. The G-code
    repeats the real files in the fixtures folder, or, where it holds none, a file generated
    from a seed, which the inputs' names then say."""

    def __init__(self, directory, fixtures_folder, sizes):
        self.directory, self.sizes = directory, sizes
        self.unit = b"".join(open(path, "rb").read() for path in sorted(glob.glob(os.path.join(fixtures_folder, "*")))
                             if path.endswith(GCODE_SUFFIXES))
        expected_sh = os.path.join(fixtures_folder, "expected.sh")
        if self.unit:
            self.kind, self.expected_sh = "real G-code", expected_sh
        else:
            self.kind, self.expected_sh = "generated G-code", None
            self.unit = fixtures.realistic(GENERATED_UNIT_BYTES)
            print(f"no G-code files in {fixtures_folder} (--fixtures or GCODE_FIXTURES name the folder): "
                  f"the echo's inputs repeat {megabytes(len(self.unit))} of G-code generated from a seed", flush=True)
        # Twice, for the line that joins the end of one copy to the start of the next.
        self.unit_longest = max(map(len, (self.unit + self.unit).split(b"\n"))) + 1

    @functools.cached_property
    def gcode(self):
        return self.repeated(self.kind, self.unit, self.sizes["gcode_bytes"], self.unit_longest)

    @functools.cached_property
    def short(self):
        return self.repeated("4-byte lines", b"".join(b"%03d\n" % n for n in range(1000)),
                             4 * self.sizes["short_lines"], 4)

    @functools.cached_property
    def long(self):
        return self.long_lines("1 MiB lines", self.sizes["long_lines"])

    @functools.cached_property
    def large(self):
        return self.repeated(f"{self.kind}, large", self.unit, self.sizes["large_bytes"], self.unit_longest)

    @functools.cached_property
    def callgrind(self):
        return [
            self.repeated(self.kind, self.unit, self.sizes["callgrind_gcode_bytes"], self.unit_longest),
            self.repeated("4-byte lines", b"".join(b"%03d\n" % n for n in range(1000)),
                          4 * self.sizes["callgrind_short_lines"], 4),
            self.long_lines("1 MiB lines", self.sizes["callgrind_long_lines"]),
        ]

    def create(self, name, chunks, longest):
        path = os.path.join(self.directory, f"{len(os.listdir(self.directory))}.gcode")
        with open(path, "wb") as file:
            for chunk in chunks:
                file.write(chunk)
        return Input(name, path, self.expected_sh, longest)

    def repeated(self, name, unit, size, longest):
        def chunks():
            left = size
            while left > 0:
                yield unit[:left]
                left -= len(unit)
        return self.create(name, chunks(), longest)

    def long_lines(self, name, count):
        # Each line starts with its number, so that a lost or doubled block shows.
        body = bytes(range(32, 127)) * (MIB // 95 + 1)
        return self.create(name, (b"%08d" % n + body[8:MIB - 1] + b"\n" for n in range(count)), MIB)


class XWatch:
    """bench/xwatch as a stream of events, plus its commands."""

    def __init__(self, binary):
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        bufsize=1)
        self.events = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait(lambda event: event[1] == "ready", 0)

    def _read(self):
        for line in self.process.stdout:
            fields = line.rstrip("\n").split(" ", 3 if " map " in line else -1)
            event = (float(fields[0]), fields[1], *fields[2:])
            with self.changed:
                self.events.append(event)
                self.changed.notify_all()

    def mark(self):
        with self.changed:
            return len(self.events)

    def wait(self, matches, since, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for event in self.events[since:]:
                    if matches(event):
                        return event
                since = len(self.events)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("the X server did not show what was awaited")
                self.changed.wait(left)

    def send(self, command):
        """Returns the time the request left."""
        since = self.mark()
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.wait(lambda event: event[1] == "sent" and event[2] == command.split()[0], since)[0]

    def stop(self):
        self.process.stdin.close()
        self.process.wait()


def window_of(event):
    return int(event[2], 16)


class PipeReader:
    """Reads a pipe as fast as it can, or at a set rate, and tells when a count of bytes has arrived."""

    def __init__(self, fd, rate=None, keep=0):
        self.fd, self.rate, self.keep = fd, rate, keep
        self.total, self.kept = 0, bytearray()
        self.first_byte = self.arrived = None
        self.target, self.digest = None, None
        self.ended = False
        self.changed = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def arm(self, count, verify=False):
        with self.changed:
            self.target, self.first_byte, self.arrived = self.total + count, None, None
            self.digest = hashlib.sha1() if verify else None

    def _read(self):
        buffer = bytearray(MIB)
        view = memoryview(buffer)
        started = time.monotonic()
        while True:
            count = os.readv(self.fd, [view[:64 * 1024] if self.rate else view])
            now = time.monotonic()
            with self.changed:
                if count == 0:
                    self.ended = True
                    self.changed.notify_all()
                    return
                if self.first_byte is None:
                    self.first_byte = now
                if len(self.kept) < self.keep:
                    self.kept += view[:min(count, self.keep - len(self.kept))]
                if self.digest:
                    self.digest.update(view[:count])
                self.total += count
                if self.target is not None and self.total >= self.target and self.arrived is None:
                    self.arrived = now
                self.changed.notify_all()
            if self.rate:
                time.sleep(max(0.0, started + self.total / self.rate - time.monotonic()))

    def wait(self, condition, timeout):
        deadline = time.monotonic() + timeout
        progress = (self.total, time.monotonic())
        with self.changed:
            while not condition() and not self.ended:
                now = time.monotonic()
                if self.total != progress[0]:
                    progress = (self.total, now)
                if now > deadline or now - progress[1] > STALL_SECONDS:
                    break
                self.changed.wait(0.5)
            if not condition():
                raise AssertionError(f"the expected bytes did not arrive; {self.total} did")

    def wait_arrived(self, timeout=600.0):
        self.wait(lambda: self.arrived is not None, timeout)
        return self.arrived

    def wait_first_byte(self, timeout=30.0):
        self.wait(lambda: self.first_byte is not None, timeout)
        return self.first_byte


class Figures:
    """Samples per measure, and the table made of them."""

    def __init__(self, judged=True):
        self.samples = {}
        self.rows = []
        # Unjudged (a smoke run), the table gives no verdicts on its targets.
        self.judged = judged

    def add(self, key, value):
        self.samples.setdefault(key, []).append(value)

    def median(self, key):
        return statistics.median(self.samples[key])

    def shown(self, key, scale, unit):
        """Median, range and count; a scale of None picks a metric prefix."""
        values = sorted(self.samples[key])
        middle = statistics.median(values)
        if scale is None:
            scale, prefix = next((1 / size, prefix) for size, prefix in ((1e6, "M"), (1e3, "k"), (1, ""))
                                 if middle >= size or size == 1)
            unit = f"{prefix}{unit}" if prefix else unit
        spread = f" [{values[0] * scale:.3g}-{values[-1] * scale:.3g}]" if len(values) > 1 else ""
        return f"{middle * scale:.3g} {unit}{spread} n={len(values)}"

    def ratio(self, key):
        """The median of the ratios of neighbouring runs, which shifts in the machine's load affect least."""
        values = sorted(self.samples[key])
        spread = f" [{values[0]:.3f}-{values[-1]:.3f}]" if len(values) > 1 else ""
        return f"{statistics.median(values):.3f}{spread}"

    def row(self, name, program, reference, ratio, target, met):
        verdict = ("ok" if met else "MISSED") if self.judged else ""
        self.rows.append((name, program, reference, ratio, target, verdict))

    def print(self, title):
        header = ("measure", "program", "floor / baseline", "ratio", "target", "")
        widths = [max(len(str(row[column])) for row in [header, *self.rows]) for column in range(6)]
        print(f"\n{title}\n")
        for row in [header, tuple("-" * width for width in widths), *self.rows]:
            print("  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip())


class Bench:
    def __init__(self, build, fixtures, sizes, smoke):
        self.build, self.fixtures, self.sizes, self.smoke = build, fixtures, sizes, smoke
        harness.PROGRAM = os.path.join(build, "gcode-renderer")
        self.floor = os.path.join(build, "bench", "echo-floor")
        self.baseline = os.path.join(build, "bench", "baseline")
        self.directory = tempfile.mkdtemp(prefix="gcode-bench-")
        self.figures = Figures(judged=not smoke)
        self.xwatch = XWatch(os.path.join(build, "bench", "xwatch"))

    # The program, driven by keyboard.

    def start(self, **options):
        program = harness.Program(**options)
        # Threads there before any Load: the echo's counters leave their output out.
        program.idle_threads = set(os.listdir(f"/proc/{program.process.pid}/task"))
        return program

    def choose_load(self, program):
        """Alt alone opens File, Down highlights Load, Return chooses it; returns when Return left."""
        program.focus(program.renderer)
        self.xwatch.send(f"key {ALT:x}")
        if not program.wait_popup(True):
            raise AssertionError("Alt did not open the menu")
        self.xwatch.send(f"key {DOWN:x}")
        return self.xwatch.send(f"key {RETURN:x}")

    @staticmethod
    def echo_counters(program):
        """Bytes written and write calls made by the Load's own thread."""
        written = calls = 0
        pid = program.process.pid
        for task in os.listdir(f"/proc/{pid}/task"):
            if task in program.idle_threads:
                continue
            try:
                fields = proc_fields(f"/proc/{pid}/task/{task}/io")
            except OSError:
                continue
            written += int(fields["wchar"])
            calls += int(fields["syscw"])
        return written, calls

    def load(self, program, data, reader=None, verify=False, timeout=600.0, rss_samples=None):
        """One Load of data; the seconds from the choice to its last byte on standard output.
        Without a reader, rss_samples collects the resident size in KiB while the Load runs."""
        os.replace(self.link(data.path), program.path)
        before = self.echo_counters(program)
        if reader:
            reader.arm(data.bytes, verify)
        chosen = self.choose_load(program)
        if reader:
            done = reader.wait_arrived(timeout)
        else:
            deadline = chosen + timeout
            progress = (0, chosen)
            while (written := self.echo_counters(program)[0] - before[0]) < data.bytes:
                now = time.monotonic()
                if written != progress[0]:
                    progress = (written, now)
                if now > deadline or now - progress[1] > STALL_SECONDS:
                    raise AssertionError(f"the echo of {data.name} stopped at {written} of {data.bytes} bytes")
                if rss_samples is not None:
                    rss_samples.append(rss_kib(program.process.pid, "VmRSS"))
                time.sleep(0.0005)
            done = time.monotonic()
        # The write that completes the bytes counts as a call a moment later.
        time.sleep(0.05)
        after = self.echo_counters(program)
        echoed = (after[0] - before[0], after[1] - before[1])
        # After the job the thread may wake the event loop: one more write of an 8-byte counter.
        if echoed not in ((data.bytes, data.lines), (data.bytes + 8, data.lines + 1)):
            raise AssertionError(f"{data.name}: {echoed} bytes and writes, expected {(data.bytes, data.lines)}")
        if verify and reader and reader.digest.hexdigest() != data.sha1:
            raise AssertionError(f"{data.name}: the echoed bytes differ from the file's lines")
        return done - chosen

    def link(self, target):
        path = os.path.join(self.directory, "next.gcode")
        if os.path.lexists(path):
            os.unlink(path)
        os.symlink(target, path)
        return path

    def run_floor(self, data, sink, threaded, verify=False):
        """One run of echo-floor, with its idle thread or bare; the seconds from its start to its last byte.
        sink is "/dev/null", "pipe", or an output file, emptied first."""
        reader = None
        if sink == "pipe":
            read_end, write_end = os.pipe()
            reader = PipeReader(read_end)
            reader.arm(data.bytes, verify)
            stdout = write_end
        elif sink == "/dev/null":
            stdout = subprocess.DEVNULL
        else:
            stdout = sink.fileno()
            self.empty(sink)
        command = [self.floor, *(["--idle-thread"] if threaded else []), data.path]
        started = time.monotonic()
        process = subprocess.Popen(command, stdout=stdout)
        if reader:
            os.close(write_end)
        ended = wait_for_exit(process, 600)
        if process.returncode != 0:
            raise AssertionError(f"echo-floor failed on {data.name}")
        if reader:
            reader.thread.join()
            os.close(read_end)
            if reader.total != data.bytes or (verify and reader.digest.hexdigest() != data.sha1):
                raise AssertionError(f"echo-floor echoed {data.name} wrongly")
            ended = reader.arrived
        elif sink != "/dev/null":
            self.check_output_file(sink, data, "echo-floor", verify)
        return ended - started

    @staticmethod
    def empty(output):
        """Truncates the output file and rewinds the offset its writers share, as a fresh `>` would."""
        os.ftruncate(output.fileno(), 0)
        os.lseek(output.fileno(), 0, os.SEEK_SET)

    @staticmethod
    def check_output_file(output, data, who, verify):
        size = os.fstat(output.fileno()).st_size
        if size != data.bytes:
            raise AssertionError(f"{who} wrote {size} bytes of {data.name} to the file, expected {data.bytes}")
        if verify:
            digest = hashlib.sha1()
            with open(f"/proc/self/fd/{output.fileno()}", "rb") as written:
                while chunk := written.read(MIB):
                    digest.update(chunk)
            if digest.hexdigest() != data.sha1:
                raise AssertionError(f"{who}: the bytes in the file differ from {data.name}'s lines")

    # 1. Echo throughput, memory and instructions.

    def echo_throughput(self, inputs):
        """Against the floor with the program's thread structure (an idle second thread), which the
        target is set by, and against the bare single-threaded floor, shown beside it."""
        for sink in ("/dev/null", "pipe", "file"):
            reader = output = None
            if sink == "pipe":
                read_end, write_end = os.pipe()
                program = self.start(stdout=write_end)
                os.close(write_end)
                reader = PipeReader(read_end)
            elif sink == "file":
                # A regular file on the same disk as the inputs, as a user's `> file` gives.
                output = open(os.path.join(self.directory, "echoed"), "wb")
                program = self.start(stdout=output)
            else:
                devnull = open(os.devnull, "wb")
                program = self.start(stdout=devnull)
            floor_sink = output if output else sink
            try:
                for data in (inputs.gcode, inputs.short, inputs.long):
                    # A first, checked run of each warms the page cache and is not counted.
                    self.load_into(program, data, reader, output, verify=True)
                    for threaded in (True, False):
                        self.run_floor(data, floor_sink, threaded, verify=True)
                    key = (data.name, sink)
                    for _ in range(self.sizes["echo_runs"]):
                        program_rate = data.lines / self.load_into(program, data, reader, output)
                        floor_rate = data.lines / self.run_floor(data, floor_sink, True)
                        bare_rate = data.lines / self.run_floor(data, floor_sink, False)
                        self.figures.add(("program",) + key, program_rate)
                        self.figures.add(("floor",) + key, floor_rate)
                        self.figures.add(("bare floor",) + key, bare_rate)
                        self.figures.add(("ratio",) + key, program_rate / floor_rate)
                        self.figures.add(("bare ratio",) + key, program_rate / bare_rate)
                    self.figures.row(f"echo {data.name} ({megabytes(data.bytes)}) to {sink}",
                                     self.figures.shown(("program",) + key, None, "lines/s"),
                                     self.figures.shown(("floor",) + key, None, "lines/s"),
                                     self.figures.ratio(("ratio",) + key), ">= 0.95",
                                     self.figures.median(("ratio",) + key) >= 0.95)
                    self.figures.row("  same, against the bare floor (one thread)", "",
                                     self.figures.shown(("bare floor",) + key, None, "lines/s"),
                                     self.figures.ratio(("bare ratio",) + key), "", True)
            finally:
                program.stop()
                if reader:
                    os.close(read_end)
                if output:
                    output.close()

    def load_into(self, program, data, reader, output, verify=False):
        """One Load of data into the pipe's reader, the output file (emptied first) or /dev/null."""
        if output:
            self.empty(output)
        seconds = self.load(program, data, reader, verify)
        if output:
            self.check_output_file(output, data, "the program", verify)
        return seconds

    def echo_memory(self, inputs):
        """Each run in a program of its own: memory a Load leaves to the allocator would count as idle."""
        devnull = open(os.devnull, "wb")
        for data in (inputs.large, inputs.long):
            for _ in range(self.sizes["memory_runs"]):
                program = self.start(stdout=devnull)
                try:
                    pid = program.process.pid
                    with open(f"/proc/{pid}/clear_refs", "w") as file:
                        file.write("5")
                    idle = rss_kib(pid, "VmRSS")
                    # The kernel's peak comes from per-CPU counters and may fall short by
                    # their slack; VmRSS is exact but sampled. The higher of the two counts.
                    samples = []
                    self.load(program, data, rss_samples=samples)
                    peak = max(rss_kib(pid, "VmHWM"), *samples)
                finally:
                    program.stop()
                self.figures.add(("memory", data.name), (peak - idle) / 1024)
                self.figures.add(("idle memory", data.name), idle / 1024)
            allowed = 2 + data.longest_line / MIB
            self.figures.row(f"peak RSS over idle, echo of {data.name} ({megabytes(data.bytes)})",
                             self.figures.shown(("memory", data.name), 1, "MiB"),
                             "idle " + self.figures.shown(("idle memory", data.name), 1, "MiB"), "",
                             f"<= {allowed:.3g} MiB", self.figures.median(("memory", data.name)) <= allowed)

    def callgrind_total(self, path):
        with open(path) as file:
            return int(re.search(r"^summary: (\d+)", file.read(), re.M).group(1))

    def echo_instructions(self, inputs):
        """User-space instructions per line, counted by callgrind; the counts do not vary between runs."""
        for number, data in enumerate(inputs.callgrind):
            output = os.path.join(self.directory, f"callgrind.{number}")
            # Standard output to a file: under valgrind the Load's thread also writes for valgrind itself,
            # so the echo is checked by the file's growth, and counted from the program's end. The harness
            # starts a prefixed program through a shell that execs it: valgrind follows that exec, and the
            # program's counts replace the shell's under the same pid.
            program = self.start(wait=False, prefix=(
                "valgrind", "--tool=callgrind", "--trace-children=yes", f"--log-file={output}.log.%p",
                f"--callgrind-out-file={output}.%p", "--toggle-collect=*readFileLBL*"))
            try:
                program.renderer = program.wait_for_window(harness.RENDERER, 300)
                program.visualizer = program.wait_for_window(harness.VISUALIZER, 300)
                os.symlink(data.path, program.path)
                self.choose_load(program)
                # Counted to the Load's last line: its close and return add nothing per line, and
                # callgrind makes the window's own answers too slow to wait for.
                harness.wait_until(lambda: program.stdout_size() == data.bytes, 900)
                program.signal(signal.SIGTERM)
                if program.wait_exit(300) != 0 or program.stdout_size() != data.bytes:
                    raise AssertionError(f"{data.name}: the echo under callgrind went wrong")
            finally:
                program.stop()
            program_per_line = self.callgrind_total(f"{output}.{program.process.pid}") / data.lines

            floor_output = os.path.join(self.directory, f"callgrind.floor.{number}")
            subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=main", f"--log-file={floor_output}.log",
                            f"--callgrind-out-file={floor_output}", self.floor, data.path],
                           stdout=subprocess.DEVNULL, check=True)
            floor_per_line = self.callgrind_total(floor_output) / data.lines
            self.figures.add(("instructions", data.name), program_per_line)
            self.figures.row(f"user instructions per line, {data.name} ({data.lines} lines)",
                             f"{program_per_line:.1f}", f"{floor_per_line:.1f}",
                             f"{program_per_line / floor_per_line:.2f}", "<= 2", program_per_line <= 2 * floor_per_line)

    # 2. Start-up.

    def startup_once(self, binary, env=None, settle=0.3):
        """Seconds from exec to both windows mapped and painted, the peak RSS then in MiB, the CPU
        seconds the start-up took (less disturbed by other work on the machine than the wall time),
        and the moment both were painted."""
        since = self.xwatch.mark()
        stderr = tempfile.TemporaryFile(dir=self.directory)
        started = time.monotonic()
        process = subprocess.Popen([binary], cwd=self.directory, stdout=subprocess.DEVNULL, stderr=stderr,
                                   env={**os.environ, **(env or {})})
        try:
            painted = []
            for title in (harness.RENDERER, harness.VISUALIZER):
                mapped = self.xwatch.wait(lambda event: event[1] == "map" and event[3] == title, since, 60)
                window = window_of(mapped)
                painted.append(self.xwatch.wait(
                    lambda event: event[1] == "damage" and window_of(event) == window and event[0] >= mapped[0],
                    since, 60)[0])
            time.sleep(settle)
            peak = rss_kib(process.pid, "VmHWM") / 1024
            cpu = cpu_nanoseconds(process.pid) / 1e9
        finally:
            process.terminate()
            wait_for_exit(process, 10)
        stderr.seek(0)
        if binary == harness.PROGRAM and (process.returncode != 0 or stderr.read()):
            raise AssertionError("the program did not end cleanly on SIGTERM")
        return max(painted) - started, peak, cpu, max(painted)

    def startup(self):
        for binary in (harness.PROGRAM, self.baseline):
            self.startup_once(binary)
        for _ in range(self.sizes["startup_runs"]):
            program = self.startup_once(harness.PROGRAM)
            baseline = self.startup_once(self.baseline)
            for index, measure in enumerate(("start", "start rss", "start cpu")):
                self.figures.add((measure, "program"), program[index])
                self.figures.add((measure, "baseline"), baseline[index])
                self.figures.add((measure, "ratio"), program[index] / baseline[index])
        for measure, scale, unit, label, judged in (
                ("start", 1000, "ms", "start-up to both windows painted", True),
                ("start rss", 1, "MiB", "peak RSS at start-up", True),
                ("start cpu", 1000, "ms", "CPU time of the start-up (all threads)", False)):
            self.figures.row(label, self.figures.shown((measure, "program"), scale, unit),
                             self.figures.shown((measure, "baseline"), scale, unit),
                             self.figures.ratio((measure, "ratio")), "<= 1.05" if judged else "",
                             not judged or self.figures.median((measure, "ratio")) <= 1.05)

    def startup_link(self):
        """Start-up through bench/xrelay at each delay, program and baseline interleaved, the delays
        too, so that the machine's load falls on all alike; with the waits on the server of each."""
        relays = {}
        try:
            for delay in self.sizes["link_delays"]:
                relay = subprocess.Popen([sys.executable, os.path.join(ROOT, "bench", "xrelay.py"), str(delay)],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
                relays[delay] = relay
                ready = relay.stdout.readline().split()
                if ready[:1] != ["ready"]:
                    raise AssertionError("bench/xrelay did not start")
                relay.display = ready[1]
            # The toolkit's shared-memory images need a descriptor passed from the server, which no
            # byte relay can: plain Qt needs QT_XCB_NO_MITSHM here, the program turns them off itself.
            programs = {"program": (harness.PROGRAM, {}), "baseline": (self.baseline, {"QT_XCB_NO_MITSHM": "1"})}
            # The first run of each warms the caches.
            for run in range(self.sizes["link_runs"] + 1):
                for delay, relay in relays.items():
                    for name, (binary, env) in programs.items():
                        seconds, _, _, painted = self.startup_once(binary, {"DISPLAY": relay.display, **env},
                                                                   settle=0)
                        # The connection's end reaches the relay's far side one delay later.
                        time.sleep(2 * delay / 1000 + 0.05)
                        relay.stdin.write("report\n")
                        connections = json.loads(relay.stdout.readline())
                        if run == 0:
                            continue
                        self.figures.add(("link", delay, name), seconds)
                        self.figures.add(("link waits", delay, name),
                                         sum(wait <= painted for connection in connections
                                             for wait in connection["waits"]))
                        self.figures.add(("link connections", delay, name), len(connections))
                    if run:
                        times = [self.figures.samples[("link", delay, name)][-1] for name in programs]
                        self.figures.add(("link", delay, "ratio"), times[0] / times[1])
        finally:
            for relay in relays.values():
                relay.stdin.close()
                relay.wait()

        def counted(key):
            values = sorted(self.figures.samples[key])
            spread = f" [{values[0]:g}-{values[-1]:g}]" if len(values) > 1 else ""
            return f"{statistics.median(values):g}{spread} n={len(values)}"

        for delay in relays:
            trip = f"{2 * delay} ms round trip"
            scale, unit = (1000, "ms") if delay == 0 else (1, "s")
            self.figures.row(f"start-up to both windows painted, {trip}",
                             self.figures.shown(("link", delay, "program"), scale, unit),
                             self.figures.shown(("link", delay, "baseline"), scale, unit),
                             self.figures.ratio(("link", delay, "ratio")), "", True)
            if delay == 0:
                continue
            waits = {name: self.figures.median(("link waits", delay, name)) for name in programs}
            self.figures.row(f"  waits on the server to both painted, {trip}", counted(("link waits", delay, "program")),
                             counted(("link waits", delay, "baseline")),
                             f"{waits['program'] - waits['baseline']:+g}", "<= baseline",
                             waits["program"] <= waits["baseline"])
            self.figures.row(f"  X connections, {trip}", counted(("link connections", delay, "program")),
                             counted(("link connections", delay, "baseline")), "", "", True)
        low, high = min(d for d in relays if d), max(relays)
        if low < high:
            slopes = {name: (self.figures.median(("link", high, name)) - self.figures.median(("link", low, name)))
                      / (2 * (high - low) / 1000) for name in programs}
            self.figures.row(f"  round trips on the start-up's path (slope, {2 * low} to {2 * high} ms)",
                             f"{slopes['program']:.1f}", f"{slopes['baseline']:.1f}",
                             f"{slopes['program'] - slopes['baseline']:+.1f}", "", True)

    def idle_cpu(self):
        seconds = self.sizes["idle_seconds"]
        program = self.start()
        baseline = subprocess.Popen([self.baseline], cwd=self.directory, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        try:
            time.sleep(1)
            before = cpu_ticks(program.process.pid), cpu_ticks(baseline.pid)
            time.sleep(seconds)
            after = cpu_ticks(program.process.pid), cpu_ticks(baseline.pid)
        finally:
            program.stop()
            baseline.kill()
            baseline.wait()
        tick = 1000 / os.sysconf("SC_CLK_TCK")
        used = [(late - early) * tick for early, late in zip(before, after)]
        self.figures.add(("idle",), used[0])
        self.figures.row(f"CPU used while idle for {seconds} s (utime+stime)", f"{used[0]:.0f} ms",
                         f"{used[1]:.0f} ms", "", "0 ms", used[0] == 0)

    # 3. The windows while a Load runs.

    def ui_once(self, scenario, inputs):
        read_end, write_end = os.pipe()
        program = self.start(stdout=write_end)
        os.close(write_end)
        feeder = None
        try:
            if scenario == "slow reader":
                os.symlink(inputs.large.path, program.path)
                reader = PipeReader(read_end, rate=10e6, keep=MIB)
                expected_start = open(inputs.large.path, "rb").read(MIB)
            else:
                os.mkfifo(program.path)
                first_line = b"G28\n"
                expected_start = first_line
                reader = PipeReader(read_end, keep=len(first_line))

                def feed():
                    # Opening blocks until the Load opens the other end; the line is all it gets.
                    with open(program.path, "wb") as fifo:
                        fifo.write(first_line)
                        fifo.flush()
                        feeder.done.wait()
                feeder = threading.Thread(target=feed, daemon=True)
                feeder.done = threading.Event()
                feeder.start()
            chosen = self.choose_load(program)
            self.figures.add(("first byte", scenario), reader.wait_first_byte() - chosen)
            time.sleep(0.3)

            width, height = harness.window_info(program.visualizer)["width"], harness.window_info(
                program.visualizer)["height"]
            for step in range(1, self.sizes["resizes"] + 1):
                size = (width + 16 * step, height + 16 * step)
                since = self.xwatch.mark()
                sent = self.xwatch.send(f"resize {program.visualizer:x} {size[0]} {size[1]}")
                repainted = self.xwatch.wait(
                    lambda event: event[1] == "damage" and window_of(event) == program.visualizer
                    and int(event[3]) + int(event[5]) >= size[0] and int(event[4]) + int(event[6]) >= size[1],
                    since)
                self.figures.add(("repaint", scenario), repainted[0] - sent)

            since = self.xwatch.mark()
            sent = self.xwatch.send(f"close {program.visualizer:x}")
            gone = self.xwatch.wait(lambda event: event[1] in ("unmap", "destroy")
                                    and window_of(event) == program.visualizer, since)
            self.figures.add(("close", scenario), gone[0] - sent)

            if program.process.poll() is not None or reader.total >= inputs.large.bytes:
                raise AssertionError("the Load did not last through the measurements")
            signalled = time.monotonic()
            program.signal(signal.SIGTERM)
            self.figures.add(("sigterm", scenario), wait_for_exit(program.process, 10) - signalled)
            if program.process.returncode != 0 or program.stderr():
                raise AssertionError(f"the program did not end cleanly on SIGTERM: {program.stderr()!r}")
            reader.thread.join(10)
            if bytes(reader.kept) != expected_start[:len(reader.kept)] or not reader.kept:
                raise AssertionError("the Load echoed the wrong bytes")
        finally:
            if feeder:
                feeder.done.set()
            program.stop()
            os.close(read_end)

    def ui_during_load(self, inputs):
        scenarios = ("slow reader", "fifo")
        for _ in range(self.sizes["ui_runs"]):
            for scenario in scenarios:
                self.ui_once(scenario, inputs)
        streamed = f"{megabytes(inputs.large.bytes)} Load into a 10 MB/s reader"
        for scenario, during in zip(scenarios, (streamed, "Load blocked on a FIFO")):
            for measure, label, target in (("repaint", "visualizer repaint after a resize", 0.050),
                                           ("close", "visualizer gone after a window-manager close", 0.050),
                                           ("sigterm", "SIGTERM to exit", 0.100),
                                           ("first byte", "Load chosen to first byte on stdout", None)):
                key = (measure, scenario)
                self.figures.row(f"{label}, {during}", self.figures.shown(key, 1000, "ms"), "", "",
                                 f"< {target * 1000:.0f} ms" if target else "",
                                 target is None or self.figures.median(key) < target)

    def run(self, only):
        started = time.monotonic()
        inputs = Inputs(self.directory, self.fixtures, self.sizes)
        steps = {"throughput": self.echo_throughput, "memory": self.echo_memory,
                 "instructions": self.echo_instructions, "startup": lambda _: self.startup(),
                 "startup-link": lambda _: self.startup_link(),
                 "idle": lambda _: self.idle_cpu(), "ui": self.ui_during_load}
        for name, step in steps.items():
            if only and name not in only:
                continue
            rows = len(self.figures.rows)
            step(inputs)
            if len(self.figures.rows) == rows:
                raise AssertionError(f"{name} produced no figures")
            print(f"{name}: done after {time.monotonic() - started:.0f} s", flush=True)
        self.figures.print(f"Benchmarks{' (smoke: small inputs, times not judged)' if self.smoke else ''}, "
                           f"{os.cpu_count()} CPUs, {cpu_model()}, Linux {os.uname().release}")
        return self.figures.rows

    def cleanup(self):
        self.xwatch.stop()
        harness.shutil.rmtree(self.directory, ignore_errors=True)


def cpu_model():
    with open("/proc/cpuinfo") as file:
        found = re.search(r"^model name\s*:\s*(.*)$", file.read(), re.M)
    return found.group(1) if found else "unknown CPU"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", help="a build directory configured with -DGCODE_BENCHMARKS=ON")
    parser.add_argument("--smoke", action="store_true", help="small inputs, few runs, no judgement of time")
    parser.add_argument("--fixtures", default=os.environ.get("GCODE_FIXTURES",
                                                             os.path.join(ROOT, "..", "shared", "gcode")))
    parser.add_argument("--only", action="append", metavar="NAME",
                        help="run only this benchmark: throughput, memory, instructions, startup, startup-link, idle or ui")
    arguments = parser.parse_args()
    bench = Bench(os.path.abspath(arguments.build), arguments.fixtures, SMOKE if arguments.smoke else FULL,
                  arguments.smoke)
    try:
        bench.run(arguments.only)
    finally:
        bench.cleanup()


if __name__ == "__main__":
    main()
