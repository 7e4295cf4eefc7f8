"""scikit-learn estimators that build and train a brevix network.

`MLPClassifier` and `MLPRegressor` follow scikit-learn's estimator rules, so they work in
a `Pipeline`, a `GridSearchCV` or `cross_val_score`; the trained network is `model_`, a
`brevix.Model`.
"""

from brevix_sklearn._mlp import MLPClassifier, MLPRegressor

__all__ = ["MLPClassifier", "MLPRegressor"]
