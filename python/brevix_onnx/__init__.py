"""brevix models in the ONNX format, for ONNX Runtime and every other runtime that reads it.

`to_onnx` exports a `brevix.Model` or a fitted `brevix_sklearn` `MLPClassifier` or
`MLPRegressor`; `register_converters` lets skl2onnx convert pipelines that hold one; and

    python -m brevix_onnx MODEL_FILE OUT.onnx

converts a file written by `brevix.Model.save`.
"""

# Installed with the module, from the same build: one version for all three.
from brevix import __version__ as __version__

try:
    from brevix_onnx._export import to_onnx
    from brevix_onnx._network import DEFAULT_OPSET
except ImportError as error:
    # onnx is an optional dependency of the brevix distribution: say how to get it.
    if (error.name or "").partition(".")[0] != "onnx":
        raise
    raise ImportError("brevix_onnx needs the onnx package: pip install onnx", name=error.name) from error
from brevix_onnx._skl2onnx import register_converters

__all__ = ["DEFAULT_OPSET", "register_converters", "to_onnx"]
