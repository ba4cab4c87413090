"""The X links users have besides the local socket: relays of the X socket (over TCP, over another unix
socket), a server that stops answering, and ssh -X through a real sshd. On each, both windows are drawn,
Load echoes, and SIGTERM or SIGINT ends the program with status 0 and nothing on standard error."""

import contextlib
import errno
import glob
import os
import pwd
import selectors
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from sessions import Session

# A second signal comes this long after the first, well inside the bound.
SECOND_SIGNAL_AFTER = 0.3
# The environment the program needs from the test's side of an ssh link: what the desktop and the test
# set up, and what the sanitizer builds read.
PASSED_ON = ("XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES",
             "LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")


class Relay:
    """Copies bytes both ways between each client of the listening sockets and a new connection to the X
    server's socket, as a plain relay does: descriptors the server passes along (SCM_RIGHTS) are dropped."""

    def __init__(self, listeners, target):
        self.target = target
        self.listeners = listeners
        self.sockets = []
        self.lock = threading.Lock()
        self.stopping = False
        self.threads = [threading.Thread(target=self.accept, daemon=True)]
        self.threads[0].start()

    def accept(self):
        with selectors.DefaultSelector() as selector:
            for listener in self.listeners:
                selector.register(listener, selectors.EVENT_READ)
            while not self.stopping:
                for ready, _ in selector.select(0.1):
                    client, _ = ready.fileobj.accept()
                    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    server.connect(self.target)
                    with self.lock:
                        self.sockets += [client, server]
                        for source, sink in ((client, server), (server, client)):
                            thread = threading.Thread(target=self.copy, args=(source, sink), daemon=True)
                            self.threads.append(thread)
                            thread.start()

    @staticmethod
    def copy(source, sink):
        with contextlib.suppress(OSError):
            while data := source.recv(1 << 16):
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)

    def close(self):
        self.stopping = True
        self.threads[0].join()
        with self.lock:
            for connection in self.sockets:
                with contextlib.suppress(OSError):
                    connection.shutdown(socket.SHUT_RDWR)
            threads = list(self.threads[1:])
        for thread in threads:
            thread.join()
        for connection in self.sockets + self.listeners:
            connection.close()


def display_socket(display):
    return f"/tmp/.X11-unix/X{display.lstrip(':').partition('.')[0]}"


def missing_loopback_tcp():
    """Why TCP on 127.0.0.1 cannot connect here, or None: the loopback is down or has no 127.0.0.1 in a network
    namespace of its own (unshare --net) before "ip link set lo up"."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener, \
            socket.socket(socket.AF_INET, socket.SOCK_STREAM) as client:
        try:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            client.connect(listener.getsockname())
        except OSError as error:
            if error.errno in (errno.ENETUNREACH, errno.EADDRNOTAVAIL):
                return f"no TCP on the loopback (lo down?): {error.strerror}"
            raise
    return None


@contextlib.contextmanager
def tcp_relay(display):
    """A relay on 127.0.0.1:6000+N for a free N; yields the display name that reaches it."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    for number in range(20, 400):
        try:
            listener.bind(("127.0.0.1", 6000 + number))
            break
        except OSError:
            continue
    else:
        listener.close()
        raise AssertionError("no free port for a display of a TCP relay")
    listener.listen()
    relay = Relay([listener], display_socket(display))
    try:
        yield f"127.0.0.1:{number}"
    finally:
        relay.close()


@contextlib.contextmanager
def unix_relay(display):
    """A relay on the socket of a free display number in /tmp/.X11-unix, and on the abstract name that
    clients try first; its lock file keeps X servers off the number. Yields the display name."""
    for number in range(20, 400):
        lock = f"/tmp/.X{number}-lock"
        try:
            descriptor = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
        except FileExistsError:
            continue
        with os.fdopen(descriptor, "w") as file:
            file.write(f"{os.getpid():10d}\n")
        path = f"/tmp/.X11-unix/X{number}"
        listeners = [socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) for _ in range(2)]
        bound = []
        try:
            for listener, address in zip(listeners, (path, f"\0{path}")):
                listener.bind(address)
                bound.append(address)
                listener.listen()
        except OSError:
            for listener in listeners:
                listener.close()
            # A socket left by a server that was killed is not ours to remove.
            if path in bound:
                os.unlink(path)
            os.unlink(lock)
            continue
        relay = Relay(listeners, display_socket(display))
        try:
            yield f":{number}"
        finally:
            relay.close()
            os.unlink(path)
            os.unlink(lock)
        return
    raise AssertionError("no free display number for a unix relay")


