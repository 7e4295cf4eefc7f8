"""Compares the default (dispatching) build of brevix with the machine-specific one
(BREVIX_ARCH=host) on W2, W3, W4 and W5: builds both wheels, then runs rounds in which each
build measures all four in a fresh process, alternating the builds so that the machine's drift
touches both alike. Prints each figure's median per build with its spread (lowest–highest
round) and the ratio of the medians.

Usage (through bench/run.sh, which sets up the benchmark's environment):
    bash bench/run.sh --compare-builds [--rounds N]
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORK = ROOT / "build" / "compare"
BUILDS = {"dispatch": [], "host": ["-Ccmake.define.BREVIX_ARCH=host"]}
# name, unit, whether higher is better
FIGURES = [
    ("W2", "samples/s, fit", True),
    ("W3", "samples/s, fit", True),
    ("W4", "µs per one-sample predict", False),
    ("W5", "samples/s, predict 10000", True),
]


def install(build, options):
    """Builds the wheel of one build kind into its own folders; returns its site directory."""
    site = WORK / build / "site"
    wheels = WORK / build / "wheel"
    print(f"building the {build} wheel (a few minutes)", flush=True)
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "wheel",
            "-q",
            "--no-deps",
            "--wheel-dir",
            str(wheels),
            f"-Cbuild-dir={WORK / build / 'cmake'}",
            *options,
            str(ROOT),
        ],
        check=True,
    )
    wheel = max(wheels.glob("brevix_nn-*.whl"), key=os.path.getmtime)
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "install",
            "-q",
            "--no-deps",
            "--upgrade",
            "--target",
            str(site),
            str(wheel),
        ],
        check=True,
    )
    return site


def one_round(site):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(site), str(ROOT / "bench")]))
    result = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "build_round.py")],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(result.stdout)


def cpu_model():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    sites = {build: install(build, options) for build, options in BUILDS.items()}
    rounds = {build: [] for build in BUILDS}
    for r in range(args.rounds):
        # Alternate which build goes first, so neither always follows the other.
        order = list(BUILDS) if r % 2 == 0 else list(reversed(BUILDS))
        for build in order:
            rounds[build].append(one_round(sites[build]))
        print(f"round {r + 1} of {args.rounds} done", flush=True)

    kernels = {build: sorted({f["kernels"] for f in rounds[build]}) for build in BUILDS}
    print(
        f"Machine: {cpu_model()}, {os.cpu_count()} CPUs, threads {os.environ.get('OMP_NUM_THREADS', 'all')}; "
        + "; ".join(f"{build} build: {', '.join(k)} kernels" for build, k in kernels.items())
    )
    print(f"{args.rounds} interleaved rounds; median (lowest–highest) per build; speed ratio of the medians")
    for name, unit, higher_is_better in FIGURES:
        cells, medians = [], {}
        for build in BUILDS:
            values = [f[name] for f in rounds[build]]
            medians[build] = statistics.median(values)
            cells.append(f"{build} {medians[build]:,.1f} ({min(values):,.1f}–{max(values):,.1f})")
        speed = (
            medians["dispatch"] / medians["host"]
            if higher_is_better
            else medians["host"] / medians["dispatch"]
        )
        print(f"{name} {unit}: " + ", ".join(cells) + f"; dispatch speed {speed:.3f}× host's")


if __name__ == "__main__":
    main()
