#!/usr/bin/env python3
"""A stand-in for tomeshift-file in bench/cards.sh that makes only the calls
of one way of placing a copy under a name, so that each way can be timed
against cp on the same volumes: one author folder per book number modulo 30,
each book under its own name.
  SEQUENCE=NAME bench/cards.sh [--books 300] [--runs 5] bench/claim_sequences.py
NAME: cp (create the name exclusively, write, time, close: what cp does),
marked (a temporary, a claim holding a mark, the rename over it and a stat
of the copy: tomeshift-file's calls on FAT32, exFAT and SMB), marked-nostat,
mknod (a claim made by mknod, empty), mknod-nostat, empty-nostat (a claim
opened and closed, empty), marked-overlap (the claim made on a second thread
while the temporary is written) and marked-overlap-nostat.
"""
import os
import sys
import threading

sequence = os.environ.get("SEQUENCE", "cp")
library, books = sys.argv[2], sys.argv[3:]
os.makedirs(library, exist_ok=True)
MARK = b"tomeshift claim\n" + b"x" * 80


def claim_marked(name):
    fd = os.open(name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
    os.write(fd, MARK)
    os.close(fd)


for i, book in enumerate(books):
    folder = os.path.join(library, "A%d" % (i % 30))
    if not os.path.isdir(folder):
        os.mkdir(folder)
    data = open(book, "rb").read()
    st = os.stat(book)
    times = (st.st_atime_ns, st.st_mtime_ns)
    name = os.path.join(folder, os.path.basename(book))
    if sequence == "cp":
        fd = os.open(name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
        os.write(fd, data)
        os.utime(fd, ns=times)
        os.close(fd)
        continue
    temporary = os.path.join(folder, ".t-%d.part" % i)
    fd = os.open(temporary, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
    claimer = None
    if sequence.startswith("marked-overlap"):
        claimer = threading.Thread(target=claim_marked, args=(name,))
        claimer.start()
    os.write(fd, data)
    os.utime(fd, ns=times)
    os.close(fd)
    if claimer:
        claimer.join()
    elif sequence.startswith("marked"):
        claim_marked(name)
    elif sequence.startswith("mknod"):
        os.mknod(name, 0o100600)
    elif sequence == "empty-nostat":
        os.close(os.open(name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
    os.rename(temporary, name)
    if not sequence.endswith("nostat"):
        os.stat(name)
