"""Saves one model over and over to PATH, alternating between two versions of its
weights, and says "saved" once the first save is complete; the test kills it at an
arbitrary moment of a later save.

    python interrupted_save.py PATH
"""

import sys

import brevix
import numpy as np


def main():
    path = sys.argv[1]
    layer = brevix.DenseLayer(1000, 1000)  # 4 MB of weights: a save takes a while
    model = brevix.Model()
    model.add(layer)
    versions = [np.zeros((1000, 1000), np.float32), np.ones((1000, 1000), np.float32)]
    layer.set_weights(versions[0])
    model.save(path)
    print("saved", flush=True)
    turn = 1
    while True:
        layer.set_weights(versions[turn % 2])
        model.save(path)
        turn += 1


if __name__ == "__main__":
    main()
