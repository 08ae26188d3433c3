/* edge_reader.c - what reading every file's head and tail costs with no walk at all: a yardstick
 * for the cold scan, not a product.
 *
 * Build: cc -O2 -pthread -o edge_reader edge_reader.c
 *
 * Usage: edge_reader [-t THREADS] LIST
 * LIST holds one path a line (as `find DIR -type f` prints them; made before the page cache is
 * dropped). THREADS threads (default 64) take the paths in turn and, per file: open (O_NONBLOCK,
 * no link followed), fstat, read the first 256 bytes, read the last 256 when the file is longer,
 * close. As many reads in flight as threads: a disk that serves more at once is kept busier than
 * any scan with a bounded number of files in flight. Prints files= and errors=.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char **paths;
static size_t count;
static atomic_size_t next_path;
static atomic_long files, errors;

static void *read_edges(void *unused) {
  (void)unused;
  char buffer[256];
  for (;;) {
    size_t i = atomic_fetch_add(&next_path, 1);
    if (i >= count) return NULL;
    int fd = open(paths[i], O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        pread(fd, buffer, sizeof buffer, 0) < 0 ||
        (status.st_size > 256 && pread(fd, buffer, sizeof buffer, status.st_size - 256) < 0)) {
      atomic_fetch_add(&errors, 1);
    } else {
      atomic_fetch_add(&files, 1);
    }
    if (fd >= 0) close(fd);
  }
}

static void read_list(const char *name) {
  FILE *list = fopen(name, "r");
  if (!list) { perror(name); exit(1); }
  size_t capacity = 1 << 16;
  paths = malloc(capacity * sizeof *paths);
  char *line = NULL;
  size_t length = 0;
  ssize_t got;
  while ((got = getline(&line, &length, list)) > 0) {
    if (line[got - 1] == '\n') line[got - 1] = '\0';
    if (count == capacity) paths = realloc(paths, (capacity *= 2) * sizeof *paths);
    paths[count++] = strdup(line);
  }
  free(line);
  fclose(list);
}

int main(int argc, char **argv) {
  int threads = 64;
  int option;
  while ((option = getopt(argc, argv, "t:")) != -1) {
    if (option != 't' || (threads = atoi(optarg)) < 1 || threads > 1024) {
      fprintf(stderr, "usage: edge_reader [-t THREADS] LIST\n");
      return 2;
    }
  }
  if (optind != argc - 1) {
    fprintf(stderr, "usage: edge_reader [-t THREADS] LIST\n");
    return 2;
  }
  read_list(argv[optind]);
  pthread_t workers[1024];
  for (int i = 0; i < threads; ++i) pthread_create(&workers[i], NULL, read_edges, NULL);
  for (int i = 0; i < threads; ++i) pthread_join(workers[i], NULL);
  printf("files=%ld errors=%ld\n", atomic_load(&files), atomic_load(&errors));
  return 0;
}
