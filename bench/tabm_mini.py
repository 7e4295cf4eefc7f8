"""TabM-mini training speed: brevix against tabm's own TabM.make(arch_type="tabm-mini") in
PyTorch, trained the same way, as tabm's example trains it (k = 32 members, 3 blocks of 512,
dropout 0.1 where brevix has a DropoutLayer, AdamW at lr 2e-3 with weight decay 3e-4 and the
gradients clipped at norm 1.0, batches of 256 from a fresh permutation, the mean squared error
over the members) on 50,000 x 64 rows, at 1 thread, 2 threads and
every thread this process may use. Runs are interleaved (brevix, PyTorch, brevix, ...), each in a
fresh process whose thread count comes from its environment; the table gives each side's median
samples per second and their ratio, with the CPU and the load average before the runs.

    python bench/tabm_mini.py [--steps 20] [--repeats 3] [--threads 1,2,15]

Needs torch 2.13 and tabm (bench/tabular.sh's environment has both), and brevix.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np
from cpu import cpu_facts

ROWS, FEATURES, K, BLOCKS, WIDTH, DROPOUT, BATCH, LEARNING_RATE = 50_000, 64, 32, 3, 512, 0.1, 256, 2e-3
WEIGHT_DECAY, CLIP_NORM = 3e-4, 1.0
WARM_UP_STEPS = 3


def data() -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, FEATURES)).astype(np.float32)
    y = (X[:, :8].sum(axis=1, keepdims=True) / 8**0.5 + 0.1 * rng.normal(size=(ROWS, 1))).astype(np.float32)
    return X, y


def brevix_rate(steps: int) -> tuple[float, bool]:
    """Samples per second of `steps` steps of a fit, and whether dropout was in the network."""
    import brevix

    dropout = getattr(brevix, "DropoutLayer", None)
    brevix.set_seed(0)
    model = brevix.Model()
    model.add(brevix.EnsembleLayer(K))
    model.add(brevix.MemberScale(K, FEATURES))
    width = FEATURES
    for _ in range(BLOCKS):
        model.add(brevix.DenseLayer(width, WIDTH))
        model.add(brevix.ReLULayer())
        if dropout is not None:
            model.add(dropout(DROPOUT))
        width = WIDTH
    model.add(brevix.MemberDense(K, WIDTH, 1))
    model.compile(
        brevix.AdamW(LEARNING_RATE, weight_decay=WEIGHT_DECAY, clip_norm=CLIP_NORM), brevix.MSELoss()
    )
    X, y = data()
    # One pass of exactly `steps` batches: fit runs whole passes.
    model.fit(
        X[: WARM_UP_STEPS * BATCH], y[: WARM_UP_STEPS * BATCH], epochs=1, batch_size=BATCH, verbose=False
    )
    rows = steps * BATCH
    start = time.perf_counter()
    model.fit(X[:rows], y[:rows], epochs=1, batch_size=BATCH, verbose=False)
    return rows / (time.perf_counter() - start), dropout is not None


def pytorch_rate(steps: int, dropout: bool) -> float:
    import tabm
    import torch

    torch.set_num_threads(int(os.environ["OMP_NUM_THREADS"]))
    torch.manual_seed(0)
    model = tabm.TabM.make(
        n_num_features=FEATURES,
        d_out=1,
        arch_type="tabm-mini",
        k=K,
        n_blocks=BLOCKS,
        d_block=WIDTH,
        dropout=DROPOUT if dropout else 0.0,
    )
    optimizer = torch.optim.AdamW(model.parameters(), lr=LEARNING_RATE, weight_decay=WEIGHT_DECAY)
    X, y = (torch.from_numpy(a) for a in data())
    model.train()

    def run(count: int) -> None:
        order = torch.randperm(ROWS)
        for step in range(count):
            batch = order[step * BATCH : (step + 1) * BATCH]
            optimizer.zero_grad()
            prediction = model(X[batch]).flatten(0, 1).squeeze(-1)
            loss = torch.nn.functional.mse_loss(prediction, y[batch, 0].repeat_interleave(K))
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), CLIP_NORM)
            optimizer.step()

    run(WARM_UP_STEPS)
    start = time.perf_counter()
    run(steps)
    return steps * BATCH / (time.perf_counter() - start)


def child(peer: str, steps: int, dropout: bool) -> None:
    if peer == "brevix":
        rate, with_dropout = brevix_rate(steps)
        print(json.dumps({"rate": rate, "dropout": with_dropout}))
    else:
        print(json.dumps({"rate": pytorch_rate(steps, dropout), "dropout": dropout}))


def measure(peer: str, threads: int, steps: int, dropout: bool) -> dict:
    # NumPy only makes the data: its OpenBLAS workers, left waiting, would take cores from the run.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env.update(OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads))
    command = [
        sys.executable,
        __file__,
        "--child",
        peer,
        "--steps",
        str(steps),
        "--dropout",
        str(int(dropout)),
    ]
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--steps", type=int, default=20, help="timed steps of each run (default 20)")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each side at each count (default 3)")
    parser.add_argument(
        "--threads", default=None, help="thread counts, comma-separated (default 1, 2 and all)"
    )
    parser.add_argument("--child", choices=["brevix", "PyTorch"], help=argparse.SUPPRESS)
    parser.add_argument("--dropout", type=int, default=1, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        child(arguments.child, arguments.steps, bool(arguments.dropout))
        return
    every = len(os.sched_getaffinity(0))
    counts = [int(t) for t in arguments.threads.split(",")] if arguments.threads else sorted({1, 2, every})
    import brevix

    dropout = hasattr(brevix, "DropoutLayer")
    load = os.getloadavg()[0]
    print(
        f"TabM-mini (k={K}, {BLOCKS} blocks of {WIDTH}, dropout {DROPOUT if dropout else 'none'}), "
        f"{ROWS} x {FEATURES} rows, batch {BATCH}, AdamW, clipping at {CLIP_NORM}; {cpu_facts()[0]}; "
        f"load average {load:.1f} before the runs"
    )
    print(
        f"brevix {brevix.__version__}, kernels {os.environ.get('BREVIX_KERNELS') or 'the best this CPU runs'}"
    )
    print()
    print("| threads | brevix samples/s | PyTorch samples/s | brevix / PyTorch |")
    print("|---|---|---|---|")
    for threads in counts:
        rates: dict[str, list[float]] = {"brevix": [], "PyTorch": []}
        for _ in range(arguments.repeats):
            for peer in rates:
                rates[peer].append(measure(peer, threads, arguments.steps, dropout)["rate"])
        ours, theirs = statistics.median(rates["brevix"]), statistics.median(rates["PyTorch"])
        print(f"| {threads} | {ours:,.0f} | {theirs:,.0f} | {ours / theirs:.2f}x |")
    print(f"\nload average after the runs: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
