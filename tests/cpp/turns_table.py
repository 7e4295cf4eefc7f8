"""Writes tests/cpp/turns_table.inc: inputs t and b (float32) and the correctly rounded float32
values of cos(2 pi t + b) and sin(2 pi t + b), computed with mpmath at 400 bits and rounded to
float32 exactly (through fractions), independently of any C library or of the engine. A pair
whose exact value lies within 2^-45 of a midpoint between two floats is left out, as in
exp_log_table.py.

Run from the repository's root, with mpmath installed:
    python3 tests/cpp/turns_table.py > tests/cpp/turns_table.inc
"""

import random
import struct
from fractions import Fraction

import mpmath
from exp_log_table import clear_of_midpoints, literal, round_to_float32

mpmath.mp.prec = 400


def as_float32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


def pairs(rng: random.Random) -> list[tuple[float, float]]:
    turns = [0.0, 0.25, 0.5, 0.75, 1.0, -0.25, 0.125, 2**-30, -(2**-20), 0.1, 1.0 / 3, 1e7, 2**23 + 0.5, 3e9]
    turns += [rng.uniform(-4.0, 4.0) for _ in range(150)] + [rng.uniform(-1e5, 1e5) for _ in range(50)]
    angles = [0.0, 1.0, -3.1, 3.14159265, 1e-10, 1e6, 1e30, -3e38]
    angles += [rng.uniform(-3.2, 3.2) for _ in range(60)]
    chosen = [(t, 0.0) for t in turns] + [(rng.choice(turns), b) for b in angles for _ in range(3)]
    return [(as_float32(t), as_float32(b)) for t, b in chosen]


def exact(function, t: float, b: float) -> Fraction:
    """The value to 2^-300; the zeros of whole quarter turns exactly 0, which rounds to +0."""
    value = function(2 * mpmath.pi * mpmath.mpf(t) + mpmath.mpf(b))
    if abs(value) < mpmath.mpf(2) ** -300:
        return Fraction(0)
    return Fraction(int(mpmath.nint(value * mpmath.mpf(2) ** 300)), 2**300)


def main() -> None:
    rng = random.Random(20270104)
    rows = []
    for t, b in pairs(rng):
        cosine, sine = exact(mpmath.cos, t, b), exact(mpmath.sin, t, b)
        if clear_of_midpoints(cosine) and clear_of_midpoints(sine):
            rows.append((t, b, round_to_float32(cosine), round_to_float32(sine)))
    print("// Written by tests/cpp/turns_table.py; do not edit by hand.")
    print("const ExpectedTurn expected_turns[] = {")
    for t, b, cosine, sine in rows:
        print(f"    {{{literal(t)}, {literal(b)}, {literal(cosine)}, {literal(sine)}}},")
    print("};")


if __name__ == "__main__":
    main()
