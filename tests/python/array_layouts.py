"""One table of the ways a test hands the engine a matrix: memory layouts and other
array-likes with the same values, and reshapes that change the number of dimensions."""

import numpy as np


def unaligned(a):
    """a's values one byte off the alignment of its type; arrays of Python objects
    cannot be unaligned and stay as they are."""
    if a.dtype.kind not in "biuf":
        return np.ascontiguousarray(a)
    buffer = np.zeros(a.nbytes + 1, dtype=np.uint8)
    view = np.frombuffer(buffer.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    view[...] = a
    return view


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


# Same shape, same values but for "broadcast", which repeats the first row.
LAYOUTS = {
    "c": np.ascontiguousarray,
    "fortran": np.asfortranarray,
    "reversed": lambda a: np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
    "strided": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "row-strided": lambda a: np.repeat(a, 3, axis=0)[::3],
    "transposed": lambda a: np.ascontiguousarray(a.T).T,
    "broadcast": lambda a: np.broadcast_to(a[:1], a.shape),
    "unaligned": unaligned,
    "readonly": read_only,
    "list": lambda a: a.tolist(),
}

RESHAPES = {
    "1-d": lambda a: a.ravel(),
    "3-d": lambda a: a[None],
    "0-d": lambda a: a.ravel()[:1].reshape(()) if a.size else np.zeros((), dtype=a.dtype),
}
