"""A scale factor changed while the program runs, as a desktop's settings
daemon announces it: Xft/DPI in XSETTINGS (xsettingsd, as gsd-xsettings
does), or only Xft.dpi in the root window's resources (as Plasma's display
settings do), also under kwin_wayland with its output's scale changed. After
each change both windows measure their size in units times the new factor,
rounded up, the drop-down opens below File as it does on a bare X server
started at that factor, and nothing is written on standard error."""

import math
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

from harness import (RENDERER, VISUALIZER, ProgramTest, client_size, key, run, scaled, set_resources, wait_until,
                     window_info)
from sessions import Session, bare_popup_offset

SIZES = {RENDERER: (640, 480), VISUALIZER: (480, 640)}
# Room for both windows side by side at a factor of 2.
SCREEN = "2800x1600x24"
# kwin's virtual output: room for both windows side by side at a factor of 2.
KWIN_OUTPUT = (3000, 2000)
# Each run's dots per inch, the first at start: 1, 2, back to 1, 1.5, back to 1.
STEPS = (96, 192, 96, 144, 96)
WINDOW_MANAGERS = (None, "openbox")
# The environment the toolkit takes a factor from besides the display's settings, left out.
UNSCALED = {"QT_SCALE_FACTOR": None, "QT_SCREEN_SCALE_FACTORS": None, "QT_SCALE_FACTOR_ROUNDING_POLICY": None,
            "QT_ENABLE_HIGHDPI_SCALING": None, "QT_USE_PHYSICAL_DPI": None}


# What else a desktop keeps in the resources beside Xft.dpi.
OTHER_RESOURCES = "Xcursor.size:\t24\nXft.antialias:\t1\n"


def resources(dpi):
    return f"Xft.dpi:\t{dpi}\n"


class XSettings:
    """An XSETTINGS manager for the display whose Xft/DPI the test sets."""

    def __init__(self, session, dpi):
        self.config = os.path.join(session.directory, "xsettingsd.conf")
        self.write(dpi)
        self.process = session.spawn(["xsettingsd", "--config", self.config])
        self.wait_for(dpi)

    def write(self, dpi):
        with open(self.config, "w") as file:
            file.write(f"Xft/DPI {dpi * 1024}\n")

    def set(self, dpi):
        # xsettingsd reads its file again on SIGHUP, and announces the change.
        self.write(dpi)
        self.process.send_signal(signal.SIGHUP)
        self.wait_for(dpi)

    def wait_for(self, dpi):
        """Until the manager's settings on the display hold that Xft/DPI."""
        announced = f"Xft/DPI {dpi * 1024}\n"
        if not wait_until(lambda: announced in run("dump_xsettings", check=False), 10.0):
            raise AssertionError(f"xsettingsd did not announce {announced!r}")


