#!/usr/bin/python3
"""Prints, for each JSON file named on standard input (one path per line), whether Python's json module accepts it.

Output: one line per file, "VALID", "INVALID" or "EXCLUDED <reason>". Python is stricter or looser
than the agent's reader in three documented ways, and those documents are excluded rather than
compared: lone surrogate escapes and numbers at or beyond the top of the float range (Python accepts both), and
nesting beyond the reader's budget of 127 levels.
"""
import json
import sys


def reject_constant(name):
    raise ValueError("non-standard constant " + name)


def depth_and_flags(value):
    # Iterative walk: returns (max depth, has lone surrogate, has infinite float).
    max_depth, surrogate, infinite = 0, False, False
    stack = [(value, 1)]
    while stack:
        v, d = stack.pop()
        if isinstance(v, (list, dict)):
            max_depth = max(max_depth, d)
            items = v.items() if isinstance(v, dict) else enumerate(v)
            for k, item in items:
                if isinstance(k, str) and any(0xD800 <= ord(c) <= 0xDFFF for c in k):
                    surrogate = True
                stack.append((item, d + 1))
        elif isinstance(v, str):
            if any(0xD800 <= ord(c) <= 0xDFFF for c in v):
                surrogate = True
        elif isinstance(v, float) and abs(v) >= 1.797693134862315e308:
            # Python rounds correctly at the top of the range; the reader assembles floats from
            # powers of ten as the backend's reader does, and can overflow there instead.
            infinite = True
        elif isinstance(v, int) and not isinstance(v, bool) and abs(v) > 1.7976931348623157e308:
            infinite = True  # Python keeps huge integers exactly; the reader reads them as floats
    return max_depth, surrogate, infinite


for path in sys.stdin.read().splitlines():
    data = open(path, "rb").read()
    try:
        value = json.loads(data.decode("utf-8"), parse_constant=reject_constant)
    except RecursionError:
        print("EXCLUDED nesting")
        continue
    except (ValueError, UnicodeDecodeError):
        print("INVALID")
        continue
    depth, surrogate, infinite = depth_and_flags(value)
    if depth > 127:
        print("EXCLUDED nesting")
    elif surrogate:
        print("EXCLUDED surrogate")
    elif infinite:
        print("EXCLUDED float range")
    else:
        print("VALID")
