"""Reference float texts for the float-form tests, computed with exact rational arithmetic.

Reads lines "d <16 hex digits>" (f64 bits) or "f <8 hex digits>" (f32 bits) and writes, per line,
the debug form, the display form and the JSON form, separated by tabs. Shortest digits are found
from the value's rounding interval, so nothing here depends on a C library's float printing.

Usage: float_reference.py INPUT OUTPUT
"""

import math
import struct
import sys
from fractions import Fraction


def decode(kind, bits):
    if kind == "d":
        value = struct.unpack("<d", struct.pack("<Q", bits))[0]
        return value, bits >> 63, bits & ((1 << 63) - 1), 64
    value = struct.unpack("<f", struct.pack("<I", bits))[0]
    return value, bits >> 31, bits & ((1 << 31) - 1), 32


def from_magnitude(kind, mag):
    if kind == "d":
        return Fraction(struct.unpack("<d", struct.pack("<Q", mag))[0])
    return Fraction(struct.unpack("<f", struct.pack("<I", mag))[0])


POW10 = {}


def pow10(k):
    if k not in POW10:
        POW10[k] = Fraction(10) ** k
    return POW10[k]


def shortest(kind, mag):
    """(digits, point) pairs with |v| = 0.digits * 10**point, the fewest digits inside the rounding
    interval, the closest of those; on an exact tie the upper one first, then the even one."""
    x = from_magnitude(kind, mag)
    if x == 0:
        return ("0", 1), ("0", 1)
    below = from_magnitude(kind, mag - 1)
    max_mag = 0x7FEFFFFFFFFFFFFF if kind == "d" else 0x7F7FFFFF
    above = from_magnitude(kind, mag + 1) if mag < max_mag else x + (x - below)
    lo, hi = (below + x) / 2, (x + above) / 2
    inclusive = mag % 2 == 0  # round-half-even parsing keeps the boundary for an even mantissa

    def inside(c):
        return (lo <= c <= hi) if inclusive else (lo < c < hi)

    e = math.floor(math.log10(float(x))) + 1 if float(x) > 0 else -323
    while pow10(e) <= x:  # settle 10**(e-1) <= x < 10**e
        e += 1
    while pow10(e - 1) > x:
        e -= 1

    def as_digits(m, n):
        digits = str(m)
        return digits.rstrip("0") or "0", e - n + len(digits)

    for n in range(1, 40):
        scale = pow10(e - n)
        down = math.floor(x / scale)
        ok = [m for m in (down, down + 1) if m > 0 and inside(m * scale)]
        if not ok:
            continue
        if len(ok) == 1:
            return as_digits(ok[0], n), as_digits(ok[0], n)
        dd, du = x - down * scale, (down + 1) * scale - x
        if dd != du:
            m = down if dd < du else down + 1
            return as_digits(m, n), as_digits(m, n)
        even = down if down % 2 == 0 else down + 1
        return as_digits(down + 1, n), as_digits(even, n)
    raise AssertionError("no shortest form")


def positional(digits, point, fraction):
    n = len(digits)
    if point <= 0:
        return "0." + "0" * (-point) + digits
    if point >= n:
        return digits + "0" * (point - n) + (".0" if fraction else "")
    return digits[:point] + "." + digits[point:]


def exponential(digits, point):
    head = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return head + "e" + str(point - 1)


def forms(kind, bits):
    value, negative, mag, _ = decode(kind, bits)
    if value != value:
        return "NaN", "NaN", "null"
    if value in (float("inf"), float("-inf")):
        text = "-inf" if value < 0 else "inf"
        return text, text, "null"
    sign = "-" if negative else ""
    (digits, point), (jdigits, jpoint) = shortest(kind, mag)
    a = abs(value)
    # The limits are literals of the value's own type, as the formatter compares them.
    if kind == "d":
        small, big = Fraction(1e-4), Fraction(1e16)
    else:
        small = Fraction(struct.unpack("<f", struct.pack("<f", 1e-4))[0])
        big = Fraction(struct.unpack("<f", struct.pack("<f", 1e16))[0])
    if a != 0 and (Fraction(a) < small or Fraction(a) >= big):
        debug = sign + exponential(digits, point)
    else:
        debug = sign + positional(digits, point, True)
    display = sign + positional(digits, point, False)

    left, right = (16, -5) if kind == "d" else (13, -6)
    if jdigits == "0":
        js = sign + "0.0"
    elif right < jpoint <= left:
        js = sign + positional(jdigits, jpoint, True)
    else:
        js = sign + exponential(jdigits, jpoint)
    return debug, display, js


def main():
    with open(sys.argv[1]) as src, open(sys.argv[2], "w") as dst:
        for line in src:
            kind, hexbits = line.split()
            dst.write("\t".join(forms(kind, int(hexbits, 16))) + "\n")


if __name__ == "__main__":
    main()
