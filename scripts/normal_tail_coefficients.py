"""Prints the coefficients of src/core/activation_functions.hpp's normal_tail_scaled: the
polynomial p of degree 20 in t = (a - 4) / (a + 4) with p(t) / (a + 4) = e^(a^2 / 2) * Phi(-a),
Phi the standard normal distribution, for 0 <= a <= 15. p is the Chebyshev interpolant at 64
nodes (mpmath, 60 digits) of (a + 4) * e^(a^2 / 2) * Phi(-a), over the t that a in [0, 15] gives,
truncated after degree 20 (the rest is below 1e-19 of it) and rewritten in powers of t. The
map to t takes the function's slow decay (like 1 / (a sqrt(2 pi))) onto a short interval, where
it is nearly flat.

Run from the repository's root: python3 scripts/normal_tail_coefficients.py
"""

import mpmath as mp

mp.mp.dps = 60
CENTRE = mp.mpf(4)
LARGEST = mp.mpf(15)
DEGREE = 20
NODES = 64


def scaled_tail(a: mp.mpf) -> mp.mpf:
    return (a + CENTRE) * mp.exp(a * a / 2) * mp.ncdf(-a)


def chebyshev(f, n: int) -> list:
    """Coefficients of the interpolant of f at n Chebyshev nodes of [-1, 1]."""
    nodes = [mp.cos(mp.pi * (k + mp.mpf(1) / 2) / n) for k in range(n)]
    values = [f(u) for u in nodes]
    coefficients = [
        2 * mp.fsum(values[k] * mp.cos(mp.pi * j * (k + mp.mpf(1) / 2) / n) for k in range(n)) / n
        for j in range(n)
    ]
    coefficients[0] /= 2
    return coefficients


def powers(chebyshev_coefficients: list) -> list:
    """The same polynomial in powers of its variable."""
    n = len(chebyshev_coefficients)
    terms = [[mp.mpf(1)], [mp.mpf(0), mp.mpf(1)]]
    while len(terms) < n:
        shifted = [mp.mpf(0)] + [2 * x for x in terms[-1]]
        for i, x in enumerate(terms[-2]):
            shifted[i] -= x
        terms.append(shifted)
    result = [mp.mpf(0)] * n
    for c, term in zip(chebyshev_coefficients, terms):
        for i, x in enumerate(term):
            result[i] += c * x
    return result


def substituted(coefficients: list, scale: mp.mpf, offset: mp.mpf) -> list:
    """p(scale * t + offset) in powers of t."""
    result = [mp.mpf(0)]
    for c in reversed(coefficients):
        product = [mp.mpf(0)] * (len(result) + 1)
        for i, x in enumerate(result):
            product[i] += x * offset
            product[i + 1] += x * scale
        product[0] += c
        result = product
    return result[: len(coefficients)]


def main() -> None:
    highest_t = (LARGEST - CENTRE) / (LARGEST + CENTRE)
    # u in [-1, 1] covers t in [-1, highest_t]: t = -1 + (u + 1) (highest_t + 1) / 2.
    scale = 2 / (highest_t + 1)

    def in_u(u):
        t = -1 + (u + 1) * (highest_t + 1) / 2
        return scaled_tail(CENTRE * (1 + t) / (1 - t))

    in_powers_of_u = powers(chebyshev(in_u, NODES)[: DEGREE + 1])
    in_powers_of_t = substituted(in_powers_of_u, scale, scale - 1)
    print(f"double p = {float(in_powers_of_t[DEGREE]).hex()};")
    for power in reversed(range(DEGREE)):
        value = float(in_powers_of_t[power])
        print(f"p = p * t {'-' if value < 0 else '+'} {abs(value).hex()};")


if __name__ == "__main__":
    main()
