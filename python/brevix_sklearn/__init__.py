"""scikit-learn estimators that build and train a brevix network.

`MLPClassifier` and `MLPRegressor` take scikit-learn's own constructor arguments, methods
and fitted attributes, and honour every one of them as scikit-learn 1.9 does, so code written
for scikit-learn's estimators of those names runs on them, in a `Pipeline`, a `GridSearchCV`
or `cross_val_score` too. The trained network is `model_`, a `brevix.Model`.

`TabularClassifier` and `TabularRegressor` train the published recipes for tables (RealMLP-TD,
the MLP and ResNet of "Revisiting Deep Learning Models for Tabular Data", TabM-mini) on tables as
people have them: numbers, categories and missing values, preprocessing inside.
"""

# Installed with the module, from the same build: one version for all three.
from brevix import __version__ as __version__

try:
    from brevix_sklearn._mlp import MLPClassifier, MLPRegressor
    from brevix_sklearn._tabular import TabularClassifier, TabularRegressor
except ImportError as error:
    # scikit-learn is an optional dependency of the brevix distribution: say how to get it.
    if (error.name or "").partition(".")[0] != "sklearn":
        raise
    raise ImportError(
        'brevix_sklearn needs scikit-learn 1.6 or later: pip install "scikit-learn>=1.6"', name=error.name
    ) from error

__all__ = ["MLPClassifier", "MLPRegressor", "TabularClassifier", "TabularRegressor"]
