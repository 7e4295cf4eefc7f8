"""Cross-validate a scikit-learn pipeline around brevix on the 8x8 digits.

A GridSearchCV tries every pair of hidden-layer width and learning rate for a
StandardScaler + brevix_sklearn.MLPClassifier pipeline, with 5-fold cross-validation in
two worker processes, then reports the best pair and its accuracy on held-out digits and
draws the grid's mean cross-validated accuracies as a heat map.

    python examples/grid_search.py [--quick] [--out DIR]

--quick searches a 2 x 2 grid with 3 folds and fewer passes (used by the tests).
"""

import argparse
import time
import warnings
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from brevix_sklearn import MLPClassifier  # noqa: E402
from output_paths import shown
from sklearn.datasets import load_digits  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.model_selection import GridSearchCV, train_test_split  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

SEED = 2024
FULL = {"widths": [16, 32, 64, 128], "learning_rates": [3e-4, 1e-3, 3e-3, 1e-2], "folds": 5, "passes": 60}
QUICK = {"widths": [16, 64], "learning_rates": [1e-3, 1e-2], "folds": 3, "passes": 20}


def plot_scores(search, widths, learning_rates, path):
    """Mean cross-validated accuracy per (width, learning rate), the best cell outlined."""
    scores = np.empty((len(widths), len(learning_rates)))
    for params, score in zip(search.cv_results_["params"], search.cv_results_["mean_test_score"]):
        row = widths.index(params["mlpclassifier__hidden_layer_sizes"][0])
        column = learning_rates.index(params["mlpclassifier__learning_rate_init"])
        scores[row, column] = score
    fig, ax = plt.subplots(figsize=(1.6 * len(learning_rates) + 2.4, 1.1 * len(widths) + 1.8))
    image = ax.imshow(scores, cmap="viridis", origin="lower", aspect="auto")
    fig.colorbar(image, ax=ax, label="mean cross-validated accuracy")
    middle = (scores.max() + scores.min()) / 2
    for row in range(len(widths)):
        for column in range(len(learning_rates)):
            colour = "black" if scores[row, column] > middle else "white"
            ax.text(column, row, f"{scores[row, column]:.3f}", ha="center", va="center", color=colour)
    best_row, best_column = np.unravel_index(np.argmax(scores), scores.shape)
    ax.add_patch(
        plt.Rectangle(
            (best_column - 0.5, best_row - 0.5), 1, 1, fill=False, edgecolor="red", lw=2.5, clip_on=False
        )
    )
    ax.set_xticks(range(len(learning_rates)), [f"{rate:g}" for rate in learning_rates])
    ax.set_yticks(range(len(widths)), [str(width) for width in widths])
    ax.set_xlabel("learning_rate_init")
    ax.set_ylabel("hidden layer width")
    # Two lines, so the title fits the narrow figure of a small grid.
    ax.set_title(f"Digits: {search.n_splits_}-fold grid search\nStandardScaler + brevix MLPClassifier")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--quick", action="store_true", help="a small grid, for a fast check")
    parser.add_argument(
        "--out",
        type=Path,
        default=Path(__file__).resolve().parent / "output",
        help="folder for the image (default: examples/output)",
    )
    args = parser.parse_args()
    setting = QUICK if args.quick else FULL
    # Each setting trains a fixed number of passes on purpose (scikit-learn hands the filter to its workers).
    warnings.filterwarnings("ignore", category=ConvergenceWarning)

    digits = load_digits()
    X_train, X_test, y_train, y_test = train_test_split(
        digits.data, digits.target, test_size=0.2, random_state=SEED, stratify=digits.target
    )
    pipeline = make_pipeline(StandardScaler(), MLPClassifier(max_iter=setting["passes"], random_state=SEED))
    grid = {
        "mlpclassifier__hidden_layer_sizes": [(width,) for width in setting["widths"]],
        "mlpclassifier__learning_rate_init": setting["learning_rates"],
    }
    search = GridSearchCV(pipeline, grid, cv=setting["folds"], n_jobs=2)
    start = time.perf_counter()
    search.fit(X_train, y_train)
    seconds = time.perf_counter() - start

    best = search.best_params_
    print(
        f"digits: {len(X_train)} training and {len(X_test)} test images, "
        f"{len(search.cv_results_['params'])} settings x {search.n_splits_} folds"
    )
    print(
        f"best: hidden_layer_sizes={best['mlpclassifier__hidden_layer_sizes']}, "
        f"learning_rate_init={best['mlpclassifier__learning_rate_init']:g}"
    )
    print(f"best cross-validated accuracy: {search.best_score_:.4f}")
    print(f"test accuracy: {search.score(X_test, y_test):.4f}")
    print(f"search time: {seconds:.1f} s")

    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / "grid_search.png"
    plot_scores(search, setting["widths"], setting["learning_rates"], path)
    print(f"wrote {shown(path)}")


if __name__ == "__main__":
    main()
