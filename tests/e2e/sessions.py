"""Display set-ups of a test's own: a bare Xvfb, a window manager on it (with
a session bus where it wants one), a Wayland compositor (Weston) with
XWayland, nested in a window on the Xvfb, or a headless wlroots compositor
(sway, labwc) with XWayland. Everything started is ended by its pid, and
nothing is left in /tmp."""

import contextlib
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile

from harness import Program, move_pointer, pointer_location, run, scaled, set_resources, wait_until

SCREEN = "2000x1500x24"
# Weston's output, in a window at the Xvfb's origin.
WESTON_OUTPUT = (1600, 1200)
# The screen of a nested X server (Xephyr, nxagent's desktop), in a window on the viewer's.
NESTED_SCREEN = (1600, 1200)
WAIT_FOR_WINDOW_MANAGER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wait-for-window-manager")
# i3 without a floating modifier: it binds no modifier and button, but grabs
# every button on its windows to focus them, and replays the click.
I3_CONFIG = "font fixed\nfocus_follows_mouse no\n"
# wlroots with no display, no input devices and no GPU.
WLROOTS_HEADLESS = {"WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"}
# sway refuses to run as root, and neither it nor labwc needs to: as root, the
# test runs them as nobody.
NOBODY = 65534
# Run by the compositor once it is up, as its own user: lets this process's user
# on its XWayland, which admits no other user's clients, and so also starts an
# XWayland that waits for its first client; then writes where the session can
# be reached to $1, all at once.
WLROOTS_READY = """#!/bin/sh
xhost +si:localuser:"$GCODE_TEST_USER" >/dev/null || exit 1
printf '%s\\n' "$DISPLAY" "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" "${SWAYSOCK:-}" >"$1.new" && mv "$1.new" "$1"
"""
SWAY_CONFIG = """xwayland enable
output * mode {width}x{height}
# A request to activate a window (xdotool windowactivate) focuses it.
focus_on_window_activation focus
{layout}
exec {ready} {reported}
"""
LABWC_RC = """<?xml version="1.0"?>
<labwc_config>
  <core><xwaylandPersistence>yes</xwaylandPersistence></core>
  <focus><followMouse>no</followMouse></focus>
</labwc_config>
"""


