"""Writes tests/cpp/activation_table.inc: inputs and the correctly rounded single-precision values
of GELU, SiLU, SELU and Mish and of their derivatives, computed with mpmath at 80 digits and
rounded to float32 exactly (through fractions), independently of any C library or of the engine.
An input whose exact value lies within 2^-45 of a midpoint between two floats is left out, as in
exp_log_table.py: there the engine, exact to about 2^-50, need not round as the exact value does.

GELU is x * Phi(x) with Phi the standard normal distribution; SiLU x * sigma(x); SELU, with
lambda = 1.0507009873554805 and alpha = 1.6732632423543772 exactly as written, lambda * x for
x > 0 and lambda * alpha * (e^x - 1) otherwise; Mish x * tanh(log(1 + e^x)).

Run from the repository's root: python3 tests/cpp/activation_table.py > tests/cpp/activation_table.inc
"""

import random
import sys
from fractions import Fraction
from pathlib import Path

import mpmath as mp

sys.path.insert(0, str(Path(__file__).resolve().parent))
from exp_log_table import as_float32, clear_of_midpoints, float32, literal, round_to_float32  # noqa: E402

mp.mp.dps = 80

LAMBDA = mp.mpf("1.0507009873554805")
ALPHA = mp.mpf("1.6732632423543772")
LARGEST = float32(0x7F7FFFFF)


def logistic(x):
    return 1 / (1 + mp.exp(-x))


def softplus(x):
    return mp.log1p(mp.exp(x))


def gelu(x):
    return x * mp.ncdf(x)


def gelu_derivative(x):
    return mp.ncdf(x) + x * mp.npdf(x)


def silu(x):
    return x * logistic(x)


def silu_derivative(x):
    s = logistic(x)
    return s * (1 + x * (1 - s))


def selu(x):
    return LAMBDA * x if x > 0 else LAMBDA * ALPHA * mp.expm1(x)


def selu_derivative(x):
    return LAMBDA if x > 0 else LAMBDA * ALPHA * mp.exp(x)


def mish(x):
    return x * mp.tanh(softplus(x))


def mish_derivative(x):
    t = mp.tanh(softplus(x))
    return t + x * (1 - t * t) * logistic(x)


def tiny_inputs(rng: random.Random) -> list[float]:
    """Magnitudes from the subnormals to 1, both signs."""
    return [rng.choice((-1, 1)) * 2.0 ** rng.uniform(-149.0, 0.0) for _ in range(100)]


def any_floats(rng: random.Random) -> list[float]:
    """Bit patterns drawn over every finite float."""
    return [float32(rng.randrange(0, 0x7F800000) | rng.choice((0, 0x80000000))) for _ in range(100)]


def edges() -> list[float]:
    return [
        2**-149,
        -(2**-149),
        float32(0x007FFFFF),
        -float32(0x007FFFFF),
        2**-126,
        2**-100,
        -(2**-100),
        2**-60,
        1e-30,
        -1e-30,
        2**-24,
        -(2**-24),
        0.5,
        -0.5,
        1.0,
        -1.0,
        2.0,
        -2.0,
        LARGEST,
        -LARGEST,
    ]


def gelu_inputs(rng: random.Random) -> list[float]:
    special = [
        -0.7518,  # the derivative's zero
        -0.75179,
        -3.0,
        -5.0,
        -10.0,
        -13.0,
        -14.0,
        -14.3,  # the result becomes subnormal, then -0 from about -14.4
        -14.4,
        -14.5,
        -15.0,
        -16.0,
        -100.0,
        5.0,
        5.3,  # from about 5.3 on the result is x
        5.5,
        6.0,
        10.0,
        15.0,
        16.0,
        100.0,
    ]
    randoms = [rng.uniform(-15.0, 6.0) for _ in range(300)] + [rng.uniform(-1.0, 1.0) for _ in range(100)]
    return special + randoms


def silu_inputs(rng: random.Random) -> list[float]:
    special = [
        -1.2785,  # the derivative's zero
        -1.27846,
        -5.0,
        -20.0,
        -50.0,
        -87.0,
        -100.0,
        -103.0,
        -108.0,  # x e^x becomes subnormal, then -0 below about -109
        -109.0,
        -110.0,
        -150.0,
        -151.0,
        -1000.0,
        10.0,
        17.0,
        18.0,  # from about 17.4 on the result is x
        20.0,
        30.0,
        31.0,
        100.0,
    ]
    randoms = [rng.uniform(-110.0, 20.0) for _ in range(300)] + [rng.uniform(-5.0, 5.0) for _ in range(100)]
    return special + randoms


def selu_inputs(rng: random.Random) -> list[float]:
    special = [
        -5.0,
        -10.0,
        -16.0,
        -17.0,  # from about -17.3 on the result is -lambda alpha
        -18.0,
        -100.0,
        -103.0,
        -104.0,  # the derivative underflows to 0 from about -104
        -120.0,
        -121.0,
        -1000.0,
        3.0,
        100.0,
        3.2385e38,  # lambda x overflows from about 3.2386e38 on
        3.2386e38,
        3.239e38,
    ]
    randoms = [rng.uniform(-20.0, 5.0) for _ in range(300)] + [rng.uniform(-1.0, 1.0) for _ in range(100)]
    return special + randoms


def mish_inputs(rng: random.Random) -> list[float]:
    special = [
        -1.1920,  # the derivative's zero
        -1.19201,
        -5.0,
        -20.0,
        -50.0,
        -100.0,
        -103.0,
        -108.0,  # x e^x becomes subnormal, then -0 below about -109
        -109.0,
        -110.0,
        -150.0,
        -151.0,
        -1000.0,
        5.0,
        8.0,
        9.0,  # from about 9 on the result is x
        10.0,
        20.0,
        21.0,
        100.0,
    ]
    randoms = [rng.uniform(-110.0, 12.0) for _ in range(300)] + [rng.uniform(-5.0, 5.0) for _ in range(100)]
    return special + randoms


def exactly(value: mp.mpf) -> Fraction:
    """value, a binary floating-point number, as the fraction it is; one far beyond float32's
    range (which rounds to 0 or infinity, clear of any midpoint) as 2^-200 or 2^200."""
    sign, mantissa, exponent, bits = value._mpf_
    if mantissa == 0:
        return Fraction(0)
    magnitude = Fraction(2) ** max(-200, min(200, int(exponent)))
    if -200 < exponent + bits and exponent < 200:
        magnitude = Fraction(int(mantissa)) * Fraction(2) ** int(exponent)
    return -magnitude if sign else magnitude


def table(name: str, inputs: list[float], exact) -> None:
    print(f"constexpr ExpectedValue {name}[] = {{")
    for x in inputs:
        value = exactly(exact(mp.mpf(x)))
        if clear_of_midpoints(value):
            print(f"    {{{literal(x)}, {literal(round_to_float32(value))}}},")
    print("};")


def main() -> None:
    rng = random.Random(20270214)
    print("// Written by tests/cpp/activation_table.py: {input, correctly rounded result}.")
    functions = [
        ("gelu", gelu_inputs, gelu, gelu_derivative),
        ("silu", silu_inputs, silu, silu_derivative),
        ("selu", selu_inputs, selu, selu_derivative),
        ("mish", mish_inputs, mish, mish_derivative),
    ]
    for name, inputs, function, derivative in functions:
        chosen = [as_float32(x) for x in edges() + inputs(rng) + tiny_inputs(rng) + any_floats(rng)]
        table(f"expected_{name}", chosen, function)
        table(f"expected_{name}_derivative", chosen, derivative)


if __name__ == "__main__":
    main()
