"""One round of the build comparison: the W1, W2, W2T and W3 fit rates, the W4 one-sample latency
and the W5 prediction rate of the brevix on PYTHONPATH, printed as JSON with the kernel variant
the engine chose (W2T only from a brevix that has tanh layers). bench/compare_builds.py runs it in
a fresh process per build and round."""

import json
import os
import re
import sys
import time

os.environ["BREVIX_VERBOSE"] = "1"

import brevix  # noqa: E402
from peers import W1, W2, W2T, W3, BrevixTrainer, make_data  # noqa: E402

PREDICTED_ROWS = 10000
CALLS = 2000


def fit_rate(w):
    trainer = BrevixTrainer(w, *w.data())
    trainer.train(1)  # warm-up: the pool, the kernels, the caches
    start = time.perf_counter()
    trainer.train(w.epochs)
    return w.samples * w.epochs / (time.perf_counter() - start)


def prediction_figures():
    X, Y, labels = make_data(PREDICTED_ROWS, W2.sizes[0], W2.sizes[-1], True)
    trainer = BrevixTrainer(W2, X[:512], Y[:512], labels[:512])
    trainer.train(1)
    one = X[:1].copy()
    start = time.perf_counter()
    for _ in range(CALLS):
        trainer.predict(one)
    latency_us = (time.perf_counter() - start) / CALLS * 1e6
    start = time.perf_counter()
    trainer.predict(X)
    return latency_us, PREDICTED_ROWS / (time.perf_counter() - start)


def main():
    # The engine writes its choice to file descriptor 2 on first use; catch it there.
    read_end, write_end = os.pipe()
    saved_stderr = os.dup(2)
    os.dup2(write_end, 2)
    try:
        w2 = fit_rate(W2)
    finally:
        os.dup2(saved_stderr, 2)
        os.close(write_end)
    choice = os.read(read_end, 4096).decode()
    variant = re.search(r"brevix: (\w+) kernels", choice)
    figures = dict(W1=fit_rate(W1), W2=w2)
    if hasattr(brevix, "TanhLayer"):
        figures["W2T"] = fit_rate(W2T)
    figures["W3"] = fit_rate(W3)
    figures["W4"], figures["W5"] = prediction_figures()
    figures["kernels"] = variant.group(1) if variant else "?"
    json.dump(figures, sys.stdout)


if __name__ == "__main__":
    main()
