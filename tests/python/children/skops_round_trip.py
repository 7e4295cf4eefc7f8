"""Saves each fitted estimator of a pickled list [(case, estimator, X, y), ...] with
skops.io.dumps and loads it back trusting exactly the type names of a JSON list; prints
one JSON line per case: the types skops reports as untrusted, and "same" when the loaded
estimator predicts the same bits and, where it has partial_fit, goes on training to the
same bits, "different" when not, or the exception's type and message. skops.io.dumps
ends the interpreter where brevix's objects cannot give skops their __reduce__().

    python skops_round_trip.py ESTIMATORS_FILE TRUSTED_JSON
"""

import json
import pickle
import sys
import warnings

import numpy as np
import skops.io


def outputs(estimator, X):
    predictions = [estimator.predict(X)]
    if hasattr(estimator, "predict_proba"):
        predictions.append(estimator.predict_proba(X))
    return predictions


def round_trip(estimator, X, y, trusted):
    loaded = skops.io.loads(skops.io.dumps(estimator), trusted=trusted)
    runs = [(outputs(estimator, X), outputs(loaded, X))]
    # partial_fit takes neither lbfgs nor early stopping, in scikit-learn as here.
    if hasattr(estimator, "partial_fit") and not estimator.get_params()["early_stopping"]:
        # Training goes on from the optimizer's state, and the network's layers are still
        # the ones the estimator's other attributes refer to.
        for copy in (estimator, loaded):
            copy.partial_fit(X, y)
        runs.append((outputs(estimator, X), outputs(loaded, X)))
    same = all(
        np.array_equal(a, b) and a.dtype == b.dtype for first, second in runs for a, b in zip(first, second)
    )
    return "same" if same else "different"


def main():
    warnings.simplefilter("ignore")  # too few passes to converge, on purpose
    with open(sys.argv[1], "rb") as file:
        cases = pickle.load(file)
    trusted = json.loads(sys.argv[2])
    for case, estimator, X, y in cases:
        untrusted = skops.io.get_untrusted_types(data=skops.io.dumps(estimator))
        try:
            outcome = round_trip(estimator, X, y, trusted)
        except Exception as error:  # every outcome is reported; the test judges it
            outcome = [type(error).__name__, str(error)]
        print(json.dumps([case, untrusted, outcome]), flush=True)


if __name__ == "__main__":
    main()
