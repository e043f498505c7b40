#!/usr/bin/env python3
"""Pictures of the main window with the virtual readers, for the documentation:

    xvfb-run -a -s '-screen 0 1280x1024x24' python3 tests/integration/mainwin_screenshots.py docs/screenshots

(with TARVIK_BUILD_DIR pointing at a build that has the integ_mainwin driver). Writes main-none.png,
main-unknown.png, main-token.png, main@2x.png (the token at scale factor 2) and main-service.png (the
rig's pcscd stopped).
"""
import os
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path[:0] = [str(here), str(here.parent / "sim")]

import tokens  # noqa: E402
from rig import READERS, Rig  # noqa: E402
from test_mainwin import NO_CARD, Window  # noqa: E402


def main(out):
    out = Path(out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    os.environ["QT_QPA_PLATFORM"] = "xcb"
    with Rig("main window screenshots") as rig:
        cases = (
            ("main-none.png", None, {}, lambda r, t, p, k: t == NO_CARD),
            ("main-unknown.png", tokens.Unrecognised(), {}, lambda r, t, p, k: t == "<носитель не опознан>"),
            ("main-token.png", tokens.Tx742(pin_tries=2, cr_max=0), {},
             lambda r, t, p, k: t == "TX-742" and p.startswith("2 ")),
            ("main@2x.png", tokens.Tx742(pin_tries=2, cr_max=0), {"QT_SCALE_FACTOR": "2"},
             lambda r, t, p, k: t == "TX-742" and p.startswith("2 ")),
        )
        for name, card, env, shown in cases:
            if card is not None:
                rig.insert(card, reader=0)
            old = {k: os.environ.get(k) for k in env}
            os.environ.update(env)
            w = Window(rig)
            try:
                w.wait_for(lambda r, t, p, k: r == READERS[0] and shown(r, t, p, k))
                w.shot(out / name)
            finally:
                w.close()
                for k, v in old.items():
                    if v is None:
                        os.environ.pop(k, None)
                    else:
                        os.environ[k] = v
                rig.remove_all()
            print(out / name)
        # The service stopped under the window (it needs the rig's own pcscd).
        rig.require_own_pcscd()
        w = Window(rig)
        try:
            w.wait_for(lambda r, t, p, k: r == READERS[0] and t == NO_CARD)
            rig.stop_pcscd()
            w.wait_for(lambda r, t, p, k: r == "" and t == NO_CARD)
            w.shot(out / "main-service.png")
        finally:
            w.close()
            rig.start_pcscd()
        print(out / "main-service.png")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "docs/screenshots")
