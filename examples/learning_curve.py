"""Watch an early-stopping fit on the 8x8 digits learn, pass by pass.

brevix_sklearn.MLPClassifier(early_stopping=True) holds out a tenth of the training
digits, scores them after every pass over the rest, stops as scikit-learn does once the
validation accuracy has not improved for n_iter_no_change passes, and keeps the
parameters of the best pass. The picture draws the training loss (loss_curve_) and the
validation accuracy (validation_scores_) of every pass, the best pass marked.

    python examples/learning_curve.py [--quick] [--out DIR]

--quick trains a narrower network with less patience (used by the tests).
"""

import argparse
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from brevix_sklearn import MLPClassifier  # noqa: E402
from matplotlib.ticker import MaxNLocator  # noqa: E402
from output_paths import shown
from sklearn.datasets import load_digits  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

SEED = 2024
FULL = {"hidden_layer_sizes": (128, 64), "n_iter_no_change": 10}
QUICK = {"hidden_layer_sizes": (32,), "n_iter_no_change": 4}


def plot_curves(estimator, path):
    """Training loss (left axis) and validation accuracy (right axis) per pass, the best pass marked."""
    passes = np.arange(estimator.n_iter_)
    best = int(np.argmax(estimator.validation_scores_))
    fig, loss_axis = plt.subplots(figsize=(7.5, 4.2))
    loss_axis.plot(passes, estimator.loss_curve_, color="tab:blue", marker=".", label="training loss")
    loss_axis.set_xlabel("pass (epoch)")
    loss_axis.xaxis.set_major_locator(MaxNLocator(integer=True))
    loss_axis.set_ylabel("training loss (mean cross-entropy)", color="tab:blue")
    loss_axis.set_yscale("log")
    score_axis = loss_axis.twinx()
    score_axis.plot(
        passes, estimator.validation_scores_, color="tab:orange", marker=".", label="validation accuracy"
    )
    score_axis.set_ylabel("validation accuracy", color="tab:orange")
    loss_axis.axvline(best, color="grey", linestyle="--", linewidth=1)
    score_axis.plot(
        best, estimator.best_validation_score_, marker="*", markersize=16, color="tab:red", linestyle="none"
    )
    score_axis.annotate(
        f"best pass {best}: {estimator.best_validation_score_:.3f}\n(its parameters are kept)",
        xy=(best, estimator.best_validation_score_),
        xytext=(0.45, 0.68),
        textcoords="axes fraction",
        arrowprops={"arrowstyle": "->", "color": "tab:red"},
    )
    lines = loss_axis.get_lines()[:1] + score_axis.get_lines()[:1]
    loss_axis.legend(lines, [line.get_label() for line in lines], loc="center right")
    loss_axis.set_title(
        f"Digits, early stopping, hidden layers {' x '.join(map(str, estimator.hidden_layer_sizes))}: "
        f"{estimator.n_iter_} passes, patience {estimator.n_iter_no_change}"
    )
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--quick", action="store_true", help="a smaller network and less patience")
    parser.add_argument(
        "--out",
        type=Path,
        default=Path(__file__).resolve().parent / "output",
        help="folder for the image (default: examples/output)",
    )
    args = parser.parse_args()
    setting = QUICK if args.quick else FULL

    digits = load_digits()
    X_train, X_test, y_train, y_test = train_test_split(
        digits.data, digits.target, test_size=0.2, random_state=SEED, stratify=digits.target
    )
    scaler = StandardScaler().fit(X_train)
    estimator = MLPClassifier(early_stopping=True, batch_size=32, max_iter=300, random_state=SEED, **setting)
    start = time.perf_counter()
    estimator.fit(scaler.transform(X_train), y_train)
    seconds = time.perf_counter() - start

    best = int(np.argmax(estimator.validation_scores_))
    print(f"digits: {len(X_train)} training images, a tenth of them held out for validation")
    print(f"passes run: {estimator.n_iter_} (stopped {estimator.n_iter_ - 1 - best} passes after the best)")
    print(f"best pass: {best}, validation accuracy {estimator.best_validation_score_:.4f}")
    print(f"test accuracy: {estimator.score(scaler.transform(X_test), y_test):.4f}")
    print(f"training time: {seconds:.2f} s")

    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / "learning_curve.png"
    plot_curves(estimator, path)
    print(f"wrote {shown(path)}")


if __name__ == "__main__":
    main()
