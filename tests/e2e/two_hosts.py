#!/usr/bin/python3
"""Two complete instances in two network namespaces joined by a veth pair.

Each case gets its own pair of namespaces (unique names per run), its own temporary folders
(HOME and XDG_* per instance) and two instances started with `ip netns exec`, which it drives
over JSON lines. Everything is removed again, also when a case fails.

    two_hosts.py --probe PATH [--window PATH] --engine-dir DIR [--case NAME ...] [--list] [--keep]

The namespaces, the processes and the runner are in harness.py; the cases in probe_cases.py
(two wendro-e2e-probe processes), drive_cases.py (the same, receiving onto FUSE-mounted drives), window_cases.py, share_cases.py and close_cases.py (wendro-e2e-window, the
whole program with its window, worked through object names; skipped without --window).

Exit status: 0 passed, 1 failed, 77 skipped (not root, no network namespaces, or a case whose
engine support is not there yet), which CTest reports through SKIP_RETURN_CODE.
"""

import sys

import close_cases
import dialog_cases
import drive_cases
import harness
import probe_cases
import share_cases
import wayland_cases
import window_cases

# The cases that run wendro-e2e-window on their sides instead of the probe.
WINDOW_CASES = {**window_cases.CASES, **share_cases.CASES, **close_cases.CASES, **dialog_cases.CASES,
                **wayland_cases.CASES}

CASES = {**probe_cases.CASES, **drive_cases.CASES, **WINDOW_CASES}
assert len(CASES) == len(probe_cases.CASES) + len(drive_cases.CASES) + len(window_cases.CASES) \
    + len(share_cases.CASES) + len(close_cases.CASES) + len(dialog_cases.CASES) + len(wayland_cases.CASES), \
    "two case modules name the same case"

CASE_ENV = {**probe_cases.CASE_ENV, **drive_cases.CASE_ENV, **window_cases.CASE_ENV}

if __name__ == "__main__":
    sys.exit(harness.main(__doc__.split("\n")[0], CASES, set(WINDOW_CASES), CASE_ENV,
                          share_cases.SINGLE_INSTANCE_CASES | window_cases.SINGLE_INSTANCE_CASES
                          | close_cases.SINGLE_INSTANCE_CASES | wayland_cases.SINGLE_INSTANCE_CASES,
                          dialog_cases.DISPLAY_CASES))
