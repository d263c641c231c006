#!/usr/bin/env python3
"""Synthetic FictionBook libraries for the benchmark, deterministic from a seed.

  make_library.py library ROOT N [--seed S] [--content sparse|full]
      N books laid out as filing lays them: "Last First/ Last First. Title.fb2"
      (the copy's name starts with a space), a shared "_Разное" folder with
      "Last First. Title.fb2", a few nested folders, a few empty ones and a few
      hidden files.  Sizes run from 20 KiB to 2 MiB (log-uniform).
      sparse (the default): each file holds a real FB2 header and the start of
      its body, and ftruncate extends it to its size, so the rest is a hole:
      sizes are real to every stat(), the disk keeps about one block a file.
      full: every byte is FB2 text.

  make_library.py drop DIR M [--seed S] [--authors A] [--min-size B] [--max-size B]
      M whole (dense) books of A authors (M/4 unless given) with download-style
      names in one flat folder, for filing, sizes log-uniform between the two
      bounds (20 KiB and 2 MiB unless given), plus DIR/../<DIR name>.tsv: one
      line per book with the dropped name, the author folder, the name filing
      gives it, the byte offset just past the line that holds <book-title> and
      the size.

Python 3 standard library only.
"""

import argparse
import math
import os
import random
import sys

MIN_SIZE = 20 * 1024
MAX_SIZE = 2 * 1024 * 1024
SPARSE_HEAD = 4096
MISC = "_Разное"

FIRST_NAMES = (
    "Александр Алексей Анатолий Андрей Антон Аркадий Борис Вадим Валентин Валерий Василий "
    "Виктор Виталий Владимир Всеволод Георгий Глеб Григорий Даниил Денис Дмитрий Евгений "
    "Егор Иван Игорь Илья Кирилл Константин Лев Леонид Максим Михаил Никита Николай Олег "
    "Павел Пётр Роман Сергей Станислав Степан Тимофей Фёдор Юрий Ярослав Анна Алла Вера "
    "Галина Дарья Евгения Екатерина Елена Жанна Зоя Ирина Лариса Людмила Марина Мария "
    "Надежда Наталья Нина Ольга Полина Светлана Татьяна Юлия Jack Mary John Ursula Isaac "
    "Terry Arthur Agatha Stephen Ray"
).split()

SYLLABLES = (
    "бар вол гор дуб жук зар кам лис мор нос пет рож сок тур хол чер шум яс бел вер "
    "гол дор жар зим кол лом мел нив огн пол рад сав тих уш фил цвет чиж шир щег бур "
    "вет глин дым жел зер крас лун мир нов остр пес рыб сер тем ус хром"
).split()
ENDINGS = ("ов", "ев", "ин", "ский", "цкий", "ко", "енко", "ук", "ых", "ич", "ова", "ина")

WORDS = (
    "война мир ночь день дорога дом сад море река лес поле город время свет тень огонь "
    "вода ветер небо звезда луна солнце сердце память тайна песня слово сон зима весна "
    "лето осень путь берег остров край камень крылья голос письмо история хроника сказка "
    "повесть легенда книга мастер капитан доктор князь странник охотник старик девочка "
    "белый чёрный красный тихий дальний последний первый новый старый золотой серебряный "
    "забытый далёкий вечный северный южный лунный пустой тёплый холодный горький светлый "
    "над под среди после перед за без через около вдоль "
    "империя пустыня корабль станция планета галактика машина робот разум код сеть"
).split()
TITLE_WORDS = [w for w in WORDS if len(w) > 3]

BODY_WORDS = WORDS + (
    "и в не на я он с что а по это она этот к но они мы как из у который то за свой "
    "весь год от так о для ты же все тот мочь вы человек такой его сказать только или "
    "еще бы себя один как уже до время если сам когда другой вот говорить наш мой знать "
    "стать при чтобы дело жизнь кто первый очень два день её новый рука даже во раз где "
    "там под можно ну какой после их работа без самый потом надо хотеть ли слово идти"
).split()

GENRES = ("prose_classic", "prose_contemporary", "sf", "sf_fantasy", "detective",
          "adventure", "child_tale", "poetry", "history", "love_contemporary")


def log_uniform_size(rng, low=MIN_SIZE, high=MAX_SIZE):
    return int(math.exp(rng.uniform(math.log(low), math.log(high))))


def make_surname(rng):
    root = "".join(rng.choice(SYLLABLES) for _ in range(rng.choice((1, 2, 2, 3))))
    return root.capitalize() + rng.choice(ENDINGS)


def make_title(rng):
    words = [rng.choice(TITLE_WORDS) for _ in range(rng.randint(1, 4))]
    return " ".join(words).capitalize()