class RelayTest(harness.LinkCase):
    """A relay of the X socket passes no descriptors: the server's shared-memory segments cannot reach
    the program through it."""

    def test_relayed_socket_draws_echoes_and_ends(self):
        for relay in (tcp_relay, unix_relay):
            with self.subTest(relay.__name__):
                reason = missing_loopback_tcp() if relay is tcp_relay else None
                if reason:
                    self.skipTest(reason)
                with relay(os.environ["DISPLAY"]) as display:
                    program = self.launch(env={"DISPLAY": display})
                    self.assertWorks(program)
                    self.assertEndsOnSignal(program, relay.__name__)


class StoppedServerTest(harness.LinkCase):
    """SIGSTOP on the X server: the program's orderly end cannot finish, and a signal still ends it."""

    # The signals sent, the second one soon after the first.
    CASES = [(signal.SIGTERM,), (signal.SIGINT,), (signal.SIGTERM, signal.SIGTERM), (signal.SIGINT, signal.SIGINT),
             (signal.SIGTERM, signal.SIGINT)]

    def test_signals_end_the_program_while_the_server_is_stopped(self):
        for signals in self.CASES:
            with self.subTest(" then ".join(signal.Signals(number).name for number in signals)):
                self.end_on_stopped_server(signals)

    def end_on_stopped_server(self, signals):
        session = Session()
        try:
            display = session.start_xvfb()
            session.use_display(display)
            program = self.launch(env=session.env)
            try:
                self.stop_server_and_signal(session.server_pid(display), program, signals)
            finally:
                program.stop()
        finally:
            session.stop()

    def stop_server_and_signal(self, server, program, signals):
        program.uncover_renderer()
        self.assertWorks(program)
        written = program.stdout_size()
        os.kill(server, signal.SIGSTOP)
        try:
            started = time.monotonic()
            program.signal(signals[0])
            for number in signals[1:]:
                time.sleep(SECOND_SIGNAL_AFTER)
                program.signal(number)
            status = program.wait_exit(harness.END_BOUND + harness.END_MARGIN)
            took = time.monotonic() - started
        finally:
            os.kill(server, signal.SIGCONT)
        names = " then ".join(signal.Signals(number).name for number in signals)
        print(f"server stopped, {names}: " +
              (f"ended after {took * 1000:.0f} ms" if status is not None else f"still running after {took:.1f} s"))
        self.assertEqual(status, 0, f"stderr: {program.stderr()!r}")
        self.assertEqual(program.stderr().decode(errors="replace"), "")
        self.assertEqual(program.stdout_size(), written, "output after the signal")
        if len(signals) > 1:
            self.assertLess(took, harness.END_BOUND, "the second signal did not end the program at once")


def home_state():
    """What ssh, sshd and xauth would leave in the home folder: the authority file, its locks, ~/.ssh."""
    homes = {os.path.expanduser("~"), pwd.getpwuid(os.getuid()).pw_dir}
    return sorted(path for home in homes for path in glob.glob(os.path.join(home, ".Xauthority*")) +
                  glob.glob(os.path.join(home, ".ssh")))


