"""Train a brevix network, export it to ONNX and run it in ONNX Runtime.

Fits a small regression network, writes it as an ONNX file, loads the file into
ONNX Runtime, and prints how closely ONNX Runtime's outputs agree with brevix's
predict and how long a call of each takes for one row and for a batch.

    python examples/onnx_export.py [--quick] [--out DIR]

--quick trains for fewer passes and times fewer calls (used by the tests). Needs
onnx and onnxruntime: pip install ".[onnx]" onnxruntime
"""

import argparse
import time
from pathlib import Path

import brevix
import numpy as np
import onnxruntime
from brevix_onnx import DEFAULT_OPSET, to_onnx
from output_paths import shown

SEED = 3
FULL = {"passes": 200, "calls": 2000}
QUICK = {"passes": 20, "calls": 200}


def make_data(n, rng):
    """A smooth surface of two inputs with a little noise."""
    X = rng.uniform(-2.0, 2.0, size=(n, 2)).astype(np.float32)
    y = np.sin(X[:, :1] * 1.5) * np.cos(X[:, 1:]) + 0.1 * rng.normal(size=(n, 1))
    return X, y.astype(np.float32)


def build_model():
    hidden = brevix.Sequential()
    for layer in (brevix.DenseLayer(64, 64), brevix.LeakyReLULayer(alpha=0.05)):
        hidden.add(layer)
    model = brevix.Model()
    for layer in (brevix.DenseLayer(2, 64), brevix.ReLULayer(), hidden, brevix.DenseLayer(64, 1)):
        model.add(layer)
    model.compile(brevix.Adam(learning_rate=0.003), brevix.MSELoss())
    return model


def seconds_per_call(function, calls):
    """The best of three runs of `calls` calls, per call: the least disturbed by other work."""
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(calls):
            function()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--quick", action="store_true", help="fewer passes and timed calls (for the tests)")
    parser.add_argument(
        "--out",
        type=Path,
        default=Path(__file__).resolve().parent / "output",
        help="folder for the ONNX file (default: examples/output)",
    )
    args = parser.parse_args()
    settings = QUICK if args.quick else FULL

    rng = np.random.default_rng(SEED)
    X_train, y_train = make_data(2000, rng)
    X_test, _ = make_data(1000, rng)
    brevix.set_seed(SEED)
    model = build_model()
    model.fit(X_train, y_train, epochs=settings["passes"], batch_size=32, verbose=False)
    print(
        f"onnx_export: a 2-64-64-1 network trained for {settings['passes']} passes on {len(X_train)} points"
    )

    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / "surface.onnx"
    to_onnx(model, path)
    print(f"wrote {shown(path)} ({path.stat().st_size} bytes, opset {DEFAULT_OPSET})")

    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    (onnx_outputs,) = session.run(None, {"X": X_test})
    brevix_outputs = model.predict(X_test)
    difference = np.max(np.abs(onnx_outputs - brevix_outputs)) / np.max(np.abs(brevix_outputs))
    print(
        f"largest difference relative to the output scale: {difference:.2e} (float32 rounding is about 1e-7)"
    )

    for rows in (1, len(X_test)):
        batch = X_test[:rows]
        calls = settings["calls"] if rows == 1 else settings["calls"] // 20
        brevix_time = seconds_per_call(lambda: model.predict(batch), calls)
        onnx_time = seconds_per_call(lambda: session.run(None, {"X": batch}), calls)
        print(
            f"time per call, {rows} row{'s' if rows > 1 else ''}: brevix {brevix_time * 1e6:.1f} µs, "
            f"ONNX Runtime {onnx_time * 1e6:.1f} µs"
        )


if __name__ == "__main__":
    main()
