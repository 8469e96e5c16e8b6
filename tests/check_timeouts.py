#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every test of a build carries a TIMEOUT property, so that a test that
hangs fails alone instead of holding up the whole run.

    check_timeouts.py CTEST BUILD-DIR
"""
import json
import subprocess
import sys

shown = subprocess.run([sys.argv[1], "--test-dir", sys.argv[2], "--show-only=json-v1"],
                       capture_output=True, text=True, timeout=120, check=True)
tests = json.loads(shown.stdout)["tests"]
missing = [t["name"] for t in tests
           if not any(p["name"] == "TIMEOUT" and float(p["value"]) > 0 for p in t.get("properties", []))]
for name in missing:
    print("no TIMEOUT:", name)
print("%d tests, %d without a TIMEOUT" % (len(tests), len(missing)))
sys.exit(1 if missing or len(tests) < 2 else 0)
