"""Train a small classifier on scikit-learn's bundled 8x8 handwritten digits.

Prints the training progress, the test accuracy and the training time, then draws a
grid of test digits with their predicted labels and the confusion matrix.

    python examples/digits.py [--out DIR]
"""

import argparse
import time
from pathlib import Path

import brevix
import numpy as np
from output_paths import shown
from sklearn.datasets import load_digits

try:  # the images are extra: without matplotlib the demo still trains and reports
    import matplotlib

    matplotlib.use("Agg")  # files only, no display needed
    import matplotlib.pyplot as plt
except ImportError:
    plt = None

SEED = 2024
CLASSES = 10


def load_split(test_fraction=0.2):
    digits = load_digits()
    X = (digits.data / 16.0).astype(np.float32)  # pixels are 0..16
    labels = digits.target
    order = np.random.RandomState(SEED).permutation(len(X))
    n_test = int(round(len(X) * test_fraction))
    test, train = order[:n_test], order[n_test:]
    return X[train], labels[train], X[test], labels[test]


def one_hot(labels, classes=CLASSES):
    return np.eye(classes, dtype=np.float32)[labels]


def build_model():
    model = brevix.Model()
    for layer in (
        brevix.DenseLayer(64, 128),
        brevix.ReLULayer(),
        brevix.DenseLayer(128, 64),
        brevix.ReLULayer(),
        brevix.DenseLayer(64, CLASSES),
    ):
        model.add(layer)
    model.compile(
        brevix.Adam(learning_rate=0.001), brevix.SoftmaxCrossEntropyLoss(), brevix.L2Regularizer(l2=0.0001)
    )
    return model


def plot_predictions(X_test, y_test, predicted, path, rows=5, cols=10):
    """Every misclassified test digit first (red), then correctly classified ones."""
    wrong = np.flatnonzero(predicted != y_test)
    right = np.flatnonzero(predicted == y_test)
    shown = np.concatenate([wrong, right])[: rows * cols]
    fig, axes = plt.subplots(rows, cols, figsize=(cols * 1.1, rows * 1.35))
    for ax in axes.flat:
        ax.axis("off")
    for ax, i in zip(axes.flat, shown):
        ax.imshow(X_test[i].reshape(8, 8), cmap="gray_r", vmin=0, vmax=1, interpolation="nearest")
        if predicted[i] == y_test[i]:
            ax.set_title(f"{predicted[i]}", color="tab:green", fontsize=12)
        else:
            ax.set_title(f"{predicted[i]} (is {y_test[i]})", color="tab:red", fontsize=11, fontweight="bold")
    fig.suptitle(
        f"Test digits and predicted labels: {len(wrong)} of {len(y_test)} wrong, shown first in red",
        fontsize=12,
    )
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_confusion(y_test, predicted, accuracy, path):
    counts = np.zeros((CLASSES, CLASSES), dtype=int)
    np.add.at(counts, (y_test, predicted), 1)
    fig, ax = plt.subplots(figsize=(6.4, 5.6))
    image = ax.imshow(counts, cmap="Blues")
    fig.colorbar(image, ax=ax, label="test images")
    threshold = counts.max() / 2
    for t in range(CLASSES):
        for p in range(CLASSES):
            if counts[t, p]:
                colour = "white" if counts[t, p] > threshold else "black"
                ax.text(p, t, str(counts[t, p]), ha="center", va="center", color=colour, fontsize=10)
    ax.set_xticks(range(CLASSES))
    ax.set_yticks(range(CLASSES))
    ax.set_xlabel("predicted label")
    ax.set_ylabel("true label")
    ax.set_title(f"Digits confusion matrix (test accuracy {accuracy:.2%})")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument(
        "--out",
        type=Path,
        default=Path(__file__).resolve().parent / "output",
        help="folder for the images (default: examples/output)",
    )
    args = parser.parse_args()

    X_train, y_train, X_test, y_test = load_split()
    # The engine prints its progress from C++; flush ours first so the lines stay in order.
    print(f"digits: {len(X_train)} training and {len(X_test)} test images of 8x8 pixels", flush=True)
    brevix.set_seed(SEED)
    model = build_model()

    start = time.perf_counter()
    model.fit(X_train, one_hot(y_train), epochs=40, batch_size=32)
    seconds = time.perf_counter() - start

    predicted = model.predict(X_test).argmax(axis=1)
    accuracy = float((predicted == y_test).mean())
    print(f"test accuracy: {accuracy:.4f}")
    print(f"training time: {seconds:.2f} s")

    if plt is None:
        print("matplotlib is not installed, so no images were drawn (pip install matplotlib)")
        return
    args.out.mkdir(parents=True, exist_ok=True)
    grid = args.out / "digits_predictions.png"
    confusion = args.out / "digits_confusion.png"
    plot_predictions(X_test, y_test, predicted, grid)
    plot_confusion(y_test, predicted, accuracy, confusion)
    print(f"wrote {shown(grid)}")
    print(f"wrote {shown(confusion)}")


if __name__ == "__main__":
    main()
