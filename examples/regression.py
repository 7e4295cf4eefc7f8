"""Fit a small network to noisy samples of a 1-D function.

Prints the error on held-out points, compared with the noise level, and draws the
samples, the true function and the fitted curve.

    python examples/regression.py [--out DIR]
"""

import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import brevix  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from output_paths import shown

SEED = 7
NOISE = 0.15


def truth(x):
    return np.sin(2.5 * x) + 0.4 * x


def make_data(n, rng):
    x = rng.uniform(-3.0, 3.0, size=(n, 1)).astype(np.float32)
    y = (truth(x) + rng.normal(0.0, NOISE, size=x.shape)).astype(np.float32)
    return x, y


def build_model():
    model = brevix.Model()
    for layer in (
        brevix.DenseLayer(1, 64),
        brevix.ReLULayer(),
        brevix.DenseLayer(64, 64),
        brevix.ReLULayer(),
        brevix.DenseLayer(64, 1),
    ):
        model.add(layer)
    model.compile(brevix.Adam(learning_rate=0.005), brevix.MSELoss())
    return model


def rmse(a, b):
    return float(np.sqrt(np.mean((a - b) ** 2)))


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
    x_train, y_train = make_data(400, rng)
    x_test, y_test = make_data(200, rng)
    print(
        f"regression: y = sin(2.5 x) + 0.4 x + noise (sd {NOISE}), "
        f"{len(x_train)} training and {len(x_test)} test points",
        flush=True,
    )

    brevix.set_seed(SEED)
    model = build_model()
    # No early stop: the loss of a noisy target levels off long before the fit is smooth.
    model.fit(x_train, y_train, epochs=300, batch_size=32, n_iter_no_change=300)

    test_error = rmse(model.predict(x_test), y_test)
    grid = np.linspace(-3.0, 3.0, 600, dtype=np.float32).reshape(-1, 1)
    fitted = model.predict(grid)
    curve_error = rmse(fitted, truth(grid))
    print(f"test RMSE: {test_error:.4f} (noise sd {NOISE})")
    print(f"RMSE of the fitted curve against the true function: {curve_error:.4f}")

    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / "regression.png"
    fig, ax = plt.subplots(figsize=(8, 4.8))
    ax.scatter(x_train[:, 0], y_train[:, 0], s=10, color="tab:gray", alpha=0.5, label="training samples")
    ax.plot(grid[:, 0], truth(grid)[:, 0], "--", color="black", linewidth=1.5, label="true function")
    ax.plot(grid[:, 0], fitted[:, 0], color="tab:red", linewidth=2.5, label="brevix fit")
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_title(f"Noisy 1-D regression: test RMSE {test_error:.3f}, noise sd {NOISE}")
    ax.legend(loc="upper left")
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"wrote {shown(path)}")


if __name__ == "__main__":
    main()