class Session:
    """Processes and files of one set-up; stop() ends and removes them in reverse order."""

    def __init__(self):
        self._processes = []
        self._directories = []
        self._displays = []
        # DISPLAY as it was before use_display(), in a list: it may have been unset.
        self._previous_display = None
        self._xpra_server = None
        self.directory = self.private_directory()
        # For every program started in the set-up: WMs write their settings
        # to HOME, and sockets go to the runtime directory.
        self.env = {"HOME": self.directory, "XDG_RUNTIME_DIR": self.directory,
                    "XDG_CONFIG_HOME": os.path.join(self.directory, ".config")}

    def private_directory(self):
        directory = tempfile.mkdtemp(prefix="gcode-session-")
        self._directories.append(directory)
        return directory

    def spawn(self, command, env=None, **options):
        """Starts command in a session of its own, its standard streams on /dev/null unless options give
        others; a variable set to None in env is left out."""
        environment = dict(os.environ)
        environment.update(self.env)
        environment.update(env or {})
        environment = {name: value for name, value in environment.items() if value is not None}
        streams = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        process = subprocess.Popen(command, env=environment, start_new_session=True, **{**streams, **options})
        self._processes.append(process)
        return process

    def use_display(self, display):
        """Points this process's X tools (xdotool, xwininfo) at the display until stop()."""
        if self._previous_display is None:
            self._previous_display = [os.environ.get("DISPLAY")]
        os.environ["DISPLAY"] = display

    @contextlib.contextmanager
    def on_display(self, display):
        """Points this process's X tools at another display for a while."""
        previous = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = display
        try:
            yield
        finally:
            if previous is None:
                del os.environ["DISPLAY"]
            else:
                os.environ["DISPLAY"] = previous

    def spawn_reporting(self, command, env=None):
        """Starts command(fd), a server that writes where it can be reached to descriptor fd once it
        is ready, and returns that first line ("" if it ended first)."""
        reader, writer = os.pipe()
        try:
            self.spawn(command(writer), env=env, pass_fds=(writer,))
        finally:
            os.close(writer)
        with os.fdopen(reader) as pipe:
            return pipe.readline().strip()

    def start_xvfb(self, screen=SCREEN):
        """Starts an Xvfb and returns its display name, such as ":5"."""
        number = self.spawn_reporting(lambda fd: ["Xvfb", "-displayfd", str(fd), "-screen", "0", screen,
                                                  "-nolisten", "tcp", "-noreset"])
        if not number:
            raise AssertionError("Xvfb did not start")
        self._displays.append((number, self._processes[-1].pid))
        return f":{number}"

    def start_xephyr(self, viewer, size=NESTED_SCREEN):
        """Starts Xephyr in a window on the viewer's display; returns its display name."""
        number = self.spawn_reporting(lambda fd: ["Xephyr", "-displayfd", str(fd), "-screen", "{}x{}".format(*size),
                                                  "-nolisten", "tcp", "-noreset"], env={"DISPLAY": viewer})
        if not number:
            raise AssertionError("Xephyr did not start")
        self._displays.append((number, self._processes[-1].pid))
        return f":{number}"

    def start_nxagent(self, viewer, rootless, size=NESTED_SCREEN):
        """Starts nxagent, in desktop mode or rootless (-R), and the NX link to it as x2go makes it: nxagent
        listens on the NX port, 4000 + its display number, and nxproxy connects there from the viewer's
        side and draws on the viewer's display. Returns nxagent's display name."""
        mode = ["-R", "-norootlessexit"] if rootless else ["-D", "-geometry", "{}x{}+0+0".format(*size)]
        # nxagent has no -displayfd: a number is free when no server holds its lock, its sockets or its
        # NX port; another server may take it meanwhile, and then nxagent ends and the next one is tried.
        for number in range(300, 400):
            if not display_number_free(number):
                continue
            # keyconv=off: nxagent takes the viewer's evdev keycodes for old XFree86 ones and converts
            # them, though its own keymap is evdev too: Down (116) would arrive as 104, KP_Enter.
            link = f"nx/nx,link=lan,keyconv=off,listen={4000 + number}:{number}"
            agent = self.spawn(["nxagent", "-ac", "-nolisten", "tcp", *mode, f":{number}"], env={"DISPLAY": link})
            if not wait_until(lambda: agent.poll() is not None or lock_owner(number) == agent.pid, 10.0) \
                    or agent.poll() is not None:
                continue
            self._displays.append((str(number), agent.pid))
            self.spawn(["nxproxy", "-S", f"nx/nx,link=lan,connect=127.0.0.1,port={4000 + number}:{number}"],
                       env={"DISPLAY": viewer})
            display = f":{number}"
            if not wait_until(lambda: subprocess.run(["xdpyinfo", "-display", display], stdout=subprocess.DEVNULL,
                                                     stderr=subprocess.DEVNULL).returncode == 0, 20.0):
                raise AssertionError(f"nxagent on {display} did not take clients through nxproxy")
            return display
        raise AssertionError("no free display number and NX port for nxagent")

    def start_xpra(self, viewer):
        """Starts an xpra server on an Xvfb of the set-up's own and attaches a client to it from the
        viewer's display, where each of its windows shows as one of the viewer's (seamless). Returns the
        Xvfb's display name."""
        display = self.start_xvfb()
        # Not the system's settings, whose start command runs an X session (Xsession, and its xmessage
        # once that fails); and nothing beyond the windows and input: no sound, printing,
        # notifications, clipboard, bus, shared memory or network announcement. At 96 dpi, as the
        # viewer's own X server has it.
        env = {"XPRA_SYSTEM_CONF_DIRS": self.directory}
        quiet = [f"--socket-dir={self.directory}", f"--socket-dirs={self.directory}", "--mdns=no",
                 "--pulseaudio=no", "--notifications=no", "--webcam=no", "--printing=no", "--speaker=off",
                 "--microphone=off", "--bell=no", "--file-transfer=no", "--clipboard=no", "--mmap=no", "--dpi=96"]
        with open(os.path.join(self.directory, "xpra-server.log"), "w") as log:
            self._xpra_server = self.spawn(["xpra", "start", display, "--use-display=yes", "--daemon=no", *quiet,
                                            "--dbus-proxy=no", "--dbus-launch=", "--systemd-run=no", "--html=off"],
                                           env=env, stdout=log, stderr=subprocess.STDOUT)

        def info():
            return subprocess.run(["xpra", "info", display, *quiet], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, env={**os.environ, **self.env, **env}).stdout
        if not wait_until(info, 20.0):
            raise AssertionError(f"the xpra server on {display} did not start")
        # Not rencodeplus (xpra 3.1.5 prefers it): it decodes the window metadata's keys as str, where the
        # 3.1 client looks them up as bytes, and so leaves every window's title at "Xpra".
        self.spawn(["xpra", "attach", display, *quiet, "--title=@title@", "--tray=no", "--opengl=no",
                    "--packet-encoders=rencode,bencode"], env={**env, "DISPLAY": viewer})
        if not wait_until(lambda: re.search(r"^clients=1$", info(), re.M), 20.0):
            raise AssertionError(f"xpra attach did not reach the server on {display}")
        return display

    def xpra_server_failure(self):
        """Why the xpra server ended, when it ended on an X error it did not trap, else None. xpra 3.1
        stops managing an unmapped window by checking that it still exists, and then reparents it
        outside that check: a client that destroys the window in between (as one does that closes a
        window for good, or ends) makes GTK end the server on the BadWindow."""
        server = self._xpra_server
        if server is None or server.poll() is None:
            return None
        with open(os.path.join(self.directory, "xpra-server.log"), errors="replace") as log:
            error = re.search(r"The error was '([^']*)'.*?\(Details: ([^\n]*)\)", log.read(), re.S)
        return error and f"xpra's server ended on an X error of its own, {error.group(1)} ({error.group(2)})"

    def server_pid(self, display):
        """The pid of the X server this set-up started for the display."""
        return next(pid for number, pid in self._displays if f":{number}" == display)

    def start_session_bus(self):
        address = self.spawn_reporting(lambda fd: ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                   f"--print-address={fd}", f"--address=unix:path={self.directory}/bus"])
        if not address:
            raise AssertionError("the session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def start_kwin(self, size):
        """Starts kwin_wayland on a virtual output of that size, drawing nowhere, with its XWayland; returns
        XWayland's display name and the Wayland socket's path."""
        reported = os.path.join(self.directory, "kwin-display")
        # Started by kwin once its XWayland is up, with DISPLAY set to it.
        ready = self.write_file("kwin-ready", 'printf "%s\\n" "$DISPLAY" >"$1.new" && mv "$1.new" "$1"\n')
        self.spawn(["kwin_wayland", "--virtual", "--xwayland", "--width", str(size[0]), "--height", str(size[1]),
                    "--socket", "kwin-test", f"sh {ready} {reported}"])

        def display():
            try:
                with open(reported) as file:
                    return file.read().strip()
            except FileNotFoundError:
                return None
        xwayland = wait_until(display, 30)
        if not xwayland:
            raise AssertionError("kwin's XWayland did not start")
        # kwin made XWayland's sockets and lock file.
        self._displays.append((xwayland[1:], self._processes[-1].pid))
        return xwayland, os.path.join(self.directory, "kwin-test")

    def start_window_manager(self, name, display):
        commands = {
            "openbox": ["openbox", "--sm-disable"],
            "xfwm4": ["xfwm4", "--compositor=off", "--sm-client-disable"],
            "icewm": ["icewm"],
            "fluxbox": ["fluxbox"],
            "i3": ["i3", "-c", self.write_file("i3.config", I3_CONFIG)],
        }
        self.spawn(commands[name], env={"DISPLAY": display})
        waited = subprocess.run([WAIT_FOR_WINDOW_MANAGER, "20"], env=dict(os.environ, DISPLAY=display))
        if waited.returncode != 0:
            raise AssertionError(f"{name} did not start managing windows")

    def start_weston(self, display):
        """Starts Weston in a window on the display, with XWayland; returns XWayland's display
        name and the Wayland socket's name."""
        log = os.path.join(self.directory, "weston.log")
        socket = "wayland-test"
        # --debug offers Weston's debug protocol, through which weston-debug reads its scene graph.
        # Weston looks for a free X display by lock files, which an Xvfb started with -displayfd does not
        # make, and moves on when the display's abstract socket is taken; but its log line between bind()
        # and that check has localtime() look for /etc/localtime, which a root without tzdata lacks, and
        # the errno it leaves makes Weston take the Xvfb's display. With TZ set, glibc reads no file there.
        self.spawn(["weston", "--backend=x11-backend.so", "--use-pixman", "--xwayland", f"--socket={socket}",
                    f"--width={WESTON_OUTPUT[0]}", f"--height={WESTON_OUTPUT[1]}", "--idle-time=0", "--debug",
                    f"--log={log}"], env={"DISPLAY": display, "TZ": "UTC"})

        def listening():
            try:
                with open(log) as file:
                    match = re.search(r"xserver listening on display (:\d+)", file.read())
            except FileNotFoundError:
                return None
            return match and match.group(1)
        xwayland = wait_until(listening, timeout=20)
        if not xwayland:
            raise AssertionError("Weston's XWayland did not start")
        # Clients would reach the X server that holds the abstract socket, not XWayland.
        with open(log) as file:
            if f"failed to bind to @/tmp/.X11-unix/X{xwayland[1:]}:" in file.read():
                raise AssertionError(f"Weston's XWayland took display {xwayland}, which another X server holds")
        # Weston made XWayland's sockets and lock file; XWayland removes them only when it ran.
        self._displays.append((xwayland[1:], self._processes[-1].pid))
        # Weston follows the pointer from the moment it enters its window; Xvfb starts it inside.
        with self.on_display(display):
            shown = wait_until(lambda: run("xdotool", "search", "--onlyvisible", "--class", "^Weston Compositor$",
                                           check=False).strip(), timeout=20)
            if not shown:
                raise AssertionError("Weston did not show its window")
            run("xdotool", "mousemove", "--sync", "1900", "1400")
            run("xdotool", "mousemove", "--sync", "800", "600")
        return xwayland, socket

    def start_sway(self, floating, output=WESTON_OUTPUT):
        """Starts sway, headless with XWayland, its windows tiled or floating; returns XWayland's display
        name, the Wayland socket's path and sway's IPC socket's path."""
        layout = "for_window [shell=\"xwayland\"] floating enable" if floating else ""

        def command(directory, ready, reported):
            config = SWAY_CONFIG.format(width=output[0], height=output[1], layout=layout, ready=ready,
                                        reported=reported)
            return ["sway", "--config", self.write_file("config", config, directory)]
        return self.start_wlroots(command, "sway")

    def start_labwc(self, output=WESTON_OUTPUT):
        """Starts labwc, headless with XWayland; returns XWayland's display name and the Wayland socket's
        path (and None: labwc has no IPC socket)."""
        def command(directory, ready, reported):
            config = os.path.join(directory, ".config", "labwc")
            os.makedirs(config)
            self.write_file("rc.xml", LABWC_RC, config)
            # labwc has no setting for an output's size.
            self.write_file("autostart", f"wlr-randr --output HEADLESS-1 --custom-mode {output[0]}x{output[1]}"
                            f" && {ready} {reported}\n", config)
            return ["labwc"]
        xwayland, socket, _ = self.start_wlroots(command, "labwc")
        return xwayland, socket, None

    def start_wlroots(self, command, name):
        """Starts command(directory, ready, reported), a wlroots compositor that runs the script ready
        with the path reported once it is up, in a home and runtime directory of its own."""
        directory = self.private_directory()
        ready = self.write_file("ready", WLROOTS_READY, directory)
        os.chmod(ready, 0o755)
        reported = os.path.join(directory, "reported")
        arguments = command(directory, ready, reported)
        prefix = []
        if os.geteuid() == 0:
            prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
            for parent, _, files in os.walk(directory):
                for path in [parent, *(os.path.join(parent, file) for file in files)]:
                    os.chown(path, NOBODY, NOBODY)
        self.spawn([*prefix, *arguments], env={
            "HOME": directory, "XDG_RUNTIME_DIR": directory, "XDG_CONFIG_HOME": os.path.join(directory, ".config"),
            "GCODE_TEST_USER": pwd.getpwuid(os.getuid()).pw_name, "DISPLAY": None, "WAYLAND_DISPLAY": None,
            **WLROOTS_HEADLESS})
        compositor = self._processes[-1]

        def report():
            try:
                with open(reported) as file:
                    return file.read().split("\n")[:3]
            except FileNotFoundError:
                return None
        lines = wait_until(report, timeout=20)
        if not lines:
            raise AssertionError(f"{name} and its XWayland did not start")
        xwayland, socket, ipc = lines
        # The compositor made XWayland's sockets and lock file, as Weston does.
        self._displays.append((xwayland[1:], compositor.pid))
        # A client of the session's own stays connected to the end: a lazy XWayland (sway's) ends some
        # seconds after its last client leaves, and the next one has forgotten the xhost entry. Starting
        # it at once instead (xwayland force) leaves wlroots' forked helper and its XWayland running
        # after the compositor has gone.
        self.spawn(["xprop", "-root", "-spy", "WM_NAME"], env={"DISPLAY": xwayland})
        # The tests' input goes in through XTEST there.
        self.pass_xtest(xwayland)
        return xwayland, socket, ipc or None

    def pass_xtest(self, display):
        """Has the display's XWayland pass XTEST input on from now on. One built with libei hands XTEST
        events to an EIS server (LIBEI_SOCKET, or the RemoteDesktop portal); finding none, it goes back to
        plain XTEST for good, but drops the event that made it look, the test's first click or key. So
        relative motions, which xdotool sends through XTEST, go in until one moves the pointer; the pointer
        then goes back where it was."""
        with self.on_display(display):
            start = pointer_location()
            step = -1 if start[0] > 0 else 1
            for _ in range(3):
                run("xdotool", "mousemove_relative", "--", str(step), "0")
                if wait_until(lambda: pointer_location() != start, 1.0):
                    break
            else:
                raise AssertionError(f"XTEST motions do not move the pointer on {display}")
            move_pointer(*start)

    def write_file(self, name, text, directory=None):
        path = os.path.join(directory or self.directory, name)
        with open(path, "w") as file:
            file.write(text)
        return path

    def stop(self):
        for process in reversed(self._processes):
            if process.poll() is None:
                # The group: a compositor's XWayland and helpers, a bus's activated services.
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    process.wait(scaled(10))
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        self._processes.clear()
        for number, owner in self._displays:
            # Only while the lock is still ours: the number may be another server's by now.
            lock = f"/tmp/.X{number}-lock"
            try:
                with open(lock) as file:
                    ours = file.read().strip() == str(owner)
            except FileNotFoundError:
                continue
            if ours:
                for path in (f"/tmp/.X11-unix/X{number}", lock):
                    try:
                        os.unlink(path)
                    except FileNotFoundError:
                        pass
        self._displays.clear()
        for directory in self._directories:
            shutil.rmtree(directory, ignore_errors=True)
        self._directories.clear()
        if self._previous_display is not None:
            previous, = self._previous_display
            if previous is None:
                os.environ.pop("DISPLAY", None)
            else:
                os.environ["DISPLAY"] = previous
            self._previous_display = None


def lock_owner(number):
    """The pid in the display's lock file, or None."""
    try:
        with open(f"/tmp/.X{number}-lock") as file:
            return int(file.read().strip())
    except (OSError, ValueError):
        return None


def display_number_free(number):
    """No lock file, socket or abstract socket of an X server with this number, and its NX port free."""
    path = f"/tmp/.X11-unix/X{number}"
    if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(path):
        return False
    for family, address in ((socket.AF_UNIX, f"\0{path}"), (socket.AF_INET, ("127.0.0.1", 4000 + number))):
        with socket.socket(family, socket.SOCK_STREAM) as probe:
            try:
                probe.bind(address)
            except OSError:
                return False
    return True


def bare_popup_offset(env, resources=None):
    """Where the drop-down opens from the renderer's client area, in a run with env and X resources of its
    own on a bare Xvfb of its own, with no window manager to move or frame anything: the place runs
    under window managers, compositors and monitors are held to."""
    session = Session()
    try:
        session.use_display(session.start_xvfb())
        set_resources(resources)
        program = Program(env={**session.env, **env})
        try:
            program.uncover_renderer()
            program.click_file()
            assert program.wait_popup(True), "the menu did not open"
            return program.popup_offset()
        finally:
            program.stop()
    finally:
        session.stop()

