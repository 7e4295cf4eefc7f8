"""Compares two builds of brevix on W1, W2, W2T, W3, W4 and W5: by default the dispatching build
with the machine-specific one (BREVIX_ARCH=host); with --commits A B, the default builds of two
commits (what a change did to speed). Builds both wheels, then runs rounds in which each build
measures every figure in a fresh process, alternating the builds so that the machine's drift
touches both alike. Prints each figure's median per build with its spread (lowest–highest round)
and the ratio of the medians.

Usage (through bench/run.sh, which sets up the benchmark's environment):
    bash bench/run.sh --compare-builds [--rounds N] [--commits A B]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

from cpu import cpu_facts

ROOT = Path(__file__).resolve().parent.parent
WORK = ROOT / "build" / "compare"
BUILDS = {"dispatch": [], "host": ["-Ccmake.define.BREVIX_ARCH=host"]}
# name, unit, whether higher is better
FIGURES = [
    ("W1", "samples/s, fit", True),
    ("W2", "samples/s, fit", True),
    ("W2T", "samples/s, fit", True),
    ("W3", "samples/s, fit", True),
    ("W4", "µs per one-sample predict", False),
    ("W5", "samples/s, predict 10000", True),
]


def install(build, options, source=ROOT):
    """Builds the wheel of one build kind from `source` into its own folders; returns its site
    directory."""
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
            str(source),
        ],
        check=True,
    )
    # Any build of the module: brevix_nn, or brevix before the distribution had a name of its own.
    wheel = max(wheels.glob("brevix*.whl"), key=os.path.getmtime)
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


def source_of(commit):
    """The files of `commit`, as git holds them, in a folder of their own."""
    folder = WORK / "source" / commit
    subprocess.run(["rm", "-rf", str(folder)], check=True)
    folder.mkdir(parents=True)
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", commit], capture_output=True, check=True)
    subprocess.run(["tar", "-x", "-C", str(folder)], input=archive.stdout, check=True)
    return folder


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument(
        "--commits", nargs=2, metavar=("A", "B"), help="compare these two commits' default builds"
    )
    args = parser.parse_args()
    if args.commits:
        sites = {commit: install(commit, [], source_of(commit)) for commit in args.commits}
    else:
        sites = {build: install(build, options) for build, options in BUILDS.items()}
    builds = list(sites)
    rounds = {build: [] for build in builds}
    for r in range(args.rounds):
        # Alternate which build goes first, so neither always follows the other.
        order = builds if r % 2 == 0 else builds[::-1]
        for build in order:
            rounds[build].append(one_round(sites[build]))
        print(f"round {r + 1} of {args.rounds} done", flush=True)

    kernels = {build: sorted({f["kernels"] for f in rounds[build]}) for build in builds}
    print(
        f"Machine: {cpu_facts()[0]}, {os.cpu_count()} CPUs, "
        f"threads {os.environ.get('OMP_NUM_THREADS', 'all')}; "
        + "; ".join(f"{build} build: {', '.join(k)} kernels" for build, k in kernels.items())
    )
    print(f"{args.rounds} interleaved rounds; median (lowest–highest) per build; speed ratio of the medians")
    first, second = builds
    for name, unit, higher_is_better in FIGURES:
        cells, medians = [], {}
        for build in builds:
            values = [f[name] for f in rounds[build] if name in f]
            if not values:
                continue
            medians[build] = statistics.median(values)
            cells.append(f"{build} {medians[build]:,.1f} ({min(values):,.1f}–{max(values):,.1f})")
        if len(medians) < 2:
            print(f"{name} {unit}: " + ", ".join(cells) + "; measured by one build only")
            continue
        speed = medians[first] / medians[second] if higher_is_better else medians[second] / medians[first]
        print(f"{name} {unit}: " + ", ".join(cells) + f"; {first} speed {speed:.3f}× {second}'s")


if __name__ == "__main__":
    main()
