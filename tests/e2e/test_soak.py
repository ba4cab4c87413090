"""A long run: 1000 Loads of 4 MiB of realistic G-code, generated from a seed, in one run of the
program, each chosen with the keyboard; every echo byte-exact, and memory, descriptors and threads
steady once the program has warmed up. (test_corpus runs the same over the real files beside the
checkout.)"""

import unittest

import fixtures
import harness

SIZE = 4 * 1024 * 1024


class SoakTest(harness.SoakCase):
    def test_a_thousand_loads_echo_exactly_with_steady_resources(self):
        # Short and long lines, CR LF, odd bytes, and an unterminated last line that is never echoed.
        content = fixtures.realistic(SIZE, seed=1000, final_line_feed=False)
        self.soak(content, fixtures.complete_lines(content))


if __name__ == "__main__":
    unittest.main()
