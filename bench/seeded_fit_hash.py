"""Prints the weight hash of a seeded brevix fit of the W2 network on `samples` rows for
`epochs` passes (the two arguments), run at the thread count of this process's environment."""

import sys
from dataclasses import replace

from peers import W2, BrevixTrainer, weights_hash

w = replace(W2, samples=int(sys.argv[1]), epochs=int(sys.argv[2]))
trainer = BrevixTrainer(w, *w.data())
trainer.train(w.epochs)
print(weights_hash(trainer.dense))
