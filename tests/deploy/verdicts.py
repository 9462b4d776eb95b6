# SPDX-License-Identifier: MIT
# How the deployment checks end: a failure says what differs, a skip why.
import os
import sys


def fail(message):
    print(f"FAILED: {message}", file=sys.stderr)
    sys.exit(1)


def expect(condition, message):
    if not condition:
        fail(message)


def skip(message):
    # CI installs every tool the checks use (scripts/test): there a missing
    # one is a failure.
    if os.environ.get("CI"):
        fail(f"{message} (in CI)")
    print(f"SKIPPED: {message}")
    sys.exit(77)
