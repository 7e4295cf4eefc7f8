"""Repeated use leaves memory where it was: every object, tape, converted array and
refused call gives back what it took.

Each workload runs in a fresh interpreter so that nothing else the test run did is
in the numbers: a warm-up first lets the allocator, NumPy's caches and OpenMP's
threads settle, then resident memory is read before and after a thousand more
rounds. A layer, an optimizer's state, a tape or a converted copy of the data
is tens of kilobytes here, so losing any one of them a round adds far more than
the slack.
"""

import pytest

SLACK = 4 * 2**20  # bytes: allocator noise, never a thousand lost rounds

WORKLOADS = ["train-and-predict", "refused-calls", "structures"]


@pytest.mark.parametrize("workload", WORKLOADS)
def test_resident_memory_stays_flat(workload, run_child):
    growth = int(run_child("resident_memory.py", workload).stdout.split()[-1])
    assert growth < SLACK, f"resident memory grew by {growth / 2**20:.1f} MiB over a thousand rounds"
