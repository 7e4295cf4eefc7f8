"""Prints how many bytes of resident memory a thousand rounds of one workload (named
by the first argument) add, after two hundred rounds of warm-up."""

import gc
import os
import sys

import brevix
import numpy as np
from support import ALLOWED, nested_chain

PAGE = os.sysconf("SC_PAGE_SIZE")
f32 = np.float32

rng = np.random.default_rng(0)
X = rng.normal(size=(96, 64)).astype(f32)
labels = np.eye(8, dtype=f32)[rng.integers(0, 8, size=96)]
X64 = X.astype(np.float64)  # converted on every call


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def refused(call):
    try:
        call()
    except ALLOWED:
        return
    raise AssertionError("went through")


def train_and_predict():
    def round_(i):
        model = brevix.Model()
        hidden = brevix.Sequential()
        hidden.add(brevix.DenseLayer(64, 128))
        hidden.add(brevix.LeakyReLULayer(0.1))
        model.add(hidden)
        model.add(brevix.DenseLayer(128, 8))
        optimizer = brevix.Adam(1e-3) if i % 2 else brevix.SGD(0.01)
        loss = brevix.SoftmaxCrossEntropyLoss() if i % 3 else brevix.MSELoss()
        model.compile(optimizer, loss, brevix.L2Regularizer(1e-4))
        model.fit(X, labels, epochs=2, batch_size=32, verbose=False)
        model.predict(X64)
        model.predict(X[::-1])
        model.add(brevix.ReLULayer())  # after compile: the optimizer is handed the list again

    return round_


def refused_calls():
    brevix.set_seed(1)
    model = brevix.Model()
    model.add(brevix.DenseLayer(64, 128))
    model.add(brevix.DenseLayer(128, 8))
    model.compile(brevix.Adam(1e-3), brevix.MSELoss())
    softmax = brevix.Model()
    softmax.add(brevix.DenseLayer(64, 0))
    softmax.compile(brevix.SGD(), brevix.SoftmaxCrossEntropyLoss())
    uncompiled = brevix.Model()
    looped = brevix.Sequential()
    looped.add(brevix.ReLULayer())

    def round_(i):
        refused(lambda: model.fit(X64, labels[:, :7], epochs=1, verbose=False))  # y too narrow
        refused(lambda: model.fit(X64[:, :63], labels, epochs=1, verbose=False))  # X too narrow
        refused(lambda: model.fit(X64, labels[:90], epochs=1, verbose=False))
        refused(lambda: model.fit(X64, labels, epochs=1, batch_size=0, verbose=False))
        refused(lambda: model.predict(X64[:, :10]))
        refused(lambda: model.predict(X64[None]))
        refused(lambda: model.predict(np.array([["x"] * 64], dtype=object)))
        refused(lambda: softmax.fit(X64, np.zeros((96, 0)), epochs=1, verbose=False))
        refused(lambda: uncompiled.fit(X64, labels, epochs=1, verbose=False))
        refused(lambda: brevix.DenseLayer(50000, 50000))
        refused(lambda: brevix.DenseLayer(-1, 64))
        refused(lambda: looped.add(looped))
        refused(lambda: model.compile(None, brevix.MSELoss()))
        refused(lambda: model.add(None))

    return round_


def structures():
    def round_(i):
        # A chain of nested containers ending in a layer that a second container
        # shares, owned by a model; Python drops its references in one order or the
        # other, so the containers are released from either end.
        outer, bottom = nested_chain(50)
        shared = brevix.DenseLayer(64, 64)
        bottom.add(shared)
        side = brevix.Sequential()
        side.add(shared)
        model = brevix.Model()
        model.add(outer)
        model.add(side)
        model.predict(X[:4])
        del bottom, shared
        if i % 2:
            del model, outer, side
        else:
            del side, outer, model

    return round_


WORKLOADS = {"train-and-predict": train_and_predict, "refused-calls": refused_calls, "structures": structures}

round_ = WORKLOADS[sys.argv[1]]()
for i in range(200):
    round_(i)
gc.collect()
before = resident()
for i in range(1000):
    round_(i)
gc.collect()
print(resident() - before)
