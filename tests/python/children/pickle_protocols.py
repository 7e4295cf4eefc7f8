"""Copies each object of a pickled list [(case, object), ...] in every way pickle offers:
at every protocol, through __reduce__() called directly (as skops calls it) and by
copy.deepcopy; then tries the same on an object of every class of the module that
is not built (cls.__new__(cls) alone). Prints one JSON line per case: the case and,
for each way, "same" when the copy is of the same class and pickles to the very bytes
of the original (shared objects still shared included), "different" when not, or the
exception's type and message. Last, the protocol 0 pickle of a ReLULayer as text.
A way that ends the interpreter ends this program with its signal.

    python pickle_protocols.py OBJECTS_FILE
"""

import copy
import json
import pickle
import sys

import brevix


def through_reduce(obj):
    function, arguments, state = obj.__reduce__()
    clone = function(*arguments)
    clone.__setstate__(state)
    return clone


WAYS = {
    **{
        f"protocol {p}": (lambda p: lambda obj: pickle.loads(pickle.dumps(obj, protocol=p)))(p)
        for p in range(pickle.HIGHEST_PROTOCOL + 1)
    },
    "__reduce__": through_reduce,
    "deepcopy": copy.deepcopy,
}


def outcome(way, obj):
    try:
        clone = way(obj)
    except Exception as error:  # every outcome is reported; the test judges it
        return [type(error).__name__, str(error)]
    same = type(clone) is type(obj) and pickle.dumps(clone, protocol=5) == pickle.dumps(obj, protocol=5)
    return "same" if same else "different"


def report(case, obj):
    print(json.dumps([case, {name: outcome(way, obj) for name, way in WAYS.items()}]), flush=True)


def main():
    with open(sys.argv[1], "rb") as file:
        cases = pickle.load(file)
    for case, obj in cases:
        report(case, obj)
    for name, cls in vars(brevix).items():
        if isinstance(cls, type):
            report(f"{name} not built", cls.__new__(cls))
    print(
        json.dumps(["ReLULayer at protocol 0", pickle.dumps(brevix.ReLULayer(), protocol=0).decode("ascii")])
    )


if __name__ == "__main__":
    main()
