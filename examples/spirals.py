"""Classify points of three interleaved spirals in the plane.

Prints the training and test accuracy and draws the decision regions the network
learned, with the points on top.

    python examples/spirals.py [--out DIR]
"""

import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import brevix  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402
from output_paths import shown

SEED = 11
ARMS = 3
COLOURS = ["tab:blue", "tab:orange", "tab:green"]


def make_spirals(points_per_arm, rng, noise=0.25):
    """Each arm winds out from the centre through about 1.2 turns, rotated by a third of a turn."""
    radius = np.sqrt(rng.uniform(0.0, 1.0, size=(ARMS, points_per_arm))) * 4.0 + 0.3
    labels = np.repeat(np.arange(ARMS), points_per_arm)
    angle = radius.ravel() * 1.9 + labels * (2 * np.pi / ARMS)
    r = radius.ravel()
    X = np.column_stack([r * np.cos(angle), r * np.sin(angle)])
    X += rng.normal(0.0, noise, size=X.shape)
    return X.astype(np.float32), labels


def build_model():
    model = brevix.Model()
    for layer in (
        brevix.DenseLayer(2, 64),
        brevix.ReLULayer(),
        brevix.DenseLayer(64, 64),
        brevix.ReLULayer(),
        brevix.DenseLayer(64, ARMS),
    ):
        model.add(layer)
    model.compile(brevix.Adam(learning_rate=0.01), brevix.SoftmaxCrossEntropyLoss())
    return model


def accuracy(model, X, labels):
    return float((model.predict(X).argmax(axis=1) == labels).mean())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument(
        "--out",
        type=Path,
        default=Path(__file__).resolve().parent / "output",
        help="folder for the image (default: examples/output)",
    )
    args = parser.parse_args()

    rng = np.random.default_rng(SEED)
    X_train, y_train = make_spirals(300, rng)
    X_test, y_test = make_spirals(100, rng)
    print(f"spirals: {ARMS} classes, {len(X_train)} training and {len(X_test)} test points", flush=True)

    brevix.set_seed(SEED)
    model = build_model()
    targets = np.eye(ARMS, dtype=np.float32)[y_train]
    # Every pass runs: the loss wobbles from batch to batch and would stop training early.
    model.fit(X_train, targets, epochs=200, batch_size=32, n_iter_no_change=200)

    train_accuracy = accuracy(model, X_train, y_train)
    test_accuracy = accuracy(model, X_test, y_test)
    print(f"training accuracy: {train_accuracy:.4f}")
    print(f"test accuracy: {test_accuracy:.4f}")

    # The network's class for every pixel of a fine grid gives the decision regions.
    lo, hi = X_train.min(axis=0) - 0.5, X_train.max(axis=0) + 0.5
    xs = np.linspace(lo[0], hi[0], 400, dtype=np.float32)
    ys = np.linspace(lo[1], hi[1], 400, dtype=np.float32)
    gx, gy = np.meshgrid(xs, ys)
    regions = model.predict(np.column_stack([gx.ravel(), gy.ravel()])).argmax(axis=1).reshape(gx.shape)

    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / "spirals.png"
    fig, ax = plt.subplots(figsize=(6.6, 6.6))
    ax.pcolormesh(gx, gy, regions, cmap=ListedColormap(COLOURS), alpha=0.25, shading="auto")
    for arm in range(ARMS):
        mine = y_train == arm
        ax.scatter(
            X_train[mine, 0],
            X_train[mine, 1],
            s=12,
            color=COLOURS[arm],
            edgecolors="white",
            linewidths=0.4,
            label=f"class {arm}",
        )
    ax.set_aspect("equal")
    ax.set_xlabel("first input feature, x1")
    ax.set_ylabel("second input feature, x2")
    ax.set_xlim(lo[0], hi[0])
    ax.set_ylim(lo[1], hi[1])
    ax.set_title(
        f"Decision regions on three spirals\ntraining accuracy {train_accuracy:.1%}, "
        f"test accuracy {test_accuracy:.1%}"
    )
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.06), ncol=ARMS, frameon=False)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"wrote {shown(path)}")


if __name__ == "__main__":
    main()
