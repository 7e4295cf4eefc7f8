"""Writes data/realmlp_preprocessing.npz: a small mixed table and pytabkit's own RealMLP-TD
preprocessing of it (one-hot or codes for the categories, median centring, robust scaling and
smooth clipping fitted on the training rows), the expected values of test_tabular_data.py.

Run in an environment with pytabkit 1.8 (bench/tabular.sh makes one):
    .venv-tabular/bin/python tests/python/make_realmlp_reference.py
"""

from importlib.metadata import version
from pathlib import Path

import numpy as np
import pandas as pd
import torch
from pytabkit.models.data.conversion import ToDictDatasetConverter
from pytabkit.models.data.data import DictDataset, TensorInfo
from pytabkit.models.nn_models.base import SequentialFactory
from pytabkit.models.nn_models.categorical import EncodingFactory, SingleOneHotFactory
from pytabkit.models.nn_models.models import PreprocessingFactory
from pytabkit.models.sklearn.default_params import DefaultParams

OUTPUT = Path(__file__).parent / "data" / "realmlp_preprocessing.npz"


def make_table(rng, n, unseen=False):
    cities = [f"city{i:02d}" for i in range(14)] + (["elsewhere"] if unseen else [])
    colors = ["red", "green", "blue"] + (["purple"] if unseen else [])

    def with_missing(values, rate):
        values = values.astype(object)
        values[rng.random(n) < rate] = None
        return values

    return pd.DataFrame(
        {
            "skewed": rng.lognormal(0.0, 1.5, n),
            "ties": rng.integers(0, 4, n).astype(float),
            "constant": np.full(n, 5.0),
            "rare": (rng.random(n) < 0.1).astype(float),
            "color": with_missing(rng.choice(colors, n), 0.1),
            "flag": with_missing(rng.choice(["yes", "no"], n), 0.05),
            "city": with_missing(rng.choice(cities, n), 0.1),
        }
    )


def with_labels(x_ds):
    # The encoders look at the task's labels; these play no part in the preprocessing.
    y = torch.zeros(x_ds.n_samples, 1, dtype=torch.long)
    return DictDataset.join(x_ds, DictDataset({"y": y}, {"y": TensorInfo(cat_sizes=[2])}))


def main():
    rng = np.random.default_rng(20240534)
    train, test = make_table(rng, 200), make_table(rng, 60, unseen=True)
    config = DefaultParams.RealMLP_TD_CLASS
    converter = ToDictDatasetConverter()
    train_ds = with_labels(converter.fit_transform(train))
    test_ds = with_labels(converter.transform(test))
    # As RealMLP-TD's network factory orders them: the one-hot columns first, into their own
    # tensor, then the numerical and one-hot columns scaled and clipped, wide categories left as codes.
    tfms = [t for t in config["tfms"] if t != "embedding"]
    factory = SequentialFactory(
        [
            EncodingFactory(SingleOneHotFactory(**config), enc_output_name="x_one_hot"),
            PreprocessingFactory(**{**config, "tfms": tfms}),
        ]
    )
    fitter = factory.create(train_ds.tensor_infos)
    layer, train_out = fitter.fit_transform(train_ds)
    test_out = layer.forward_ds(test_ds)
    arrays = {"pytabkit_version": np.array(version("pytabkit"))}
    for part, frame, out in [("train", train, train_out), ("test", test, test_out)]:
        for column in frame.columns:
            arrays[f"{part}/{column}"] = frame[column].to_numpy()
        arrays[f"{part}/x_cont"] = out.tensors["x_cont"].numpy()
        arrays[f"{part}/x_cat"] = out.tensors["x_cat"].numpy()
    arrays["cat_sizes"] = out.tensor_infos["x_cat"].get_cat_sizes().numpy()
    np.savez(OUTPUT, **arrays, allow_pickle=True)
    print(f"wrote {OUTPUT.name}: x_cont {train_out.tensors['x_cont'].shape}, x_cat {arrays['cat_sizes']}")


if __name__ == "__main__":
    main()
