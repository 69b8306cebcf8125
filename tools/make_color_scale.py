#!/usr/bin/env python3
"""Writes the curvature colour scale mat/colorJet1001.txt: 1001 colours of a
jet scale (dark blue, blue, cyan, yellow, red, dark red), one "r\tg\tb" line
each; colour 0 is the colour of a zero value, colour 1000 of the limit.

    tools/make_color_scale.py [output]   (default: mat/colorJet1001.txt)
"""
import os
import sys

COLOURS = 1001


def channel(t, centre):
    # A tent of height 1.5 and slope 4 around `centre`, clipped to 0..1.
    return min(1.0, max(0.0, 1.5 - abs(4.0 * t - centre)))


def jet(i):
    t = i / (COLOURS - 1)
    return tuple(int(round(255 * channel(t, c))) for c in (3.0, 2.0, 1.0))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "mat", "colorJet1001.txt")
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        for i in range(COLOURS):
            f.write("%d\t%d\t%d\n" % jet(i))
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
