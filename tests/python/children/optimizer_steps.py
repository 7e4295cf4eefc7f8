"""Trains a network of one dense layer as a pickled description says, one sample per
batch, and writes the layer's weights and bias after each of its fits, pickled, in hex.

    python optimizer_steps.py DESCRIPTION_FILE

The description holds the layer's starting weights and bias, X and y, the seed, the
optimizer's class name and keyword settings, and one learning rate and pass count per
fit (the rate is set between fits).
"""

import pickle
import sys

import brevix


def main():
    with open(sys.argv[1], "rb") as file:
        run = pickle.load(file)
    layer = brevix.DenseLayer(*run["weights"].shape)
    layer.set_weights(run["weights"])
    layer.set_bias(run["bias"])
    model = brevix.Model()
    model.add(layer)
    optimizer = getattr(brevix, run["optimizer"])(run["fits"][0][0], **run["settings"])
    model.compile(optimizer, brevix.MSELoss())
    brevix.set_seed(run["seed"])
    results = []
    for rate, epochs in run["fits"]:
        optimizer.set_learning_rate(rate)
        model.fit(run["X"], run["y"], epochs=epochs, batch_size=1, tol=-float("inf"), verbose=False)
        results.append((layer.get_weights(), layer.get_bias()))
    sys.stdout.write(pickle.dumps(results).hex())


if __name__ == "__main__":
    main()
