"""The module object itself and set_seed's documentation; what set_seed takes is in
test_properties.py with the other arguments."""

import brevix
from kinds import KINDS

# The bases, Model, and every kind of the table of kinds.
CLASSES = {"Layer", "Loss", "Regularizer", "Optimizer", "Schedule", "Model", *KINDS}


def test_docstring():
    assert brevix.__doc__ == "C++ Core Engine for Brevane"


def test_public_names():
    names = {name for name in vars(brevix) if not (name.startswith("__") and name.endswith("__"))}
    # The last two for brevix_onnx alone.
    functions = {"set_seed", "get_num_threads", "set_num_threads"}
    assert names == CLASSES | functions | {"_replace_file", "_max_layer_applications"}
    assert all(isinstance(getattr(brevix, name), type) for name in CLASSES)


def test_set_seed_documented():
    assert "Seed Brevane's shared random number generator." in brevix.set_seed.__doc__
