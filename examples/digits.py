"""Train a small classifier on scikit-learn's bundled 8x8 handwritten digits."""

import time

import numpy as np
from sklearn.datasets import load_digits

import brevix

SEED = 2024


def load_split(test_fraction=0.2):
    digits = load_digits()
    X = (digits.data / 16.0).astype(np.float32)  # pixels are 0..16
    labels = digits.target
    order = np.random.RandomState(SEED).permutation(len(X))
    n_test = int(round(len(X) * test_fraction))
    test, train = order[:n_test], order[n_test:]
    return X[train], labels[train], X[test], labels[test]


def one_hot(labels, classes=10):
    return np.eye(classes, dtype=np.float32)[labels]


def build_model():
    model = brevix.Model()
    for layer in (
        brevix.DenseLayer(64, 128),
        brevix.ReLULayer(),
        brevix.DenseLayer(128, 64),
        brevix.ReLULayer(),
        brevix.DenseLayer(64, 10),
    ):
        model.add(layer)
    model.compile(brevix.Adam(learning_rate=0.001), brevix.SoftmaxCrossEntropyLoss(), brevix.L2Regularizer(l2=0.0001))
    return model


def main():
    X_train, y_train, X_test, y_test = load_split()
    print(f"digits: {len(X_train)} training and {len(X_test)} test images of 8x8 pixels")
    brevix.set_seed(SEED)
    model = build_model()

    start = time.perf_counter()
    model.fit(X_train, one_hot(y_train), epochs=40, batch_size=32)
    seconds = time.perf_counter() - start

    predicted = model.predict(X_test).argmax(axis=1)
    accuracy = float((predicted == y_test).mean())
    print(f"test accuracy: {accuracy:.4f}")
    print(f"training time: {seconds:.2f} s")


if __name__ == "__main__":
    main()
