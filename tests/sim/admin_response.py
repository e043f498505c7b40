#!/usr/bin/env python3
"""Prints the administrator's response to a token's challenge, for the simulated tokens.

    python3 tests/sim/admin_response.py "0A 1B 2C 3D 4E 5F 60 71"

The response is the first 8 bytes of HMAC-SHA1(key, challenge); the key is the simulated tokens'
administrator key (--key HEX or TARVIK_SIM_ADMIN_KEY to use another). The output is what goes into the
"Отклик" field, followed by the check numbers of challenge and response.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tokens  # noqa: E402


def parse_hex(text, what, n=None):
    digits = re.sub(r"[\s:-]", "", text)
    if not re.fullmatch(r"(?:[0-9A-Fa-f]{2})+", digits) or (n is not None and len(digits) != 2 * n):
        raise ValueError(f"{what}: expected {n or 'some'} bytes as hexadecimal pairs")
    return bytes.fromhex(digits)


def main(argv=None):
    p = argparse.ArgumentParser(description="administrator response for a simulated token's challenge")
    p.add_argument("challenge", help='8 bytes in hex, e.g. "0A 1B 2C 3D 4E 5F 60 71"')
    p.add_argument("--key", default=os.environ.get("TARVIK_SIM_ADMIN_KEY", tokens.DEMO_ADMIN_KEY.hex()),
                   help="administrator key in hex (default: the simulated tokens' key)")
    p.add_argument("--bare", action="store_true", help="print only the response")
    a = p.parse_args(argv)
    try:
        challenge = parse_hex(a.challenge, "challenge", 8)
        key = parse_hex(a.key, "key")
    except ValueError as e:
        p.error(str(e))
    resp = tokens.admin_response(challenge, key)
    text = resp.hex(" ").upper()
    if a.bare:
        print(text)
    else:
        print(f"Отклик: {text}")
        print(f"Контрольные числа: вызов {tokens.check_number(challenge)}, отклик {tokens.check_number(resp)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
