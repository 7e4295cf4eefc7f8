"""Train brevix_sklearn on data read from disk block by block, on a Dask cluster.

The training set is written to .npy files on disk, a block of rows at a time, as a set too
large for memory would be. A Dask array reads it back lazily: each of its blocks is a task
that opens the file as a memory map and copies out its rows, so no process ever holds more
than a few blocks. dask-ml's Incremental then trains an MLPClassifier with one partial_fit
per block, each on whichever worker holds the block, the estimator travelling between the
workers by pickle. Every pass over the file is one Incremental.partial_fit; after each, the
network is scored on held-out rows. A seeded estimator and a seeded Incremental give the
same network on every run, on any number of workers.

    python examples/out_of_core.py [--scheduler ADDRESS] [--workers N] [--quick] [--out DIR]

Without --scheduler it starts a LocalCluster of worker processes on this machine; with it,
the same tasks run on an existing Dask cluster whose workers can read the files (a shared
folder) and have brevix installed. --quick writes a smaller file (used by the tests).
"""

import argparse
import hashlib
import time
from pathlib import Path

import dask
import dask.array as da
import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from brevix_sklearn import MLPClassifier  # noqa: E402
from dask.distributed import Client, LocalCluster  # noqa: E402
from dask_ml.wrappers import Incremental  # noqa: E402
from output_paths import shown  # noqa: E402

SEED = 2024
FEATURES = 12
CLASSES = 3
FULL = {"rows": 400_000, "block_rows": 20_000, "passes": 6}
QUICK = {"rows": 24_000, "block_rows": 4_000, "passes": 3}


def labels_of(X):
    """Three classes with curved borders between them, from the first four features."""
    scores = np.stack([np.sin(3 * X[:, 0]) + X[:, 1], X[:, 2] ** 2 - X[:, 3], 0.5 - X[:, 0] * X[:, 3]])
    return scores.argmax(axis=0)


def write_to_disk(folder, rows, block_rows):
    """X.npy (float32 features) and y.npy (labels), written a block at a time through memory maps."""
    X_file = np.lib.format.open_memmap(folder / "X.npy", mode="w+", dtype=np.float32, shape=(rows, FEATURES))
    y_file = np.lib.format.open_memmap(folder / "y.npy", mode="w+", dtype=np.int64, shape=(rows,))
    rng = np.random.default_rng(SEED)
    for start in range(0, rows, block_rows):
        block = rng.uniform(-1, 1, size=(min(block_rows, rows - start), FEATURES)).astype(np.float32)
        X_file[start : start + len(block)] = block
        y_file[start : start + len(block)] = labels_of(block)
    X_file.flush()
    y_file.flush()
    return folder / "X.npy", folder / "y.npy"


def read_rows(path, start, stop):
    """Rows start to stop of a .npy file, copied out of a memory map of it."""
    return np.array(np.load(path, mmap_mode="r")[start:stop])


def on_disk(path, block_rows):
    """A Dask array of a .npy file whose blocks are read from the file by the tasks that use them."""
    whole = np.load(path, mmap_mode="r")  # reads the header, not the rows
    blocks = [
        da.from_delayed(
            dask.delayed(read_rows)(str(path), start, min(start + block_rows, len(whole))),
            shape=(min(block_rows, len(whole) - start), *whole.shape[1:]),
            dtype=whole.dtype,
        )
        for start in range(0, len(whole), block_rows)
    ]
    return da.concatenate(blocks)


def checksum(estimator):
    parameters = b"".join(p.tobytes() for p in estimator.coefs_ + estimator.intercepts_)
    return hashlib.sha256(parameters).hexdigest()[:16]


def plot(accuracies, rows, path):
    fig, axis = plt.subplots(figsize=(7.0, 3.8))
    axis.plot(range(1, len(accuracies) + 1), accuracies, marker="o")
    axis.set_xlabel("passes over the file")
    axis.set_ylabel("held-out accuracy")
    axis.set_xticks(range(1, len(accuracies) + 1))
    axis.set_title(f"MLPClassifier via dask-ml's Incremental: {rows} rows read from disk")
    axis.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--scheduler", help="address of an existing Dask scheduler")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster")
    parser.add_argument("--quick", action="store_true", help="a smaller file and fewer passes")
    parser.add_argument(
        "--out",
        type=Path,
        default=Path(__file__).resolve().parent / "output",
        help="folder for the data files and the image (default: examples/output)",
    )
    args = parser.parse_args()
    setting = QUICK if args.quick else FULL
    args.out.mkdir(parents=True, exist_ok=True)
    X_path, y_path = write_to_disk(args.out, setting["rows"], setting["block_rows"])
    print(f"wrote {setting['rows']} rows of {FEATURES} features to {shown(X_path)} and {shown(y_path)}")

    if args.scheduler:
        client = Client(args.scheduler)
    else:
        client = Client(LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None))
    with client:
        X, y = on_disk(X_path, setting["block_rows"]), on_disk(y_path, setting["block_rows"])
        # The last block is held out; the others train.
        train_rows = setting["rows"] - setting["block_rows"]
        X_test, y_test = X[train_rows:].compute(), y[train_rows:].compute()
        X_train, y_train = X[:train_rows], y[:train_rows]
        estimator = MLPClassifier((64, 32), learning_rate_init=0.003, random_state=SEED)
        incremental = Incremental(estimator, random_state=SEED, shuffle_blocks=True)
        accuracies = []
        start = time.perf_counter()
        for _ in range(setting["passes"]):
            incremental.partial_fit(X_train, y_train, classes=np.arange(CLASSES))
            accuracies.append(incremental.estimator_.score(X_test, y_test))
        seconds = time.perf_counter() - start

    trained = incremental.estimator_
    print(f"blocks of {setting['block_rows']} rows, {setting['passes']} passes: {trained.t_} samples seen")
    for number, accuracy in enumerate(accuracies, 1):
        print(f"pass {number}: held-out accuracy {accuracy:.4f}")
    print(f"test accuracy: {accuracies[-1]:.4f}")
    print(f"network checksum: {checksum(trained)} (the same on every run)")
    print(f"training time: {seconds:.1f} s")
    path = args.out / "out_of_core.png"
    plot(accuracies, setting["rows"], path)
    print(f"wrote {shown(path)}")


if __name__ == "__main__":
    main()
