"""Computes loss_and_gradients of a network of one rectifier applied 2**20 times (20 levels of
containers that each hold the one below twice, a few hundred bytes as a model file) on 4000 rows
of 200 features, with the address space capped 4 GiB above what the interpreter holds, and prints
the error's type and message, or "computed"."""

import resource

import brevix
import numpy as np


def capped(extra_bytes):
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[0])
    limit = pages * resource.getpagesize() + extra_bytes
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


block = brevix.Sequential()
block.add(brevix.ReLULayer())
for _ in range(20):
    outer = brevix.Sequential()
    outer.add(block)
    outer.add(block)
    block = outer
model = brevix.Model()
model.add(block)
model.compile(brevix.SGD(), brevix.MSELoss())
X = np.ones((4000, 200), dtype=np.float32)
capped(4 * 2**30)
try:
    model.loss_and_gradients(X, X)
    print("computed")
except MemoryError as error:
    print(f"MemoryError: {error}")
