"""Writes tests/cpp/exp_log_table.inc: inputs and the correctly rounded single-precision
values of e^x, ln x, tanh x and 1 / (1 + e^-x), computed with Python's decimal module (60
digits, 200 where a difference cancels) and rounded to float32 exactly (through fractions),
independently of any C library or of the engine. An input whose exact value lies within
2^-45 of a midpoint between two floats is left out: there the engine, exact to about 2^-50,
need not round as the exact value does.

Run from the repository's root: python3 tests/cpp/exp_log_table.py > tests/cpp/exp_log_table.inc
"""

import math
import random
import struct
from decimal import Decimal, getcontext, localcontext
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


def float32_bits(x: float) -> int:
    return struct.unpack("<I", struct.pack("<f", x))[0]


def clear_of_midpoints(value: Fraction) -> bool:
    """Whether value lies farther than 2^-45 of itself from both midpoints between the float
    nearest to it and that float's neighbours."""
    magnitude = abs(value)
    nearest = abs(round_to_float32(magnitude))
    if math.isinf(nearest) or magnitude == 0:
        return True
    bits = float32_bits(nearest)
    neighbours = [float32(bits + 1)] + ([float32(bits - 1)] if bits > 0 else [])
    midpoints = [(Fraction(nearest) + Fraction(n)) / 2 for n in neighbours if not math.isinf(n)]
    return all(abs(magnitude - m) > magnitude * Fraction(2) ** -45 for m in midpoints)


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


def tanh_inputs(rng: random.Random) -> list[float]:
    special = [
        2**-149,
        -(2**-149),
        1e-30,
        2**-12,
        -(2**-12),
        0.001,
        0.1,
        0.17328,  # 2x crosses ln 2 / 2 here, where e^2x - 1 stops being the series alone
        0.17329,
        -0.17329,
        0.5,
        -0.5,
        1.0,
        2.0,
        -3.0,
        5.0,
        9.0,
        9.01,  # float tanh becomes 1 from about 9.0109 on
        9.011,
        -9.011,
        9.5,
        10.0,
        10.5,
        -10.5,
        20.0,
        100.0,
    ]
    randoms = [rng.uniform(-10.0, 10.0) for _ in range(200)] + [rng.uniform(-1.0, 1.0) for _ in range(100)]
    randoms += [rng.choice((-1, 1)) * 2.0 ** rng.uniform(-40.0, 0.0) for _ in range(100)]
    return [as_float32(x) for x in special + randoms]


def logistic_inputs(rng: random.Random) -> list[float]:
    special = [
        2**-149,
        -(2**-149),
        1e-30,
        -0.5,
        0.5,
        1.0,
        -1.0,
        5.0,
        -5.0,
        15.0,
        16.6,
        17.3,
        17.33,  # float logistic becomes 1 from about 17.33 on
        17.34,
        18.0,
        20.0,
        25.0,
        -20.0,
        -50.0,
        -87.0,
        -88.0,
        -100.0,
        -103.0,
        -103.97,  # and 0 below about -103.97
        -103.98,
        -104.0,
        -105.0,
        -110.0,
        -150.0,
    ]
    randoms = [rng.uniform(-105.0, 20.0) for _ in range(200)] + [rng.uniform(-5.0, 5.0) for _ in range(100)]
    return [as_float32(x) for x in special + randoms]


def tanh(x: float) -> Fraction:
    with localcontext() as context:
        context.prec = 200
        e = Decimal(2 * x).exp()
        return Fraction((e - 1) / (e + 1))


def logistic(x: float) -> Fraction:
    return Fraction(1 / (1 + Decimal(-x).exp()))


def table(name: str, inputs: list[float], exact) -> None:
    print(f"constexpr ExpectedValue {name}[] = {{")
    for x in inputs:
        value = exact(x)
        if clear_of_midpoints(value):
            print(f"    {{{literal(x)}, {literal(round_to_float32(value))}}},")
    print("};")


def main() -> None:
    rng = random.Random(20261216)
    print("// Written by tests/cpp/exp_log_table.py: {input, correctly rounded result}.")
    print("constexpr float inf = std::numeric_limits<float>::infinity();")
    table("expected_exponentials", exp_inputs(rng), lambda x: Fraction(Decimal(x).exp()))
    table("expected_logarithms", log_inputs(rng), lambda x: Fraction(Decimal(x).ln()))
    table("expected_hyperbolic_tangents", tanh_inputs(rng), tanh)
    table("expected_logistics", logistic_inputs(rng), logistic)


if __name__ == "__main__":
    main()
