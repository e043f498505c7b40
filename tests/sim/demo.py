#!/usr/bin/env python3
"""Demo tokens for trying the utility without hardware.

Starts pcscd with the virtual readers when none runs, puts a simulated TX-742 into "Virtual PCD 00 00"
and a Keybox V2 into "Virtual PCD 00 01", prints their codes and how to get the administrator's
response, and keeps them inserted until interrupted (Ctrl+C or SIGTERM); then takes the cards out and
stops what it started. The tokens' state (changed PIN, tries) lives as long as this program runs.

    python3 tests/sim/demo.py [--ready-file PATH]

--ready-file: created once both tokens are seen by pcscd (for scripts that start the demo in the
background); removed again on exit.
"""
import argparse
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcsc  # noqa: E402
import pcscd_ctl  # noqa: E402
import tokens  # noqa: E402
import vpcd  # noqa: E402


def main(argv=None):
    p = argparse.ArgumentParser(description="simulated tokens in the virtual readers")
    p.add_argument("--ready-file", help="file to create once the tokens are inserted")
    p.add_argument("--wait", type=float, default=600.0,
                   help="seconds to wait while tests use the virtual readers (default 600)")
    a = p.parse_args(argv)

    stop = threading.Event()
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, lambda *_: stop.set())

    lock = pcscd_ctl.RigLock(f"demo tokens (pid {os.getpid()})", timeout=a.wait,
                             on_wait=lambda who: print(f"Ожидание виртуальных считывателей (заняты: {who}) ...",
                                                       flush=True))
    try:
        lock.acquire()
    except TimeoutError as e:
        print(f"Виртуальные считыватели заняты: {e}", file=sys.stderr)
        return 1
    service = pcscd_ctl.PcscdService()
    slots = []
    try:
        try:
            service.ensure()
        except pcscd_ctl.RigUnavailable as e:
            print(f"Не удалось запустить pcscd с виртуальными считывателями: {e}", file=sys.stderr)
            return 1
        cards = ((0, tokens.Tx742()), (1, tokens.Keybox(version=2)))
        with pcsc.Context() as ctx:
            for reader, card in cards:
                slots.append(vpcd.VirtualSlot(card, reader).insert())
            for reader, card in cards:
                ctx.wait_state(vpcd.READERS[reader], present=True, atr=card.atr, timeout=10)
        helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "admin_response.py")
        print(f"""Демонстрационные носители вставлены{' (pcscd запущен)' if service.owned else ''}:
  "{vpcd.READERS[0]}": TX-742     ПИН-код {tokens.DEMO_PIN}, код разблокировки {tokens.DEMO_PUK},
                                 разблокировка через администратора (вызов-отклик)
  "{vpcd.READERS[1]}": Keybox V2  ПИН-код {tokens.DEMO_PIN}, код разблокировки {tokens.DEMO_PUK}
У каждого ПИН-кода 3 попытки, у кода разблокировки 5.
Отклик администратора на вызов носителя:
  python3 {helper} "<вызов, 8 пар шестнадцатеричных цифр>"
Остановка: Ctrl+C.""", flush=True)
        if a.ready_file:
            with open(a.ready_file, "w") as f:
                f.write(f"{os.getpid()}\n")
        while not stop.wait(0.5):
            for s in slots:
                if s.error is not None:
                    print(f"Сбой имитатора носителя: {s.error!r}", file=sys.stderr)
                    return 1
        return 0
    finally:
        for s in slots:
            s.remove()
        service.stop()
        lock.release()
        if a.ready_file:
            try:
                os.unlink(a.ready_file)
            except OSError:
                pass


if __name__ == "__main__":
    sys.exit(main())
