/* tomeshift-floor: the least system-call work that filing a drop needs, with
 * the same guarantees, for timing tomeshift-file against. It reads no header
 * and builds no name: the names come from a plan made before the timing.
 *
 *   tomeshift-floor [--delete-original | --flush-each] DROP LIBRARY PLAN
 *
 * PLAN has one line per book: dropped name, renamed name (both in DROP),
 * author folder and copy name (in LIBRARY), tab-separated. For each book:
 * open, read 4 KiB, rename in place without replacing, an unnamed file in
 * the author folder (made when missing), one copy_file_range, the book's
 * times, and a link that gives the copy its name. With --delete-original,
 * every copy is made first, then one syncfs, then the originals go; with
 * --flush-each, each copy is flushed (fsync) before it is linked and its
 * original goes right after, book by book.
 * Any failure ends the run with exit code 1: the benchmark must not time a
 * floor that did less than filing. Linux only. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct Book {
  const char *dropped, *renamed, *folder, *name;
};

static void Fail(const char *what, const char *name) {
  fprintf(stderr, "tomeshift-floor: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

/* The whole plan in memory, split in place. */
static struct Book *ReadPlan(const char *path, size_t *count) {
  FILE *f = fopen(path, "rb");
  if (!f) Fail("cannot open", path);
  char *text = NULL;
  size_t size = 0;
  if (getdelim(&text, &size, '\0', f) < 0) Fail("cannot read", path);
  fclose(f);
  size_t lines = 0;
  for (const char *c = text; *c; ++c) lines += *c == '\n';
  struct Book *books = calloc(lines ? lines : 1, sizeof *books);
  size_t n = 0;
  for (char *line = text; *line && n < lines;) {
    char *end = strchr(line, '\n');
    *end = '\0';
    const char **field[] = {&books[n].dropped, &books[n].renamed, &books[n].folder, &books[n].name};
    char *at = line;
    for (size_t i = 0; i < 4; ++i) {
      *field[i] = at;
      char *tab = strchr(at, '\t');
      if (i < 3) {
        if (!tab) {
          errno = EINVAL;
          Fail("bad plan line", line);
        }
        *tab = '\0';
        at = tab + 1;
      }
    }
    ++n;
    line = end + 1;
  }
  *count = n;
  return books;
}

/* Since Linux 6.10 the opener may link its own unnamed file by descriptor;
 * before that only through /proc. */
static void LinkCopy(int copy, int library, const char *path) {
  static int byDescriptor = 1;
  if (byDescriptor) {
    if (linkat(copy, "", library, path, AT_EMPTY_PATH) == 0) return;
    if (errno != ENOENT && errno != EPERM) Fail("cannot link", path);
    byDescriptor = 0;
  }
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", copy);
  if (linkat(AT_FDCWD, self, library, path, AT_SYMLINK_FOLLOW) != 0) Fail("cannot link", path);
}

static void FileOne(int drop, int library, const struct Book *b, int flushEach) {
  static char header[4096];
  int book = openat(drop, b->dropped, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (book < 0) Fail("cannot open", b->dropped);
  struct stat st;
  if (fstat(book, &st) != 0 || !S_ISREG(st.st_mode)) Fail("not a file", b->dropped);
  if (read(book, header, sizeof header) < 0) Fail("cannot read", b->dropped);
  if (renameat2(drop, b->dropped, drop, b->renamed, RENAME_NOREPLACE) != 0)
    Fail("cannot rename", b->dropped);

  const mode_t mode = (st.st_mode & 0777) | S_IRUSR | S_IWUSR;
  int copy = openat(library, b->folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (copy < 0 && errno == ENOENT) {
    if (mkdirat(library, b->folder, 0777) != 0 && errno != EEXIST) Fail("cannot make", b->folder);
    copy = openat(library, b->folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  }
  if (copy < 0) Fail("no unnamed file in", b->folder);
  loff_t from = 0;
  while (from < st.st_size) {
    const ssize_t n = copy_file_range(book, &from, copy, NULL, (size_t)(st.st_size - from), 0);
    if (n <= 0) Fail("cannot copy", b->renamed);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(copy, times) != 0) Fail("cannot set the times of", b->renamed);
  if (flushEach && fsync(copy) != 0) Fail("cannot flush", b->renamed);

  char path[8192];
  if ((size_t)snprintf(path, sizeof path, "%s/%s", b->folder, b->name) >= sizeof path) {
    errno = ENAMETOOLONG;
    Fail("too long", b->name);
  }
  LinkCopy(copy, library, path);
  close(copy);
  close(book);
  if (flushEach && unlinkat(drop, b->renamed, 0) != 0) Fail("cannot delete", b->renamed);
}

int main(int argc, char **argv) {
  const int deleteOriginal = argc > 1 && strcmp(argv[1], "--delete-original") == 0;
  const int flushEach = argc > 1 && strcmp(argv[1], "--flush-each") == 0;
  const int first = 1 + deleteOriginal + flushEach;
  if (argc != first + 3) {
    fputs("usage: tomeshift-floor [--delete-original | --flush-each] DROP LIBRARY PLAN\n", stderr);
    return 2;
  }
  const char *dropPath = argv[first], *libraryPath = argv[first + 1];
  size_t count = 0;
  struct Book *books = ReadPlan(argv[first + 2], &count);

  int drop = open(dropPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (drop < 0) Fail("cannot open", dropPath);
  int library = open(libraryPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (library < 0 && errno == ENOENT) {
    if (mkdir(libraryPath, 0777) != 0 && errno != EEXIST) Fail("cannot make", libraryPath);
    library = open(libraryPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (library < 0) Fail("cannot open", libraryPath);

  for (size_t i = 0; i < count; ++i) FileOne(drop, library, &books[i], flushEach);
  if (deleteOriginal) {
    /* Every copy on the disk before any original goes. */
    if (syncfs(library) != 0) Fail("cannot flush", libraryPath);
    for (size_t i = 0; i < count; ++i)
      if (unlinkat(drop, books[i].renamed, 0) != 0) Fail("cannot delete", books[i].renamed);
  }
  return 0;
}
