"""The echo over the real G-code files of the corpus beside the checkout (GCODE_FIXTURES, by
default ../shared/gcode): each file byte for byte, and the soak over the small ones. Run as a
script, it exits with harness.SKIPPED when there is no corpus, which ctest counts as skipped."""

import itertools
import os

import fixtures
import harness

# Files up to this size go into the soak: short and long lines, CRLF, UTF-8 and files without a
# final line feed.
SMALL_FIXTURE = 1024 * 1024
SOAK_SIZE = 4 * 1024 * 1024


def remove(path):
    if os.path.lexists(path):
        os.unlink(path)


class CorpusCase:
    def setUp(self):
        super().setUp()
        if not harness.corpus_files():
            self.skipTest("GCODE_FIXTURES does not name a folder of G-code files")


class CorpusEchoTest(CorpusCase, harness.EchoCase):
    def test_real_files_are_echoed_byte_for_byte(self):
        program = self.launch()
        for fixture in harness.corpus_files():
            with self.subTest(os.path.basename(fixture)):
                expected = harness.corpus_echo(fixture)
                remove(program.path)
                os.symlink(fixture, program.path)
                self.assertSameBytes(self.load(program, len(expected)), expected)
                self.assertFileClosed(program)
        self.end(program)


class CorpusSoakTest(CorpusCase, harness.SoakCase):
    def test_a_thousand_loads_of_real_files_echo_exactly_with_steady_resources(self):
        # The small files in name order, repeated and cut to SOAK_SIZE bytes. A file without a final
        # line feed runs on into the next one, as any bytes would.
        content = bytearray()
        for fixture in itertools.cycle(harness.corpus_files(SMALL_FIXTURE)):
            with open(fixture, "rb") as file:
                content += file.read()
            if len(content) >= SOAK_SIZE:
                break
        content = bytes(content[:SOAK_SIZE])
        self.soak(content, fixtures.complete_lines(content))


if __name__ == "__main__":
    harness.main_needing_corpus()
