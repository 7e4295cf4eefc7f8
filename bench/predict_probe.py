"""Prints W4 (one-sample predict) and W5 (predict 10000 rows) of the W2 network as one JSON line:
brevix's figures and, with --peers, PyTorch's and ONNX Runtime's from the same process, taking
turns with brevix. For comparing two builds, run it in fresh processes of each build in turn
(PYTHONPATH picks the build) and compare the medians; the kernel variant in use is printed with
the figures (BREVIX_KERNELS chooses it).

    python bench/predict_probe.py [--rounds N] [--peers]
"""

import argparse
import json
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from measure import PREDICTED_ROWS, OnnxRuntimePredictor, wait_until_idle  # noqa: E402
from peers import W2, BrevixTrainer, TorchTrainer, make_data  # noqa: E402

CALLS = 2000


def timed(run):
    wait_until_idle()
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--peers", action="store_true")
    args = parser.parse_args()

    X, Y, labels = make_data(PREDICTED_ROWS, W2.sizes[0], W2.sizes[-1], True)
    brevix = BrevixTrainer(W2, X[:512], Y[:512], labels[:512])
    brevix.train(1)
    predictors = {"brevix": brevix.predict}
    if args.peers:
        torch = TorchTrainer(W2, X[:512], Y[:512], labels[:512])
        predictors["PyTorch"] = torch.predict
        predictors["ONNX Runtime"] = OnnxRuntimePredictor(brevix.dense).predict
    one = X[:1].copy()

    def latency(predict):
        for _ in range(CALLS):
            predict(one)

    for predict in predictors.values():  # warm-up
        latency(predict)
        predict(X)
    w4 = {name: [] for name in predictors}
    w5 = {name: [] for name in predictors}
    for _ in range(args.rounds):
        for name, predict in predictors.items():
            w4[name].append(timed(lambda predict=predict: latency(predict)) / CALLS * 1e6)
            w5[name].append(len(X) / timed(lambda predict=predict: predict(X)))
    print(
        json.dumps(
            {
                "kernels": os.environ.get("BREVIX_KERNELS") or "best",
                "W4_us": {name: statistics.median(v) for name, v in w4.items()},
                "W5_rows_per_s": {name: statistics.median(v) for name, v in w5.items()},
            }
        ),
        flush=True,
    )


if __name__ == "__main__":
    main()
