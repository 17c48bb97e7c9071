#!/usr/bin/env python3
"""The text check finds straight texts outside log calls, and only those."""
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import check_texts  # noqa: E402


class CheckTexts(unittest.TestCase):
    def test_sample(self):
        sample = pathlib.Path(__file__).parent / "sample.cpp.txt"
        found = [line.split(": ", 1)[0].rsplit(":", 1)[1] for line in check_texts.check(sample)]
        self.assertEqual(found, ["5", "13", "15", "16"])


if __name__ == "__main__":
    unittest.main()
