#!/usr/bin/python3
"""Writes the fonts that the rendering tests need beside the real one.

Usage: make_test_fonts.py FONT OUT_DIR

no_cyrillic.ttf  the font cut down to printable ASCII: it lacks the Cyrillic capital Ya
no_latin_a.ttf   the font with ASCII and Cyrillic but without the Latin capital A
"""
import logging
import os
import sys

from fontTools import subset


def cut(source, unicodes, path):
    options = subset.Options()
    options.notdef_outline = True
    options.layout_features = ["*"]
    font = subset.load_font(source, options)
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=unicodes)
    subsetter.subset(font)
    subset.save_font(font, path, options)


def main():
    logging.getLogger("fontTools").setLevel(logging.ERROR)
    source, out = sys.argv[1], sys.argv[2]
    ascii_range = list(range(0x20, 0x7F))
    cut(source, ascii_range, os.path.join(out, "no_cyrillic.ttf"))
    cut(source, [c for c in ascii_range if c != 0x41] + list(range(0x400, 0x500)),
        os.path.join(out, "no_latin_a.ttf"))


if __name__ == "__main__":
    main()
