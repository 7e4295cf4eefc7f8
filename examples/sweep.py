"""Sweep hidden sizes and learning rates for a digits classifier on Dask.

Every grid point is one task: it seeds the engine, builds and trains a network
and returns the fitted Model, which travels back to the client by pickle. The
client scores each model on held-out digits, keeps the best one, saves it with
Model.save and draws the grid's accuracies as a heat map.

    python examples/sweep.py [--scheduler ADDRESS] [--workers N] [--quick] [--out DIR]

Without --scheduler it starts a LocalCluster of worker processes on this
machine; with it, the same tasks run on an existing Dask cluster (every worker
needs brevix installed). Either way every task gives the same bits as run here:
tasks that share a worker process take turns (see train).
"""

import argparse
import time
from pathlib import Path

import brevix
import numpy as np
from dask.utils import SerializableLock
from output_paths import shown
from sklearn.datasets import load_digits

SEED = 2024
CLASSES = 10
HIDDEN_SIZES = [16, 32, 64, 128]
LEARNING_RATES = [0.0003, 0.001, 0.003, 0.01]
EPOCHS = 30
# A small grid that still shows every part of the sweep, for tests and demos.
QUICK_HIDDEN_SIZES = [8, 16]
QUICK_LEARNING_RATES = [0.001, 0.01]
QUICK_EPOCHS = 3

# The engine has one random generator per process: set_seed seeds it, and the
# layers' initial weights and every pass's shuffle draw from it. Tasks running
# at once in one process (a Dask worker with several threads) would take draws
# from each other's sequences, so a task holds this lock from set_seed to the
# end of fit. It is one lock per process: a pickled copy becomes the receiving
# process's lock of the same name, so separate worker processes still train at once.
ONE_TRAINING_PER_PROCESS = SerializableLock("brevix-sweep-training")


def load_split(test_fraction=0.25):
    digits = load_digits()
    X = (digits.data / 16.0).astype(np.float32)  # pixels are 0..16
    labels = digits.target
    order = np.random.RandomState(SEED).permutation(len(X))
    n_test = int(round(len(X) * test_fraction))
    test, train = order[:n_test], order[n_test:]
    one_hot = np.eye(CLASSES, dtype=np.float32)[labels[train]]
    return X[train], one_hot, X[test], labels[test]


def grid(hidden_sizes, learning_rates):
    """(hidden size, learning rate, seed) per task; each task has a seed of its own."""
    return [
        (hidden, rate, SEED + i * len(learning_rates) + j)
        for i, hidden in enumerate(hidden_sizes)
        for j, rate in enumerate(learning_rates)
    ]


def train(hidden, learning_rate, seed, X, y, epochs):
    """One task: everything that draws from the engine's generator happens here, after
    set_seed and alone in its process, so the result is the same in whichever process
    runs it, on however many threads."""
    with ONE_TRAINING_PER_PROCESS:
        brevix.set_seed(seed)
        model = brevix.Model()
        model.add(brevix.DenseLayer(X.shape[1], hidden))
        model.add(brevix.ReLULayer())
        model.add(brevix.DenseLayer(hidden, y.shape[1]))
        model.compile(
            brevix.Adam(learning_rate), brevix.SoftmaxCrossEntropyLoss(), brevix.L2Regularizer(1e-4)
        )
        model.fit(X, y, epochs=epochs, batch_size=32, verbose=False)
    return model


def run_on_dask(client, tasks, X, y, epochs):
    """The fitted models in task order. The data goes to the workers once, not once per task."""
    X_remote, y_remote = client.scatter([X, y], broadcast=True)
    futures = [
        client.submit(train, hidden, rate, seed, X_remote, y_remote, epochs, pure=False)
        for hidden, rate, seed in tasks
    ]
    return client.gather(futures)


def accuracy(model, X, labels):
    return float((model.predict(X).argmax(axis=1) == labels).mean())