def missing_ssh_facility():
    """Why a real sshd cannot run here in a network namespace of the test's own, or None."""
    if os.geteuid() != 0:
        return "not root: no network namespace and no sshd of the test's own"
    for program in ("/usr/sbin/sshd", "ssh", "ssh-keygen", "xauth", "unshare", "nsenter", "mount", "ip"):
        if not shutil.which(program):
            return f"no {program}"
    probe = subprocess.run(["unshare", "--net", "--mount", "true"], stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        return f"unshare --net --mount refused: {probe.stderr.strip()}"
    return None


SSHD_CONFIG = """\
ListenAddress 127.0.0.1:22
HostKey {directory}/host_key
PidFile {directory}/sshd.pid
AuthorizedKeysFile {directory}/user_key.pub
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
X11Forwarding yes
X11UseLocalhost yes
XAuthLocation {xauth}
SetEnv XAUTHORITY={directory}/remote.xauth
"""


class Sshd:
    """A real sshd on 127.0.0.1 in a network namespace of its own, with a host key and a user key made for
    it; its private directory /run/sshd is on a tmpfs in a mount namespace of its own."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="gcode-sshd-")
        try:
            for name in ("host_key", "user_key"):
                harness.run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f",
                            os.path.join(self.directory, name))
            with open(os.path.join(self.directory, "host_key.pub")) as file:
                host_key = file.read().split()[:2]
            with open(os.path.join(self.directory, "known_hosts"), "w") as file:
                file.write(" ".join(["127.0.0.1", *host_key]) + "\n")
            # Where sshd's xauth adds the session's cookie; it complains of a file that is not there.
            open(os.path.join(self.directory, "remote.xauth"), "w").close()
            with open(os.path.join(self.directory, "sshd_config"), "w") as file:
                file.write(SSHD_CONFIG.format(directory=self.directory, xauth=shutil.which("xauth")))
            self.log = os.path.join(self.directory, "sshd.log")
            with open(self.log, "wb") as log:
                self.process = subprocess.Popen(
                    ["unshare", "--net", "--mount", "sh", "-c",
                     'ip link set lo up && mount -t tmpfs -o mode=755 tmpfs /run && mkdir /run/sshd && exec "$@"',
                     "sh", "/usr/sbin/sshd", "-D", "-e", "-f", os.path.join(self.directory, "sshd_config")],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            if not harness.wait_until(lambda: self.process.poll() is not None or "Server listening" in self.log_text(),
                                      10.0) or self.process.poll() is not None:
                raise AssertionError(f"sshd did not start: {self.log_text()!r}")
        except BaseException:
            self.close()
            raise

    def log_text(self):
        with open(self.log, errors="replace") as file:
            return file.read()

    def command(self, forwarding, remote):
        """ssh, in sshd's network namespace, running remote (a shell command line) with X forwarding (ssh's
        options)."""
        return ["nsenter", f"--net=/proc/{self.process.pid}/ns/net", "--", "ssh", "-F", "none", *forwarding,
                "-i", os.path.join(self.directory, "user_key"), "-o", "IdentitiesOnly=yes",
                "-o", f"UserKnownHostsFile={self.directory}/known_hosts", "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "StrictHostKeyChecking=yes", "-o", "UpdateHostKeys=no", "-o", "BatchMode=yes",
                "-o", "ControlMaster=no", "-o", "ControlPath=none", f"{pwd.getpwuid(os.getuid()).pw_name}@127.0.0.1",
                remote]

    def close(self):
        process = getattr(self, "process", None)
        if process and process.poll() is None:
            process.terminate()
            try:
                process.wait(harness.scaled(10))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(self.directory, ignore_errors=True)


class SshProgram(harness.Program):
    """The program run by sshd for ssh: its process is not ssh's child, but the shell that becomes it leaves
    its pid as the harness's own prefix does. The program's standard output and error go to files on the
    remote side; what ssh itself prints stays in ssh's own (ssh_stderr)."""

    def __init__(self, sshd, forwarding, cwd, env):
        self.sshd = sshd
        self.forwarding = forwarding
        self.passed = env
        self.program_stderr_path = os.path.join(cwd, ".program-stderr")
        super().__init__(cwd=cwd, stdout=subprocess.DEVNULL, prefix=("ssh",),
                         env={"TMPDIR": cwd, "XAUTHORITY": os.path.join(cwd, ".local.xauth")})

    def command_line(self, prefix, command):
        passed = " ".join(shlex.quote(f"{name}={value}") for name, value in self.passed.items())
        remote = (f"cd {shlex.quote(self.directory)} && exec </dev/null >.stdout "
                  f"2>{shlex.quote(self.program_stderr_path)} env {passed} {shlex.join(command)}")
        return self.sshd.command(self.forwarding, remote)

    def pids(self):
        remote = self.recorded_pid()
        if remote is None or not os.path.exists(f"/proc/{remote}"):
            return [self.process.pid]
        return [self.process.pid, remote, *harness.descendants(remote)]

    def signal(self, number):
        os.kill(self.program_pid(), number)

    def stderr(self):
        # Not there when ssh did not get as far as running the program.
        try:
            with open(self.program_stderr_path, "rb") as file:
                return file.read()
        except FileNotFoundError:
            return b""

    def ssh_stderr(self):
        with open(self.stderr_path, "rb") as file:
            return file.read()


class SshTest(harness.LinkCase):
    """ssh -X through a real sshd on 127.0.0.1, trusted (Debian's default for -X, as -Y) and untrusted (the
    X server's SECURITY extension then hides some extensions from the program); nothing is left in the
    home folder."""

    FORWARDINGS = [("trusted", ("-X",)), ("untrusted", ("-X", "-o", "ForwardX11Trusted=no"))]

    def setUp(self):
        reason = missing_ssh_facility()
        if reason:
            self.skipTest(reason)
        self.home = home_state()
        sshd = Sshd()
        self.addCleanup(sshd.close)
        self.sshd = sshd

    def test_forwarded_display_draws_echoes_and_ends(self):
        env = {name: os.environ[name] for name in PASSED_ON if name in os.environ}
        for name, forwarding in self.FORWARDINGS:
            with self.subTest(name):
                directory = self.directory()
                try:
                    program = SshProgram(self.sshd, forwarding, directory, env)
                except AssertionError as error:
                    with open(os.path.join(directory, ".stderr"), "rb") as file:
                        self.fail(f"{error}; ssh wrote {file.read()!r}; sshd's log: {self.sshd.log_text()!r}")
                self.addCleanup(program.stop)
                try:
                    self.assertWorks(program)
                    self.assertEndsOnSignal(program, f"ssh {name}")
                finally:
                    print(f"ssh {' '.join(forwarding)} wrote: {program.ssh_stderr()!r}")
        self.assertEqual(home_state(), self.home, "left in the home folder")


if __name__ == "__main__":
    unittest.main()
