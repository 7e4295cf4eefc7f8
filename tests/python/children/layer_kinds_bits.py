"""For every layer kind of tests/python/layer_kinds.py: trains its network, then predicts
once through the fused products and once through the tape (a leading ReLU, which leaves the
non-negative inputs as they are, makes predict take the tape). Prints, as JSON, each kind's
[whether both predictions have the same bits, a hash of the trained parameters and the
prediction]. The kernel variant comes from the environment set by whoever runs it."""

import hashlib
import json
import sys
from pathlib import Path

import brevix
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from layer_kinds import KINDS, data, network  # noqa: E402


def parameters(layers):
    for layer in layers:
        if isinstance(layer, brevix.Sequential):
            yield from parameters(layer.get_layers())
        else:
            yield from layer.describe()["parameters"].values()


results = {}
for kind in KINDS:
    model = network(kind)
    model.compile(brevix.Adam(0.01), brevix.SoftmaxCrossEntropyLoss())
    X, y = data(kind=kind)
    model.fit(X, y, epochs=3, batch_size=16, verbose=False)
    rows = np.abs(X)
    fused = model.predict(rows)
    through_tape = brevix.Model()
    for layer in [brevix.ReLULayer(), *model.get_layers()]:
        through_tape.add(layer)
    # An ensemble's members combine as the loss says.
    through_tape.compile(brevix.Adam(0.01), brevix.SoftmaxCrossEntropyLoss())
    digest = hashlib.sha256(fused.tobytes())
    for array in parameters(model.get_layers()):
        digest.update(array.tobytes())
    results[kind] = [fused.tobytes() == through_tape.predict(rows).tobytes(), digest.hexdigest()]
print(json.dumps(results))