class Prose:
    """A pool of paragraphs, encoded once per encoding, cut to any length."""

    def __init__(self, rng):
        paragraphs = []
        for _ in range(400):
            sentences = []
            for _ in range(rng.randint(2, 7)):
                words = [rng.choice(BODY_WORDS) for _ in range(rng.randint(4, 16))]
                sentences.append(" ".join(words).capitalize() + rng.choice(".!?…."))
            paragraphs.append("<p>" + " ".join(sentences) + "</p>")
        self.paragraphs = paragraphs
        self.encoded = {}

    def pool(self, encoding, newline):
        key = (encoding, newline)
        if key not in self.encoded:
            pieces = [(p + newline).encode(encoding) for p in self.paragraphs] * 4
            starts, at = [], 0
            for piece in pieces:
                starts.append(at)
                at += len(piece)
            self.encoded[key] = (b"".join(pieces), starts[:len(starts) // 2])
        return self.encoded[key]

    def cut(self, rng, encoding, newline, length):
        """length bytes or a little more, whole paragraphs from random places."""
        pool, starts = self.pool(encoding, newline)
        out = []
        while length > 0:
            start = rng.choice(starts)
            piece = pool[start:start + length]
            out.append(piece)
            length -= len(piece)
        return b"".join(out)


def stylesheet(rng, size):
    rules = []
    n = 0
    while n < size:
        rule = ".c%d { font-size: %d%%; margin: %dem %dem; text-indent: %dem }" % (
            len(rules), rng.randint(80, 140), rng.randint(0, 3), rng.randint(0, 3), rng.randint(0, 2))
        rules.append(rule)
        n += len(rule) + 1
    return "<stylesheet type=\"text/css\">\n" + "\n".join(rules) + "\n</stylesheet>"


def header_text(rng, first, last, title, encoding, size):
    """The book's text up to and including the start of its body."""
    lines = ['<?xml version="1.0" encoding="%s"?>' % encoding,
             '<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0" '
             'xmlns:l="http://www.w3.org/1999/xlink">']
    # Some books carry a long stylesheet ahead of their description, which
    # puts the title past the first read buffer; a small book has no room.
    if rng.random() < 0.03 and size >= 2 * 40000:
        lines.append(stylesheet(rng, rng.randint(20000, 40000)))
    year = rng.randint(3, 23)
    lines += [
        "<description>", " <title-info>",
        "  <genre>%s</genre>" % rng.choice(GENRES),
        "  <author>", "   <first-name>%s</first-name>" % first,
        "   <middle-name>%sович</middle-name>" % rng.choice(FIRST_NAMES[:45]),
        "   <last-name>%s</last-name>" % last, "  </author>",
        "  <book-title>%s</book-title>" % title,
        "  <annotation><p>%s.</p></annotation>" % " ".join(
            rng.choice(BODY_WORDS) for _ in range(rng.randint(10, 60))).capitalize(),
        "  <date>%d</date>" % rng.randint(1850, 2023),
        "  <lang>ru</lang>", " </title-info>", " <document-info>",
        "  <author><nickname>scan%d</nickname></author>" % rng.randint(1, 999),
        "  <program-used>FictionBook Editor 2.%d</program-used>" % rng.randint(0, 6),
        '  <date value="20%02d-%02d-%02d">20%02d</date>' % (year, rng.randint(1, 12),
                                                          rng.randint(1, 28), year),
        "  <id>%032x</id>" % rng.getrandbits(128),
        "  <version>1.%d</version>" % rng.randint(0, 9), " </document-info>",
        "</description>", "<body>", "<title><p>%s %s</p><p>%s</p></title>" % (first, last, title),
        "<section>", "<title><p>Глава 1</p></title>",
    ]
    return lines


TAIL = "</section>\n</body>\n</FictionBook>\n"


def book_bytes(rng, prose, first, last, title, size, sparse):
    """(bytes to write, offset just past the title line)."""
    encoding = "utf-8" if rng.random() < 0.8 else "windows-1251"
    newline = "\r\n" if rng.random() < 0.3 else "\n"
    lines = header_text(rng, first, last, title, encoding, size)
    head = newline.join(lines) + newline
    title_at = head.index("<book-title>")
    title_end = head.index(newline, title_at) + len(newline)
    head_b = head.encode(encoding)
    title_end_b = len(head[:title_end].encode(encoding))
    tail_b = TAIL.replace("\n", newline).encode(encoding)
    want = (min(size, max(SPARSE_HEAD, len(head_b) + 256)) if sparse else size)
    body_len = want - len(head_b) - len(tail_b)
    if body_len < 0:
        return head_b, title_end_b
    body = prose.cut(rng, encoding, newline, body_len)[:body_len]
    # The cut may split a character or a tag: end on the last whole paragraph.
    cut = body.rfind(b"</p>")
    if cut > 0:
        body = body[:cut + 4] + b" " * (body_len - cut - 4)
    return head_b + body + tail_b, title_end_b


def write_book(path, data, size):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, data)
        if size > len(data):
            os.ftruncate(fd, size)  # the rest is a hole
    finally:
        os.close(fd)


class Authors:
    def __init__(self, rng):
        self.rng = rng
        self.taken = set()

    def next(self):
        while True:
            author = (self.rng.choice(FIRST_NAMES), make_surname(self.rng))
            if author not in self.taken:
                self.taken.add(author)
                return author


def unique_title(rng, titles):
    title = make_title(rng)
    n = 2
    while title in titles:
        title = "%s %d" % (make_title(rng), n)
        n += 1
    titles.add(title)
    return title


def make_library(root, n, seed, content):
    rng = random.Random(seed)
    prose = Prose(random.Random(seed + 1))
    sparse = content == "sparse"
    authors = Authors(rng)
    os.makedirs(root, exist_ok=True)
    misc = os.path.join(root, MISC)
    os.makedirs(misc, exist_ok=True)
    misc_titles = set()

    # A few nested folders (as a user's own sorting would leave them) and a
    # few empty ones, more of each in bigger libraries.
    extra = 3 + n // 20000
    nested = []
    for i in range(extra):
        parts = [MISC if i % 2 else "Архив", "Полка %d" % (i + 1)]
        parts += ["Часть %d" % k for k in range(1, 1 + i % 3)]
        folder = os.path.join(root, *parts)
        os.makedirs(folder, exist_ok=True)
        nested.append(folder)
    for i in range(extra):
        os.makedirs(os.path.join(root, "Пустая %d" % (i + 1), *(["внутри"] * (i % 3))), exist_ok=True)
    hidden = 0
    for folder in (root, misc):
        write_book(os.path.join(folder, ".directory"), b"[Desktop Entry]\nIcon=folder-book\n", 0)
        hidden += 1

    files = hidden
    total = sum(os.path.getsize(os.path.join(f, ".directory")) for f in (root, misc))
    written = 0
    made = 0
    while made < n:
        first, last = authors.next()
        folder_name = "%s %s" % (last, first)
        # Books per author: mostly a few, sometimes dozens.
        count = min(n - made, 1 + int(rng.expovariate(1 / 6)))
        roll = rng.random()
        if roll < 0.05:
            where, prefix = misc, ""
        elif roll < 0.06 and nested:
            where, prefix = rng.choice(nested), ""
        else:
            where, prefix = os.path.join(root, folder_name), " "
            os.makedirs(where, exist_ok=True)
        titles = misc_titles if where == misc else set()
        for _ in range(count):
            title = unique_title(rng, titles)
            size = log_uniform_size(rng)
            data, _ = book_bytes(rng, prose, first, last, title, size, sparse)
            write_book(os.path.join(where, "%s%s %s. %s.fb2" % (prefix, last, first, title)),
                       data, size)
            written += len(data)
            total += max(size, len(data))
            files += 1
        made += count
        if rng.random() < 0.002:  # an author folder left empty
            os.makedirs(os.path.join(root, "%s %s" % authors.next()[::-1]), exist_ok=True)
    print("library %s: %d files, %d bytes (%d written, the rest %s)" % (
        root, files, total, written, "holes" if sparse else "text"))


def make_drop(folder, m, seed, authors_count=None, low=MIN_SIZE, high=MAX_SIZE):
    rng = random.Random(seed)
    prose = Prose(random.Random(seed + 1))
    authors = Authors(rng)
    os.makedirs(folder, exist_ok=True)
    manifest = os.path.join(os.path.dirname(os.path.abspath(folder)),
                            os.path.basename(os.path.abspath(folder)) + ".tsv")
    total = 0
    pool = [authors.next() for _ in range(max(1, authors_count or m // 4))]
    used = set()
    with open(manifest, "w", encoding="utf-8") as out:
        for i in range(m):
            # Every author at least once.
            first, last = pool[i] if i < len(pool) else rng.choice(pool)
            title = make_title(rng)
            k = 2
            while (first, last, title) in used:
                title = "%s %d" % (make_title(rng), k)
                k += 1
            used.add((first, last, title))
            size = log_uniform_size(rng, low, high)
            data, title_end = book_bytes(rng, prose, first, last, title, size, sparse=False)
            dropped = "download_%06d.fb2" % i
            path = os.path.join(folder, dropped)
            write_book(path, data, size)
            # A fixed, different time for each book: the copy must keep it.
            stamp = 1_500_000_000 + rng.randrange(200_000_000)
            os.utime(path, (stamp, stamp))
            total += len(data)
            out.write("%s\t%s %s\t%s %s. %s.fb2\t%d\t%d\n" % (
                dropped, last, first, last, first, title, title_end, len(data)))
    print("drop %s: %d books, %d bytes; manifest %s" % (folder, m, total, manifest))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="what", required=True)
    lib = sub.add_parser("library")
    lib.add_argument("root")
    lib.add_argument("books", type=int)
    lib.add_argument("--seed", type=int, default=1)
    lib.add_argument("--content", choices=("sparse", "full"), default="sparse")
    drop = sub.add_parser("drop")
    drop.add_argument("folder")
    drop.add_argument("books", type=int)
    drop.add_argument("--seed", type=int, default=2)
    drop.add_argument("--authors", type=int)
    drop.add_argument("--min-size", type=int, default=MIN_SIZE)
    drop.add_argument("--max-size", type=int, default=MAX_SIZE)
    args = parser.parse_args()
    if args.what == "library":
        make_library(args.root, args.books, args.seed, args.content)
    else:
        make_drop(args.folder, args.books, args.seed, args.authors, args.min_size, args.max_size)
    return 0


if __name__ == "__main__":
    sys.exit(main())