def plot_heat_map(scores, hidden_sizes, learning_rates, saved, path):
    """The accuracies as a grid of cells, the cell of the saved model (`saved`, its
    (row, column)) framed in red."""
    import matplotlib

    matplotlib.use("Agg")  # files only, no display needed
    import matplotlib.pyplot as plt
    from matplotlib.patches import Rectangle

    fig, ax = plt.subplots(figsize=(6.4, 5.0))
    image = ax.imshow(scores, cmap="viridis", origin="lower")
    fig.colorbar(image, ax=ax, label="test accuracy")
    for i in range(len(hidden_sizes)):
        for j in range(len(learning_rates)):
            colour = "black" if scores[i, j] > scores.min() + 0.6 * np.ptp(scores) else "white"
            ax.text(j, i, f"{scores[i, j]:.3f}", ha="center", va="center", color=colour, fontsize=10)
    row, column = saved
    ax.add_patch(Rectangle((column - 0.5, row - 0.5), 1, 1, fill=False, edgecolor="red", linewidth=3))
    ax.text(column, row - 0.3, "saved", ha="center", va="center", color="red", fontsize=9)
    ax.set_xticks(range(len(learning_rates)), [str(r) for r in learning_rates])
    ax.set_yticks(range(len(hidden_sizes)), [str(h) for h in hidden_sizes])
    ax.set_xlabel("Adam learning rate")
    ax.set_ylabel("hidden units")
    ax.set_title("Digits test accuracy over the sweep (red: the saved model)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--scheduler", help="address of a running Dask scheduler (default: a LocalCluster)")
    parser.add_argument(
        "--workers", type=int, default=2, help="worker processes of the LocalCluster (default: 2)"
    )
    parser.add_argument("--quick", action="store_true", help="a 2x2 grid of short trainings")
    parser.add_argument(
        "--out",
        type=Path,
        default=Path(__file__).resolve().parent / "output",
        help="folder for the best model and the heat map (default: examples/output)",
    )
    args = parser.parse_args()
    from dask.distributed import Client, LocalCluster

    hidden_sizes = QUICK_HIDDEN_SIZES if args.quick else HIDDEN_SIZES
    learning_rates = QUICK_LEARNING_RATES if args.quick else LEARNING_RATES
    epochs = QUICK_EPOCHS if args.quick else EPOCHS
    X_train, y_train, X_test, labels_test = load_split()
    tasks = grid(hidden_sizes, learning_rates)

    start = time.perf_counter()
    if args.scheduler:
        with Client(args.scheduler) as client:
            models = run_on_dask(client, tasks, X_train, y_train, epochs)
    else:
        # One thread per worker: the tasks are the parallelism.
        with (
            LocalCluster(
                n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None
            ) as cluster,
            Client(cluster) as client,
        ):
            models = run_on_dask(client, tasks, X_train, y_train, epochs)
    seconds = time.perf_counter() - start

    scores = np.array([accuracy(m, X_test, labels_test) for m in models]).reshape(len(hidden_sizes), -1)
    for (hidden, rate, _), score in zip(tasks, scores.ravel()):
        print(f"hidden {hidden:4d}  learning rate {rate:<7}  test accuracy {score:.4f}")
    best = int(scores.argmax())
    hidden, rate, _ = tasks[best]
    print(f"{len(tasks)} trainings in {seconds:.1f} s")
    print(f"best: hidden {hidden}, learning rate {rate}, test accuracy {scores.ravel()[best]:.4f}")

    args.out.mkdir(parents=True, exist_ok=True)
    model_path = args.out / "sweep_best.brx"
    models[best].save(model_path)
    # The saved file holds everything predict needs.
    assert accuracy(brevix.Model.load(model_path), X_test, labels_test) == scores.ravel()[best]
    print(f"wrote {shown(model_path)}")
    heat_map = args.out / "sweep_accuracy.png"
    plot_heat_map(scores, hidden_sizes, learning_rates, np.unravel_index(best, scores.shape), heat_map)
    print(f"wrote {shown(heat_map)}")


if __name__ == "__main__":
    main()
