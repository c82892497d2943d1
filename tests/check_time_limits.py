#!/usr/bin/python3
"""check_time_limits.py <ctest> <build dir>

Every test of the tree ends in bounded time: it names its own time limit
(the TIMEOUT property) or ctest's default limit applies to it (TimeOut in
the tree's DartConfiguration.tcl, which ctest reads at start). Lists the
tests without either and exits 1 when there is one.
"""

import json
import os
import re
import subprocess
import sys


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    ctest, build = argv[1], argv[2]
    default = None
    config = os.path.join(build, "DartConfiguration.tcl")
    if os.path.exists(config):
        with open(config, encoding="utf-8") as f:
            for line in f:
                m = re.match(r"\s*TimeOut\s*:\s*([0-9.]+)\s*$", line)
                if m and float(m.group(1)) > 0:
                    default = float(m.group(1))
    listing = subprocess.run([ctest, "--show-only=json-v1"], cwd=build, capture_output=True, text=True, check=True)
    tests = json.loads(listing.stdout)["tests"]
    unbounded = []
    for test in tests:
        limits = [p["value"] for p in test.get("properties", []) if p["name"] == "TIMEOUT"]
        if not any(float(v) > 0 for v in limits) and default is None:
            unbounded.append(test["name"])
    for name in unbounded:
        print(f"check_time_limits: {name} has no time limit and ctest has no default one")
    named = sum(1 for t in tests if any(p["name"] == "TIMEOUT" for p in t.get("properties", [])))
    print(f"check_time_limits: {len(tests)} tests, {named} with a limit of their own, "
          f"default limit {default if default is not None else 'none'}")
    return 1 if unbounded else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
