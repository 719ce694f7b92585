#!/usr/bin/env python3
"""Prints the phase times that scripts/setup and scripts/test recorded, and the slowest tests.

Usage: phase_times.py TIMES_FILE [CTEST_JUNIT_XML]

TIMES_FILE holds one line "NAME<TAB>SECONDS<TAB>EXIT STATUS" per phase (scripts/timing.sh), the
phase "wall" being the whole run;
CTEST_JUNIT_XML is ctest's --output-junit file, read for the ten slowest tests.
"""
import os
import sys
import xml.etree.ElementTree as ET


def minutes(seconds):
    return f"{int(seconds // 60)}:{seconds % 60:04.1f}"


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    phases = []
    if os.path.exists(sys.argv[1]):
        with open(sys.argv[1]) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if len(fields) == 3:
                    phases.append((fields[0], float(fields[1]), fields[2]))
    # The phase "wall" is the whole run, from its start to the report.
    wall = next((seconds for name, seconds, _ in phases if name == "wall"), None)
    phases = [p for p in phases if p[0] != "wall"]
    cpus = len(os.sched_getaffinity(0))
    print(f"times: phases ({cpus} CPUs)")
    width = max([len(name) for name, _, _ in phases] + [5])
    for name, seconds, status in phases:
        note = "" if status == "0" else f"  (exit status {status})"
        print(f"times:   {name:<{width}}  {seconds:8.1f} s  {minutes(seconds):>8}{note}")
    total = wall if wall is not None else sum(seconds for _, seconds, _ in phases)
    print(f"times:   {'total':<{width}}  {total:8.1f} s  {minutes(total):>8}")

    if len(sys.argv) == 3 and os.path.exists(sys.argv[2]) and os.path.getsize(sys.argv[2]) > 0:
        try:
            cases = ET.parse(sys.argv[2]).getroot().iter("testcase")
            tests = sorted(((float(c.get("time", "0")), c.get("name", "?"), c.get("status", ""))
                            for c in cases), reverse=True)
        except (ET.ParseError, ValueError) as e:
            print(f"times: cannot read {sys.argv[2]}: {e}")
            return
        print(f"times: slowest tests (of {len(tests)})")
        for seconds, name, status in tests[:10]:
            note = "" if status in ("run", "") else f"  ({status})"
            print(f"times:   {seconds:8.1f} s  {name}{note}")


if __name__ == "__main__":
    main()
