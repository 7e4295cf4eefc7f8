"""Writes tests/cpp/exp_log_table.inc: inputs and the correctly rounded single-precision
values of e^x and ln x, computed with Python's decimal module at 60 digits and rounded to
float32 exactly (through fractions), independently of any C library or of the engine.

Run from the repository's root: python3 tests/cpp/exp_log_table.py > tests/cpp/exp_log_table.inc
"""

import math
import random
import struct
from decimal import Decimal, getcontext
from fractions import Fraction

getcontext().prec = 60

OVERFLOW = Fraction(2**128) - Fraction(2**103)  # from here on, round to nearest gives infinity


def float32(bits: int) -> float:
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def as_float32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


def round_to_float32(value: Fraction) -> float:
    """The float32 nearest to value, ties to even."""
    if value == 0:
        return 0.0
    sign, magnitude = (-1, -value) if value < 0 else (1, value)
    if magnitude >= OVERFLOW:
        return sign * math.inf
    exponent = max(math.floor(math.log2(magnitude)), -126)
    # log2 of a Fraction goes through floating point: correct an estimate that is one off.
    while Fraction(2) ** exponent > magnitude and exponent > -126:
        exponent -= 1
    while Fraction(2) ** (exponent + 1) <= magnitude:
        exponent += 1
    quantum = Fraction(2) ** (exponent - 23)
    return sign * float(round(magnitude / quantum) * quantum)  # round() of a Fraction ties to even


def literal(x: float) -> str:
    if math.isinf(x):
        return "-inf" if x < 0 else "inf"
    return x.hex() + "f"


def exp_inputs(rng: random.Random) -> list[float]:
    special = [
        0.0,
        -0.0,
        1e-30,
        -1e-30,
        2**-149,
        -(2**-24),
        -0.5,
        -1.0,
        -2.5,
        -10.0,
        -20.0,
        -50.0,
        -87.0,
        -87.33,
        -87.34,
        -88.0,
        -100.0,
        -103.0,
        -103.97,
        -104.0,
        -150.0,
        1.0,
        10.0,
        50.0,
        88.0,
        88.72,
        88.73,
        100.0,
    ]
    randoms = [rng.uniform(-104.0, 89.0) for _ in range(200)] + [rng.uniform(-1.0, 1.0) for _ in range(100)]
    return [as_float32(x) for x in special + randoms]


def log_inputs(rng: random.Random) -> list[float]:
    special = [
        float32(0x00000001),
        float32(0x007FFFFF),
        float32(0x00800000),
        float32(0x7F7FFFFF),
        1.0,
        float32(0x3F800001),
        float32(0x3F7FFFFF),
        2.0,
        0.5,
        0.7071,
        1.4142,
        1.4143,
        10.0,
        1e-10,
        1e30,
    ]
    randoms = [float32(rng.randrange(0x00000001, 0x7F800000)) for _ in range(200)]
    randoms += [
        float32(rng.randrange(0x3F800000, 0x41A00000)) for _ in range(100)
    ]  # 1 … 20, softmax row sums
    return [as_float32(x) for x in special + randoms]


def main() -> None:
    rng = random.Random(20261216)
    print("// Written by tests/cpp/exp_log_table.py: {input, correctly rounded result}.")
    print("constexpr float inf = std::numeric_limits<float>::infinity();")
    print("constexpr ExpectedValue expected_exponentials[] = {")
    for x in exp_inputs(rng):
        print(f"    {{{literal(x)}, {literal(round_to_float32(Fraction(Decimal(x).exp())))}}},")
    print("};")
    print("constexpr ExpectedValue expected_logarithms[] = {")
    for x in log_inputs(rng):
        print(f"    {{{literal(x)}, {literal(round_to_float32(Fraction(Decimal(x).ln())))}}},")
    print("};")


if __name__ == "__main__":
    main()
