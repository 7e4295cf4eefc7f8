"""Calls every method and property of every class of the module on an object that
cls.__new__(cls) made and nothing built (a half-made object), then hands half-made
objects as arguments to the methods that take brevix objects. Prints one JSON line per
call: the case and the exception's type and message, or null when the call returned.
Each case is written to stderr before it runs: a call that ends the interpreter ends
this program with its signal, and its case is the last one there.

    python half_made_calls.py
"""

import datetime
import json
import os
import sys
import tempfile

import brevix
import numpy as np

f32 = np.float32
X, Y = np.ones((4, 2), f32), np.ones((4, 2), f32)

# What each method is given, so that the call reaches the method itself rather than the
# refusal of a wrong call; a method not listed is given nothing.
ARGUMENTS = {
    # A capsule, though not the one pybind11 asks for: the call gets past argument conversion.
    "_pybind11_conduit_v1_": (b"", datetime.datetime_CAPI, b"raw_pointer_ephemeral"),
    "__reduce_ex__": (4,),
    "add": (brevix.ReLULayer(),),
    "compile": (brevix.SGD(0.1), brevix.MSELoss()),
    "fit": (X, Y, 1),
    "loss_and_gradients": (X, Y),
    "predict": (X,),
    "set_bias": (np.zeros((1, 2), f32),),
    "set_learning_rate": (0.5,),
    "set_regularizer": (brevix.L2Regularizer(0.1),),
    "set_weights": (np.zeros((2, 2), f32),),
}
# What builds a half-made object takes one.
BUILDERS = {"__init__", "__setstate__"}


def half_made(cls):
    return cls.__new__(cls)


def members(cls):
    """(name, attribute) for each method and property an object of cls has from the
    module's classes, its own or inherited; static methods take no object."""
    for name in sorted(dir(cls)):
        owner = next(base for base in cls.__mro__ if name in vars(base))
        attribute = vars(owner)[name]
        if owner.__module__ != "brevix" or name in BUILDERS or isinstance(attribute, staticmethod):
            continue
        if callable(attribute) or isinstance(attribute, property):
            yield name, attribute


def use(obj, member, attribute):
    value = getattr(obj, member)
    return value if isinstance(attribute, property) else value(*ARGUMENTS.get(member, ()))


def calls_on_half_made_objects(classes):
    for name, cls in classes.items():
        for member, attribute in members(cls):
            yield f"{name}.{member}", lambda cls=cls, m=member, a=attribute: use(half_made(cls), m, a)


def dense_model():
    model = brevix.Model()
    model.add(brevix.DenseLayer(2, 2))
    return model


def compiled_model():
    model = dense_model()
    model.compile(brevix.SGD(0.1), brevix.MSELoss())
    return model


# Each method that takes brevix objects: (case, the class it takes, the call given one).
TAKING = [
    ("Model.add({})", brevix.Layer, lambda obj: brevix.Model().add(obj)),
    ("Sequential.add({})", brevix.Layer, lambda obj: brevix.Sequential().add(obj)),
    ("Model.compile({})", brevix.Optimizer, lambda obj: dense_model().compile(obj, brevix.MSELoss())),
    ("Model.compile(loss_fn={})", brevix.Loss, lambda obj: dense_model().compile(brevix.SGD(0.1), obj)),
    (
        "Model.compile(regularizer={})",
        brevix.Regularizer,
        lambda obj: dense_model().compile(brevix.SGD(0.1), brevix.MSELoss(), regularizer=obj),
    ),
    ("Model.set_regularizer({})", brevix.Regularizer, lambda obj: compiled_model().set_regularizer(obj)),
]


def calls_given_half_made_objects(classes):
    """Each method that takes a brevix object, given a half-made one of every class it takes."""
    for case, taken, call in TAKING:
        for name, cls in classes.items():
            if issubclass(cls, taken):
                yield case.format(name), lambda cls=cls, call=call: call(half_made(cls))


def main():
    classes = {name: cls for name, cls in vars(brevix).items() if isinstance(cls, type)}
    # A class derived in Python: its half-made objects are the module's all the same.
    derived = {"DerivedModel": type("DerivedModel", (brevix.Model,), {})}
    with tempfile.TemporaryDirectory() as folder:
        ARGUMENTS["save"] = (os.path.join(folder, "model.bvx"),)
        cases = [
            *calls_on_half_made_objects(classes),
            *calls_on_half_made_objects(derived),
            *calls_given_half_made_objects(classes),
        ]
        for case, call in cases:
            print(case, file=sys.stderr, flush=True)
            try:
                call()
                outcome = None
            except Exception as error:  # every outcome is reported; the test judges it
                outcome = [type(error).__name__, str(error)]
            print(json.dumps([case, outcome]), flush=True)


if __name__ == "__main__":
    main()
