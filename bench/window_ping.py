#!/usr/bin/env python3
"""Whether the window answers while it counts a large library: the window
manager's ping (_NET_WM_PING), sent every 10 ms from the window's first
appearance through start-up, a drop of a few books and a second after it.

  window_ping.py --demo PATH --library DIR [--books 10] [--display :N]
                 [--runs 3] [--wine]

The program is tomeshift_drop_demo (the program with a scripted user) on a
real X server (Xvfb, no window manager: this script stands in for one and
pings), on Qt's xcb platform or, with --wine, the Win32 build's .exe under
wine in the project's prefix (cmake/wine-run.sh).
The user waits for the first census figure, drops the books, and tells when
the new count is shown. Printed per run: the longest wait for a ping's
answer during start-up and after the drop, the pings sent, and the drop's
time from the drop to the new count. Not a test: nothing here runs in the
test command.
"""

import argparse
import ctypes
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x11_close  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_STRUCTURE_NOTIFY_MASK = 1 << 17
_SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
TITLE = "Tomeshift v 2.2 sum"
# The dropped books' author, and so their folder in the library.
FIRST, LAST = "Тест", "Пингов"


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def write_books(folder, count):
    os.makedirs(folder)
    # An hour old: filing leaves a book written in the last seconds alone.
    settled = time.time() - 3600
    for i in range(count):
        path = os.path.join(folder, "book%02d.fb2" % i)
        with open(path, "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0" encoding="utf-8"?>\n'
                    '<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0">'
                    "<description><title-info><author><first-name>%s</first-name>"
                    "<last-name>%s</last-name></author><book-title>Книга %d</book-title>"
                    "</title-info></description><body><section><p>%s</p></section></body>"
                    "</FictionBook>\n" % (FIRST, LAST, i, "текст " * 300))
        os.utime(path, (settled, settled))


class Pinger(x11_close.X11):
    def __init__(self, display):
        super().__init__(display)
        x = self._x
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(x11_close._Event)]
        self._root = x.XDefaultRootWindow(self._display)
        self._ping = x.XInternAtom(self._display, b"_NET_WM_PING", 0)
        # A client answers a ping by sending it to the root window, to those
        # who listen for its changes (Qt) or its children's (wine).
        x.XSelectInput(self._display, self._root,
                       _STRUCTURE_NOTIFY_MASK | _SUBSTRUCTURE_NOTIFY_MASK)
        x.XFlush(self._display)
        self.fd = x.XConnectionNumber(self._display)

    def ping(self, window, number):
        event = x11_close._Event()
        event.client.type = x11_close._CLIENT_MESSAGE
        event.client.send_event = 1
        event.client.display = self._display
        event.client.window = window
        event.client.message_type = self._protocols
        event.client.format = 32
        event.client.data[0] = self._ping
        event.client.data[1] = number  # the timestamp, echoed back
        event.client.data[2] = window
        self._x.XSendEvent(self._display, window, 0, 0, ctypes.byref(event))
        self._x.XFlush(self._display)

    def answers(self):
        """Numbers of the pings answered since the last call."""
        numbers = []
        while self._x.XPending(self._display):
            event = x11_close._Event()
            self._x.XNextEvent(self._display, ctypes.byref(event))
            c = event.client
            if (c.type == x11_close._CLIENT_MESSAGE and c.window == self._root
                    and c.message_type == self._protocols and c.data[0] == self._ping):
                numbers.append(c.data[1])
        return numbers


def run_once(args, work):
    books = os.path.join(work, "books")
    write_books(books, args.books)
    ready = os.path.join(work, "ready")
    env = dict(os.environ, DISPLAY=args.display, HOME=work,
               XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_RUNTIME_DIR=work, XDG_STATE_HOME=os.path.join(work, "state"))
    items = sorted(os.path.join(books, n) for n in os.listdir(books))
    if args.wine:
        wine = [os.path.join(ROOT, "cmake", "wine-run.sh")]
        subprocess.run([*wine, "reg", "add", r"HKCU\Software\Marrowdale\Shelvorn", "/v", "Path",
                        "/t", "REG_SZ", "/d", wine_path(args.library) + "\\", "/f"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        command = [*wine, args.demo, wine_path(ready)] + [wine_path(i) for i in items]
    else:
        env["QT_QPA_PLATFORM"] = "xcb"
        command = [args.demo, "--library", args.library, ready] + items
    pinger = Pinger(args.display)
    program = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    sent = {}
    waits = []  # (sent at, waited)
    window = None
    number = 0
    told = None
    try:
        deadline = time.monotonic() + 1200
        while time.monotonic() < deadline and program.poll() is None:
            now = time.monotonic()
            if window is None:
                window = pinger.find_window(TITLE)
            if window is not None:
                number += 1
                sent[number] = now
                pinger.ping(window, number)
            end = now + 0.010
            while True:
                left = end - time.monotonic()
                if left <= 0:
                    break
                select.select([pinger.fd], [], [], left)
                for n in pinger.answers():
                    if n in sent:
                        waits.append((sent[n], time.monotonic() - sent.pop(n)))
            if told is None and os.path.exists(ready) and os.path.getsize(ready) > 0:
                told = time.monotonic()
            if told is not None and time.monotonic() - told > 1.0:
                break
        end = time.monotonic()
        # A ping never answered waited till the end.
        waits.extend((at, end - at) for at in sent.values())
        # The Win32 demo writes the window's rectangle first.
        drop_ms = int(open(ready).read().split()[-1]) if told is not None else None
    finally:
        if os.path.exists(ready):
            os.remove(ready)
        try:
            program.wait(timeout=60)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
        pinger.close()
    if told is None:
        raise RuntimeError("the program did not tell the drop's end")
    drop_at = told - drop_ms / 1000.0
    start_up = [w for at, w in waits if at < drop_at]
    after = [w for at, w in waits if at >= drop_at]
    return {
        "pings": len(waits),
        "start_up_max_ms": 1000 * max(start_up, default=0),
        "after_drop_max_ms": 1000 * max(after, default=0),
        "drop_ms": drop_ms,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--demo", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--books", type=int, default=10)
    parser.add_argument("--display", default=os.environ.get("DISPLAY", ":0"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--wine", action="store_true")
    args = parser.parse_args()
    args.library = os.path.abspath(args.library)
    for run in range(args.runs):
        work = tempfile.mkdtemp(prefix="window-ping-")
        try:
            result = run_once(args, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print("run %d: %d pings, longest wait %.1f ms in start-up, %.1f ms after the drop; "
              "drop to new count %d ms" % (run + 1, result["pings"], result["start_up_max_ms"],
                                            result["after_drop_max_ms"], result["drop_ms"]),
              flush=True)
        # The books filed go again: each run drops into the same library.
        shutil.rmtree(os.path.join(args.library, LAST + " " + FIRST), ignore_errors=True)


if __name__ == "__main__":
    main()
