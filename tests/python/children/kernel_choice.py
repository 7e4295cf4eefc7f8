"""Trains twice and predicts once with progress lines, so the kernels are used many
times; an error on the way is printed as "Type: message" on standard output."""

import brevix
import numpy as np

brevix.set_seed(3)
model = brevix.Model()
model.add(brevix.DenseLayer(4, 3))
model.compile(brevix.SGD(0.1), brevix.MSELoss())
X = np.ones((8, 4), dtype=np.float32)
try:
    model.fit(X, np.zeros((8, 3), dtype=np.float32), epochs=2, batch_size=4)
    model.fit(X, np.zeros((8, 3), dtype=np.float32), epochs=1, batch_size=4)
    model.predict(X)
except ValueError as error:
    print(f"{type(error).__name__}: {error}")
