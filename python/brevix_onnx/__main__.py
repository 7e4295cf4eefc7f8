"""python -m brevix_onnx MODEL_FILE OUT.onnx: a file of brevix.Model.save as an ONNX model."""

from __future__ import annotations

import argparse
import sys

import brevix

from brevix_onnx._export import to_onnx
from brevix_onnx._network import DEFAULT_OPSET


def _one_line(error: Exception) -> str:
    return " ".join(str(error).split())


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m brevix_onnx",
        description="Converts a model file written by brevix.Model.save to ONNX.",
    )
    parser.add_argument("model_file", metavar="MODEL_FILE", help="a file written by brevix.Model.save")
    parser.add_argument("out", metavar="OUT.onnx", help="where to write the ONNX model")
    parser.add_argument(
        "--opset", type=int, default=None, help=f"ONNX operator set (default {DEFAULT_OPSET})"
    )
    args = parser.parse_args(argv)
    try:
        model = brevix.Model.load(args.model_file)
    except (OSError, ValueError) as error:
        print(f"brevix_onnx: cannot read {args.model_file}: {_one_line(error)}", file=sys.stderr)
        return 1
    try:
        to_onnx(model, args.out, opset=args.opset)
    except (OSError, ValueError) as error:
        print(
            f"brevix_onnx: cannot convert {args.model_file} to {args.out}: {_one_line(error)}",
            file=sys.stderr,
        )
        return 1
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