class ScaleChangeTest(ProgramTest):

    @classmethod
    def setUpClass(cls):
        cls.expected_offsets = {}

    def offset_at(self, dpi):
        if dpi not in self.expected_offsets:
            self.expected_offsets[dpi] = bare_popup_offset(UNSCALED, resources(dpi))
        return self.expected_offsets[dpi]

    def start_session(self, window_manager):
        session = Session()
        self.addCleanup(session.stop)
        display = session.start_xvfb(SCREEN)
        session.start_session_bus()
        session.use_display(display)
        if window_manager:
            session.start_window_manager(window_manager, display)
        return session, display

    def assertQuietThenEndsOnSigterm(self, program):
        """Nothing on standard error through the changes, then SIGTERM ends the program normally."""
        self.assertEqual(program.stderr(), b"")
        program.signal(signal.SIGTERM)
        self.assertEndsNormally(program)

    def check_factor(self, program, dpi, message):
        factor = dpi / 96
        expected = {window: (math.ceil(width * factor), math.ceil(height * factor)) for window, (width, height)
                    in ((program.renderer, SIZES[RENDERER]), (program.visualizer, SIZES[VISUALIZER]))}
        self.assertTrue(wait_until(lambda: all(client_size(window) == size for window, size in expected.items()),
                                   5.0),
                        f"{message}: {[client_size(window) for window in expected]}, not {list(expected.values())}")
        program.uncover_renderer()
        program.focus(program.renderer)
        program.click_file()
        self.assertTrue(program.wait_popup(True), f"{message}: a click on File did not open the menu")
        self.assertOpensAt(program, self.offset_at(dpi), message)
        key("Escape")
        self.assertTrue(program.wait_popup(False), f"{message}: Escape did not close the menu")

    def run_steps(self, window_manager, change, rescaled=None):
        """With rescaled, the window manager scales each window for the new factor as kwin does, to its own
        rounding: "first" before the factor is announced (959 by 720 pixels for 640 by 480 units at 1.5),
        "after" once the window has taken its size for it (to 1440 by 1080 from 960 by 720)."""
        session, display = self.start_session(window_manager)
        program, set_dpi = change(session, STEPS[0])
        self.check_factor(program, STEPS[0], f"at start, {STEPS[0]} dpi")
        windows = ((program.renderer, SIZES[RENDERER]), (program.visualizer, SIZES[VISUALIZER]))
        for before, dpi in zip(STEPS, STEPS[1:]):
            if rescaled == "first":
                for window, (width, height) in windows:
                    resize(window, (math.ceil(width * dpi / 96) - 1, math.ceil(height * dpi / 96)))
            set_dpi(dpi)
            if rescaled == "after":
                for window, (width, height) in windows:
                    size = (math.ceil(width * dpi / 96), math.ceil(height * dpi / 96))
                    self.assertTrue(wait_until(lambda: client_size(window) == size, 5.0), f"not sized {size}")
                    # The window may take its size back before the scaled one is seen.
                    run("xdotool", "windowsize", str(window), *(str(round(length * dpi / before)) for length in size))
                    wait_until(lambda: client_size(window) != size, 2.0)
            self.check_factor(program, dpi, f"from {before} to {dpi} dpi")
        self.assertQuietThenEndsOnSigterm(program)

    def test_xsettings(self):
        """gsd-xsettings writes the new factor into both, XSETTINGS first; xsettingsd alone writes no
        resources, and the resources left at 96 dpi must not hold the windows back."""
        if not shutil.which("xsettingsd"):
            self.skipTest("no xsettingsd")

        def change(session, dpi, with_resources):
            settings = XSettings(session, dpi)

            def set_dpi(dpi):
                settings.set(dpi)
                set_resources(resources(dpi if with_resources else 96))

            set_resources(resources(dpi if with_resources else 96))
            return self.start(env={**session.env, **UNSCALED}), set_dpi

        for window_manager in WINDOW_MANAGERS:
            for with_resources in (True, False):
                with self.subTest(window_manager=window_manager or "none", resources=with_resources):
                    self.run_steps(window_manager, lambda session, dpi: change(session, dpi, with_resources))

    def test_resources_alone(self):
        """With taken_out, a factor of 1 is Xft.dpi taken out of the resources, the rest kept, as Plasma's
        display settings do it (xrdb -query, the entry left out, xrdb -load), rather than 96 set."""
        def change(session, dpi, taken_out):
            def set_dpi(dpi):
                set_resources(OTHER_RESOURCES + ("" if taken_out and dpi == 96 else resources(dpi)))

            set_dpi(dpi)
            return self.start(env={**session.env, **UNSCALED}), set_dpi

        cases = [(window_manager, rescaled, False) for window_manager in WINDOW_MANAGERS
                 for rescaled in (None, "first", "after")]
        cases += [(None, None, True), ("openbox", "first", True), ("openbox", "after", True)]
        for window_manager, rescaled, taken_out in cases:
            with self.subTest(window_manager=window_manager or "none", rescaled=rescaled, taken_out=taken_out):
                self.run_steps(window_manager, lambda session, dpi: change(session, dpi, taken_out), rescaled)

    def test_kwin(self):
        """kwin_wayland's own XWayland, the output's scale changed with kscreen-doctor. kwin scales the X11
        windows itself at once and writes no Xft.dpi, which is written here afterwards as Plasma's display
        settings write it."""
        missing = [tool for tool in ("kwin_wayland", "kscreen-doctor", "xrdb") if not shutil.which(tool)]
        if missing:
            self.skipTest(f"no {', '.join(missing)}")
        session = Session()
        self.addCleanup(session.stop)
        session.start_session_bus()
        display, wayland = session.start_kwin(KWIN_OUTPUT)
        session.use_display(display)
        doctor_env = {**os.environ, **session.env, "WAYLAND_DISPLAY": wayland}

        def doctor(*arguments):
            """What kscreen-doctor prints, colours left out; nothing where it hangs (kscreen 5 without
            its Wayland platform plugin for Qt)."""
            try:
                printed = subprocess.run(["kscreen-doctor", *arguments], env=doctor_env,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                         timeout=scaled(30)).stdout
            except subprocess.TimeoutExpired:
                return ""
            return re.sub(r"\x1b\[[0-9;]*m", "", printed)

        listed = re.search(r"Output:\s+\d+\s+(\S+)", doctor("-o"))
        if not listed:
            self.skipTest("kscreen-doctor lists no output of kwin's")
        output = listed.group(1)

        def set_scale(dpi):
            doctor(f"output.{output}.scale.{dpi / 96:g}")
            if not re.search(rf"Scale: {dpi / 96:g}(?![.\d])", doctor("-o")):
                self.skipTest(f"kscreen-doctor did not set the scale to {dpi / 96:g}")

        # What the session's start writes for a factor of 1.
        merge_resources(f"Xft.dpi: {STEPS[0]}")
        program = self.start(env={**session.env, **UNSCALED, "WAYLAND_DISPLAY": None})

        def check_factor(dpi, message):
            # Room on the right for the visualizer, wherever kwin placed the renderer.
            run("xdotool", "windowmove", str(program.renderer), "0", "0")
            wait_until(lambda: window_info(program.renderer)["x"] < 100, 5.0)
            self.check_factor(program, dpi, message)

        check_factor(STEPS[0], f"at start, {STEPS[0]} dpi")
        for before, dpi in zip(STEPS, STEPS[1:]):
            set_scale(dpi)
            set_as_plasma(dpi)
            check_factor(dpi, f"from {before} to {dpi} dpi")
        self.assertQuietThenEndsOnSigterm(program)

    def start_with_title_bars(self):
        """The program on XSETTINGS at the first step's dpi, with no window manager, each window given a
        frame's title bar as mutter's at that dpi; returns the session, the settings, the program and its
        windows with their sizes in units."""
        if not shutil.which("xsettingsd"):
            self.skipTest("no xsettingsd")
        session, _ = self.start_session(None)
        settings = XSettings(session, STEPS[0])
        program = self.start(env={**session.env, **UNSCALED})
        windows = ((program.renderer, SIZES[RENDERER]), (program.visualizer, SIZES[VISUALIZER]))
        for window, _ in windows:
            set_title_bar(window, title_bar(STEPS[0]))
        self.check_factor(program, STEPS[0], f"at start, {STEPS[0]} dpi")
        return session, settings, program, windows

    def test_a_frame_that_grows_with_the_factor(self):
        """mutter's title bar grows with the factor (39 pixels at 1, 78 at 2), and mutter keeps the frame's
        outer size as it does: the client area loses what the title bar gains, after the program's resize
        for the factor or before it. That is no resize by the user, and the windows get their size back."""
        for extents_first in (True, False):
            with self.subTest(extents_first=extents_first):
                session, settings, program, windows = self.start_with_title_bars()
                for before, dpi in zip(STEPS, STEPS[1:]):
                    settings.set(dpi)
                    self.check_factor(program, dpi, f"from {before} to {dpi} dpi")
                    for window, (width, height) in windows:
                        grown = title_bar(dpi) - title_bar(before)
                        size = (math.ceil(width * dpi / 96), math.ceil(height * dpi / 96) - grown)
                        steps = [lambda: set_title_bar(window, title_bar(dpi)),
                                 lambda: run("xdotool", "windowsize", str(window), *map(str, size))]
                        for step in steps if extents_first else reversed(steps):
                            step()
                    self.check_factor(program, dpi, f"from {before} to {dpi} dpi, the title bar grown")
                self.assertQuietThenEndsOnSigterm(program)
                session.stop()

    def test_a_window_manager_that_scales_windows_and_measures_its_frame_anew(self):
        """mutter with Xwayland's native scaling, on a change of factor, resizes each window for it before
        the factor is announced, then its frame is measured at the old factor while the frame's outer size
        is kept: a title bar's difference taller (1280 by 998 for 640 by 480 units going to 2) or shorter
        (640 by 441 going back to 1). Once announced, the title bar is measured at the new factor, and the
        frame's outer size kept again. None of that is the user's: the windows keep their size in units.
        Sent back to back, the two resizes before the announcement may reach the toolkit as the last alone."""
        for back_to_back in (False, True):
            with self.subTest(back_to_back=back_to_back):
                session, settings, program, windows = self.start_with_title_bars()
                for before, dpi in zip(STEPS, STEPS[1:]):
                    grown = title_bar(dpi) - title_bar(before)
                    for window, (width, height) in windows:
                        at_new = (math.ceil(width * dpi / 96), math.ceil(height * dpi / 96))
                        sizes = (at_new, (at_new[0], at_new[1] + grown))
                        if back_to_back:
                            run("xdotool", "windowsize", str(window), *map(str, sizes[0]),
                                "windowsize", str(window), *map(str, sizes[1]))
                            resize(window, sizes[1])
                        else:
                            for size in sizes:
                                resize(window, size)
                    settings.set(dpi)
                    for window, _ in windows:
                        set_title_bar(window, title_bar(dpi))
                        width, height = client_size(window)
                        run("xdotool", "windowsize", str(window), str(width), str(height - grown))
                    self.check_factor(program, dpi, f"from {before} to {dpi} dpi")
                self.assertQuietThenEndsOnSigterm(program)
                session.stop()

    def test_a_window_manager_that_takes_a_window_for_resized_already(self):
        """mutter with Xwayland's native scaling at times resizes a frame for a new factor but not the window
        in it, tells the window of the new size in a synthetic ConfigureNotify, before the factor is announced
        or in answer to the window's request for it, and takes that request as done: the window would stay
        at its old size in pixels. forgetful_wm.py does either."""
        if not shutil.which("xsettingsd"):
            self.skipTest("no xsettingsd")
        for told_first in (True, False):
            with self.subTest(told_first=told_first):
                session, display = self.start_session(None)
                window_manager = session.spawn([sys.executable, os.path.join(os.path.dirname(__file__),
                                                                             "forgetful_wm.py")],
                                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                self.addCleanup(window_manager.stdout.close)
                self.addCleanup(window_manager.stdin.close)
                self.assertEqual(window_manager.stdout.readline(), "ready\n")
                settings = XSettings(session, STEPS[0])
                program = self.start(env={**session.env, **UNSCALED})
                windows = ((program.renderer, SIZES[RENDERER]), (program.visualizer, SIZES[VISUALIZER]))
                self.check_factor(program, STEPS[0], f"at start, {STEPS[0]} dpi")
                for before, dpi in zip(STEPS, STEPS[1:]):
                    commands = ["hold\n"]
                    if told_first:
                        commands = [f"tell {window} {window_info(window)['x']} {window_info(window)['y']} "
                                    f"{math.ceil(width * dpi / 96)} {math.ceil(height * dpi / 96)}\n"
                                    for window, (width, height) in windows]
                    window_manager.stdin.write("".join(commands))
                    window_manager.stdin.flush()
                    settings.set(dpi)
                    self.check_factor(program, dpi, f"from {before} to {dpi} dpi")
                self.assertQuietThenEndsOnSigterm(program)
                session.stop()


def merge_resources(text):
    subprocess.run(["xrdb", "-quiet", "-merge", "-nocpp"], input=text, text=True, check=True)


def set_as_plasma(dpi):
    """Xft.dpi as Plasma's display settings write it: merged, or for a factor of 1 taken out of what the
    resources hold, which are loaded again without it."""
    if dpi != 96:
        merge_resources(f"Xft.dpi: {dpi}")
        return
    kept = [line for line in run("xrdb", "-query").splitlines(keepends=True) if not line.startswith("Xft.dpi:")]
    subprocess.run(["xrdb", "-quiet", "-load", "-nocpp"], input="".join(kept), text=True, check=True)


def resize(window, size):
    run("xdotool", "windowsize", str(window), *map(str, size))
    if not wait_until(lambda: client_size(window) == size, 5.0):
        raise AssertionError(f"not resized to {size}")


def title_bar(dpi):
    return round(39 * dpi / 96)


def set_title_bar(window, height):
    """Sets the frame's extents as a window manager does: left, right, top, bottom."""
    run("xprop", "-id", str(window), "-f", "_NET_FRAME_EXTENTS", "32c", "-set", "_NET_FRAME_EXTENTS",
        f"0, 0, {height}, 0")


if __name__ == "__main__":
    unittest.main()
