"""Window sizes at every scale factor, from every source the toolkit takes it
from: on screen a window measures its size in units times the factor,
rounded up to whole pixels, its minimum size too, and all of it is drawn;
the drop-down opens below File, where it does on a bare X server."""

import math
import signal
import unittest
from fractions import Fraction

import harness
from harness import (RENDERER, VISUALIZER, client_size, key, last_row_and_column_drawn, minimum_size_hint, set_resources,
                     wait_until, window_info)
from sessions import bare_popup_offset

SIZES = {RENDERER: (640, 480), VISUALIZER: (480, 640)}


def scale_cases():
    """(name, environment, Xft.dpi or None, the factor as an exact fraction)."""
    cases = [(f"QT_SCALE_FACTOR={factor}", {"QT_SCALE_FACTOR": factor}, None, Fraction(factor))
             for factor in ("1", "1.1", "1.15", "1.25", "1.33", "1.5", "1.75", "2", "2.5")]
    cases += [(f"Xft.dpi {dpi}", {}, dpi, Fraction(dpi, 96)) for dpi in (96, 100, 110, 120, 130, 144)]
    cases += [
        ("QT_SCREEN_SCALE_FACTORS=1.33", {"QT_SCREEN_SCALE_FACTORS": "1.33"}, None, Fraction("1.33")),
        ("QT_SCREEN_SCALE_FACTORS=1.15 with QT_SCALE_FACTOR=1.1",
         {"QT_SCREEN_SCALE_FACTORS": "1.15", "QT_SCALE_FACTOR": "1.1"}, None, Fraction("1.15") * Fraction("1.1")),
        ("Xft.dpi 120 with QT_SCALE_FACTOR=1.1", {"QT_SCALE_FACTOR": "1.1"}, 120, Fraction(120, 96) * Fraction("1.1")),
    ]
    return cases


def resources(dpi):
    return f"Xft.dpi:\t{dpi}\n" if dpi else None


def scaled_environment(env):
    """env, with the toolkit's other scale settings left out."""
    base = {"QT_SCALE_FACTOR": None, "QT_SCREEN_SCALE_FACTORS": None, "QT_SCALE_FACTOR_ROUNDING_POLICY": None,
            "QT_ENABLE_HIGHDPI_SCALING": None, "QT_USE_PHYSICAL_DPI": None}
    return {**base, **env}


def pixels(units, factor):
    return math.ceil(units * factor)


def show_whole(window_id):
    """Brings the window on top and onto the screen, where every pixel of it can be seen."""
    harness.run("xdotool", "windowmove", "--sync", str(window_id), "0", "0", check=False)
    harness.run("xdotool", "windowraise", str(window_id))


class ScaleTest(harness.ProgramTest):

    @classmethod
    def setUpClass(cls):
        harness.paint_root_underneath()

    def setUp(self):
        self.addCleanup(set_resources, None)

    def start_scaled(self, env, dpi):
        set_resources(resources(dpi))
        return self.start(env=scaled_environment(env))

    def unscaled_minimum_sizes(self):
        program = self.start_scaled({}, None)
        minimum = {title: minimum_size_hint(window) for title, window in
                   ((RENDERER, program.renderer), (VISUALIZER, program.visualizer))}
        program.signal(signal.SIGTERM)
        self.assertEndsNormally(program)
        return minimum

    def assertWhollyDrawn(self, window_id, message):
        show_whole(window_id)
        self.assertTrue(wait_until(lambda: last_row_and_column_drawn(window_id), 5.0), message)

    def test_client_areas_are_the_size_times_the_factor_rounded_up_and_wholly_drawn(self):
        for name, env, dpi, factor in scale_cases():
            with self.subTest(name):
                program = self.start_scaled(env, dpi)
                for title, window in ((RENDERER, program.renderer), (VISUALIZER, program.visualizer)):
                    width, height = SIZES[title]
                    self.assertEqual(client_size(window), (pixels(width, factor), pixels(height, factor)), title)
                    self.assertWhollyDrawn(window, f"{title}: the last row or column is not drawn")
                program.signal(signal.SIGTERM)
                self.assertEndsNormally(program)

    def test_minimum_size_is_rounded_up_too(self):
        unscaled = self.unscaled_minimum_sizes()
        for name, env, dpi, factor in scale_cases():
            with self.subTest(name):
                program = self.start_scaled(env, dpi)
                for title, window in ((RENDERER, program.renderer), (VISUALIZER, program.visualizer)):
                    hint = wait_until(lambda: minimum_size_hint(window))
                    self.assertIsNotNone(hint, f"{title}: no minimum size hint")
                    for pixels_given, units_unscaled in zip(hint, unscaled[title]):
                        # The minimum in units may differ by a unit from the unscaled one as fonts
                        # scale; in pixels it must be one of those rounded up.
                        candidates = [pixels(units, factor) for units in range(units_unscaled - 1, units_unscaled + 2)]
                        self.assertIn(pixels_given, candidates, f"{title}: minimum size {hint}")
                program.signal(signal.SIGTERM)
                self.assertEndsNormally(program)

    def test_resized_windows_take_any_size_down_to_the_minimum_and_are_wholly_drawn(self):
        for name, env, dpi, factor in scale_cases():
            if factor == 1:
                continue
            with self.subTest(name):
                program = self.start_scaled(env, dpi)
                window = program.renderer
                minimum = wait_until(lambda: minimum_size_hint(window))
                # Shrinking far below the minimum stops at it.
                for asked, size in (((701, 503),) * 2, ((853, 641),) * 2, ((1111, 777),) * 2, ((10, 10), minimum)):
                    harness.run("xdotool", "windowsize", str(window), *map(str, asked))
                    self.assertTrue(wait_until(lambda: client_size(window) == size, 5.0),
                                    f"asked for {asked}: {client_size(window)}, not {size}")
                    self.assertWhollyDrawn(window, f"resized to {size}: the last row or column is not drawn")
                program.signal(signal.SIGTERM)
                self.assertEndsNormally(program)


    def test_the_drop_down_opens_below_file_before_and_after_a_move(self):
        for name, env, dpi, _ in scale_cases():
            with self.subTest(name):
                expected = bare_popup_offset(scaled_environment(env), resources(dpi))
                program = self.start_scaled(env, dpi)
                program.uncover_renderer()
                for moved in (False, True):
                    if moved:
                        before = window_info(program.renderer)
                        harness.run("xdotool", "windowmove", str(program.renderer), str(before["x"] + 150),
                                    str(before["y"] + 100))
                        self.assertTrue(wait_until(lambda: window_info(program.renderer)["x"] != before["x"], 5.0),
                                        "the window did not move")
                    program.focus(program.renderer)
                    program.click_file()
                    self.assertTrue(program.wait_popup(True), "a click on File did not open the menu")
                    self.assertOpensAt(program, expected, "moved" if moved else "as placed")
                    key("Escape")
                    self.assertTrue(program.wait_popup(False))
                program.signal(signal.SIGTERM)
                self.assertEndsNormally(program)


if __name__ == "__main__":
    unittest.main()
