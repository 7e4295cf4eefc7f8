"""Prints how long a small fit takes when OMP_NUM_THREADS asks for far more threads
than the machine has CPUs (a container limited by a CPU quota sees every CPU of its
host), against 2 threads, with a hash of the predictions to show the bits agree.

    python bench/many_threads.py [--rounds N] [--threads 2,256,1000]

Each measurement runs in a fresh process, since the pool is sized once per process;
the thread counts take turns round after round, so the machine's drift touches all
alike. "first fit" includes starting the pool's threads; "later fits" is the median
of the fits after it.
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np


def measure():
    """One process: a first fit, then LATER_FITS more of the same, timed one by one."""
    import brevix

    later_fits = 5
    rng = np.random.default_rng(3)
    X = rng.normal(size=(700, 300)).astype(np.float32)
    y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, size=700)]
    seconds = []
    for _ in range(1 + later_fits):
        brevix.set_seed(7)
        model = brevix.Model()
        model.add(brevix.DenseLayer(300, 256))
        model.add(brevix.ReLULayer())
        model.add(brevix.DenseLayer(256, 130))
        model.add(brevix.ReLULayer())
        model.add(brevix.DenseLayer(130, 10))
        model.compile(brevix.Adam(1e-3), brevix.SoftmaxCrossEntropyLoss())
        start = time.perf_counter()
        model.fit(X, y, epochs=2, batch_size=100, verbose=False)
        seconds.append(time.perf_counter() - start)
    digest = hashlib.sha256(model.predict(X).tobytes()).hexdigest()[:12]
    print(json.dumps({"first": seconds[0], "later": statistics.median(seconds[1:]), "hash": digest}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", default="2,256,1000", help="comma-separated OMP_NUM_THREADS values")
    args = parser.parse_args()
    counts = [int(n) for n in args.threads.split(",")]
    runs = {n: [] for n in counts}
    for _ in range(args.rounds):
        for n in counts:
            env = dict(os.environ, OMP_NUM_THREADS=str(n))
            out = subprocess.run(
                [sys.executable, __file__, "--child"], env=env, capture_output=True, text=True, check=True
            )
            runs[n].append(json.loads(out.stdout))
    print(f"small fit (700 x 300, 300-256-130-10, 2 passes), {os.cpu_count()} CPUs, {args.rounds} rounds")
    print(f"{'OMP_NUM_THREADS':>16} {'first fit s':>12} {'later fits s':>13}  predictions")
    for n in counts:
        first = statistics.median(r["first"] for r in runs[n])
        later = statistics.median(r["later"] for r in runs[n])
        hashes = ",".join(sorted({r["hash"] for r in runs[n]}))
        print(f"{n:>16} {first:>12.4f} {later:>13.4f}  {hashes}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--child"]:
        measure()
    else:
        main()
