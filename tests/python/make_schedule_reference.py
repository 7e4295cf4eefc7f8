"""Writes data/realmlp_schedules.npz: pytabkit's own RealMLP schedules, its coslog schedules
(CoslogFunc) and its flat_cos (built as pytabkit builds it, from its combine_scheds and
cos_sched, with other shares and ends), at the progress t = s / T of each step s of a few runs,
the expected values of test_schedules.py.

Run in an environment with pytabkit 1.8 (bench/tabular.sh makes one):
    .venv-tabular/bin/python tests/python/make_schedule_reference.py
"""

from importlib.metadata import version
from pathlib import Path

import numpy as np
from pytabkit.models.training.scheduling import (
    ConstantSchedule,
    CoslogFunc,
    combine_scheds,
    get_cos_sched,
    get_schedule,
)

OUTPUT = Path(__file__).parent / "data" / "realmlp_schedules.npz"
TOTALS = (1, 7, 100, 1537)


def progress(total):
    """t = s / T for every step s of a run of T steps, and a few steps past its end."""
    return np.arange(total + 3) / total


def flat_cos(flat_fraction, final):
    """pytabkit's flat_cos, combine_scheds([0.5, 0.5], [1, cos_sched.scaled(1., 0.)]), at any
    share and end."""
    shares = [flat_fraction, 1.0 - flat_fraction]
    return combine_scheds(shares, [ConstantSchedule(1.0), get_cos_sched().scaled(1.0, final)])


def main():
    values = {"pytabkit_version": np.array(version("pytabkit"))}
    for total in TOTALS:
        t = progress(total)
        coslog4 = get_schedule("coslog4")
        values[f"coslog4_{total}"] = np.array([coslog4.call_time_(x) for x in t])
        values[f"coslog2_{total}"] = np.array([CoslogFunc(2)(x) for x in t])
        values[f"flat_cos_{total}"] = np.array([get_schedule("flat_cos").call_time_(x) for x in t])
        values[f"flat_cos_0.25_0.1_{total}"] = np.array([flat_cos(0.25, 0.1).call_time_(x) for x in t])
    np.savez(OUTPUT, **values)
    print(f"wrote {OUTPUT}")


if __name__ == "__main__":
    main()
