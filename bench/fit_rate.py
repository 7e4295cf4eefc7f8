"""Prints, as JSON, the samples per second of one W2 fit by the peer named in the first
argument ("brevix" or "PyTorch") after a one-pass warm-up, and the thread count it used.

Run in a fresh process so that the thread count comes from this process's environment.
"""

import json
import sys
import time

from peers import THREADS, TRAINERS, W2

trainer = TRAINERS[sys.argv[1]](W2, *W2.data())
trainer.train(1)
start = time.perf_counter()
trainer.train(W2.epochs)
seconds = time.perf_counter() - start
print(json.dumps(dict(rate=W2.samples * W2.epochs / seconds, threads=THREADS)))
