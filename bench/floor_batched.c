/* floor_batched.c - the per-file floor of `floor fnv` with batched I/O (io_uring): a yardstick for
 * the scanner's batched path, not a product.
 *
 * Build: cc -O2 -pthread -o floor_batched floor_batched.c -luring      (Debian: liburing-dev)
 *
 * Usage: floor_batched [-m MODE] [-t WORKERS] [-q DEPTH] [-k] [-o] DIR
 * Structure as the scanner's: the main thread walks DIR (readdir, d_type) and pushes every entry
 * that is not a directory into a bounded queue (4096 paths); WORKERS threads (default 2) each own
 * one ring, take as many paths at once as they have free places, and keep DEPTH files in flight
 * (default 64). Per file, in rounds of the ring:
 *   1. open (normal descriptor; O_NONBLOCK so that a named pipe is never waited on)
 *   2. size, kind and identity from the opened file; MODE (default statx) says how:
 *        statx  a statx request on the descriptor (empty path), in the ring
 *        fstat  an fstat system call as the open completes
 *   3. only for a regular file: read the first min(size, 256) bytes -> [read the last 256 bytes
 *      when size > 256] -> close, as one linked chain; anything else is closed unread.
 * The result per file is that of `floor fnv` (FNV-1a-64 of head and tail, 4-byte prefix, the same
 * chk=, files=, bytes=, errors=), so outputs compare directly. Reads never precede the kind check:
 * a named pipe or device put in a file's place is opened without waiting and never read.
 * -k  ring flags SINGLE_ISSUER | DEFER_TASKRUN instead of COOP_TASKRUN.
 * -o  a worker finishes its files in the order it took them (a slot waits for the older ones).
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { M_STATX, M_FSTAT };
static const char *mode_names[] = {"statx", "fstat"};
static int mode = M_STATX, depth = 64, defer_taskrun, in_order;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static uint64_t fnv1a64(const unsigned char *p, size_t n) {
    uint64_t h = 0xCBF29CE484222325ULL;
    for (size_t i = 0; i < n; i++) { h ^= p[i]; h *= 0x100000001B3ULL; }
    return h;
}

/* ---------------- bounded path queue: one walker, workers take several paths at once ---------------- */
#define QCAP 4096
static char *qbuf[QCAP];
static size_t qhead, qcount;
static int qclosed;
static pthread_mutex_t qm = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t qne = PTHREAD_COND_INITIALIZER, qnf = PTHREAD_COND_INITIALIZER;

static void qpush(char *s) {
    pthread_mutex_lock(&qm);
    while (qcount == QCAP) pthread_cond_wait(&qnf, &qm);
    qbuf[(qhead + qcount) % QCAP] = s;
    qcount++;
    pthread_cond_signal(&qne);
    pthread_mutex_unlock(&qm);
}

/* Up to max paths into out; waits for one only when wait is set. Returns the count, or -1 once the
 * queue is closed and drained. */
static int qpop_some(char **out, int max, int wait) {
    pthread_mutex_lock(&qm);
    while (wait && qcount == 0 && !qclosed) pthread_cond_wait(&qne, &qm);
    int n = 0;
    while (n < max && qcount) {
        out[n++] = qbuf[qhead];
        qhead = (qhead + 1) % QCAP;
        qcount--;
    }
    if (n) pthread_cond_signal(&qnf);
    int drained = n == 0 && qcount == 0 && qclosed;
    pthread_mutex_unlock(&qm);
    return drained ? -1 : n;
}

static void qclose(void) {
    pthread_mutex_lock(&qm);
    qclosed = 1;
    pthread_cond_broadcast(&qne);
    pthread_mutex_unlock(&qm);
}

/* ---------------- walker ---------------- */
static long walked;

static void walk(char *path, size_t len) {
    DIR *d = opendir(path);
    if (!d) return;
    struct dirent *e;
    while ((e = readdir(d))) {
        const char *n = e->d_name;
        if (n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2]))) continue;
        size_t nl = strlen(n);
        if (len + 1 + nl >= 4096) continue;
        path[len] = '/';
        memcpy(path + len + 1, n, nl + 1);
        int isdir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            isdir = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (isdir) {
            walk(path, len + 1 + nl);
        } else {
            walked++;
            qpush(strdup(path));
        }
        path[len] = 0;
    }
    closedir(d);
}

/* ---------------- workers ---------------- */
typedef struct { long files, errors; long long bytes; uint64_t chk; } stats_t;

enum { T_OPEN, T_STATX, T_HEAD, T_TAIL, T_CLOSE };

typedef struct {
    char *path;
    int fd, round, pending, open_res, statx_res, head_res, tail_res, done;
    int64_t size;
    struct statx stx;
    unsigned char head[256], tail[256];
} slot_t;

typedef struct {
    struct io_uring ring;
    slot_t *slots;
    int *free_list, nfree;
    int *order, order_head, order_count; /* slots in the order their files were taken (-o) */
    stats_t *st;
} worker_t;

static void queue_op(worker_t *w, int idx, int tag, struct io_uring_sqe *q, unsigned flags) {
    q->flags |= flags;
    io_uring_sqe_set_data64(q, (uint64_t)idx << 3 | tag);
    w->slots[idx].pending++;
}

static struct io_uring_sqe *next_sqe(worker_t *w) {
    struct io_uring_sqe *q = io_uring_get_sqe(&w->ring);
    if (!q) {
        io_uring_submit(&w->ring);
        q = io_uring_get_sqe(&w->ring);
    }
    return q;
}

static void free_slot(worker_t *w, int idx) {
    free(w->slots[idx].path);
    w->free_list[w->nfree++] = idx;
}

/* With -o a finished file is given up only after every file taken before it, as a caller that
 * reports files in the order it took them must. */
static void release(worker_t *w, int idx) {
    if (!in_order) { free_slot(w, idx); return; }
    w->slots[idx].done = 1;
    while (w->order_count && w->slots[w->order[w->order_head]].done) {
        free_slot(w, w->order[w->order_head]);
        w->order_head = (w->order_head + 1) % depth;
        w->order_count--;
    }
}

static void start_file(worker_t *w, char *path) {
    int idx = w->free_list[--w->nfree];
    slot_t *s = &w->slots[idx];
    memset(s, 0, offsetof(slot_t, stx));
    s->path = path;
    s->fd = -1;
    if (in_order) w->order[(w->order_head + w->order_count++) % depth] = idx;
    struct io_uring_sqe *q = next_sqe(w);
    io_uring_prep_openat(q, AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    queue_op(w, idx, T_OPEN, q, 0);
}

static void queue_close(worker_t *w, int idx) {
    struct io_uring_sqe *q = next_sqe(w);
    io_uring_prep_close(q, w->slots[idx].fd);
    queue_op(w, idx, T_CLOSE, q, 0);
}

/* Round 3 for a regular file of known size: head -> [tail] -> close, linked. A short head read
 * cancels the rest of the chain, the close included. */
static void queue_reads(worker_t *w, int idx) {
    slot_t *s = &w->slots[idx];
    unsigned head_len = s->size < 256 ? (unsigned)s->size : 256;
    struct io_uring_sqe *q = next_sqe(w);
    io_uring_prep_read(q, s->fd, s->head, head_len, 0);
    queue_op(w, idx, T_HEAD, q, IOSQE_IO_LINK);
    if (s->size > 256) {
        q = next_sqe(w);
        io_uring_prep_read(q, s->fd, s->tail, 256, s->size - 256);
        queue_op(w, idx, T_TAIL, q, IOSQE_IO_LINK);
    }
    queue_close(w, idx);
}

static void account(stats_t *st, const slot_t *s) {
    size_t h = s->size < 256 ? (size_t)s->size : 256;
    st->files++;
    if (s->head_res != (int)h) { st->errors++; return; }
    st->bytes += s->size;
    const unsigned char *p = s->head;
    uint32_t prefix = h >= 4 ? (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24 : 0;
    uint64_t hh = fnv1a64(s->head, h);
    uint64_t th = s->size <= 256 ? hh : (s->tail_res == 256 ? fnv1a64(s->tail, 256) : 0);
    st->chk ^= hh ^ th ^ prefix;
}

/* The kind and size are known (or could not be taken): read a regular non-empty file, close the rest. */
static void after_status(worker_t *w, int idx, int ok, int regular) {
    slot_t *s = &w->slots[idx];
    s->round = 2;
    if (ok && regular && s->size > 0) {
        queue_reads(w, idx);
        return;
    }
    w->st->files++;
    w->st->errors++;
    s->round = 3;
    queue_close(w, idx);
}

/* Every request of the slot's round has completed: start the next round or finish the file. */
static void advance(worker_t *w, int idx) {
    slot_t *s = &w->slots[idx];
    if (s->round == 0) {
        if (s->open_res < 0) { w->st->errors++; release(w, idx); return; }
        s->fd = s->open_res;
        if (mode == M_FSTAT) {
            struct stat sb;
            int ok = fstat(s->fd, &sb) == 0;
            if (ok) s->size = sb.st_size;
            after_status(w, idx, ok, ok && S_ISREG(sb.st_mode));
            return;
        }
        s->round = 1;
        struct io_uring_sqe *q = next_sqe(w);
        io_uring_prep_statx(q, s->fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_INO, &s->stx);
        queue_op(w, idx, T_STATX, q, 0);
        return;
    }
    if (s->round == 1) {
        s->size = (int64_t)s->stx.stx_size;
        after_status(w, idx, s->statx_res == 0, S_ISREG(s->stx.stx_mode));
        return;
    }
    if (s->round == 2) account(w->st, s);
    release(w, idx);
}

static void record(slot_t *s, int tag, int res) {
    switch (tag) {
    case T_OPEN: s->open_res = res; break;
    case T_STATX: s->statx_res = res; break;
    case T_HEAD: s->head_res = res; break;
    case T_TAIL: s->tail_res = res; break;
    case T_CLOSE: /* a close cancelled by a short read: the descriptor is closed here */
        if (res == -ECANCELED) close(s->fd);
        break;
    }
}

static void *worker(void *arg) {
    worker_t w = {.st = arg};
    struct io_uring_params p = {0};
    p.flags = defer_taskrun ? IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN : IORING_SETUP_COOP_TASKRUN;
    int r = io_uring_queue_init_params(depth * 4, &w.ring, &p);
    if (r < 0) { fprintf(stderr, "io_uring_queue_init: %s\n", strerror(-r)); exit(1); }
    w.slots = calloc(depth, sizeof *w.slots);
    w.free_list = malloc(depth * sizeof *w.free_list);
    w.order = malloc(depth * sizeof *w.order);
    for (int i = depth - 1; i >= 0; i--) w.free_list[w.nfree++] = i;
    char **paths = malloc(depth * sizeof *paths);
    int drained = 0;
    int *ready = malloc(depth * sizeof *ready); /* a slot is ready at most once per batch */
    for (;;) {
        if (!drained && w.nfree > 0) {
            int n = qpop_some(paths, w.nfree, w.nfree == depth);
            if (n < 0) drained = 1;
            for (int i = 0; i < n; i++) start_file(&w, paths[i]);
        }
        if (w.nfree == depth) {
            if (drained) break;
            continue;
        }
        io_uring_submit_and_wait(&w.ring, 1);
        struct io_uring_cqe *cqe;
        unsigned head, seen = 0;
        int nready = 0;
        io_uring_for_each_cqe(&w.ring, head, cqe) {
            seen++;
            int idx = (int)(cqe->user_data >> 3);
            record(&w.slots[idx], cqe->user_data & 7, cqe->res);
            if (--w.slots[idx].pending == 0) ready[nready++] = idx;
        }
        io_uring_cq_advance(&w.ring, seen);
        for (int i = 0; i < nready; i++) advance(&w, ready[i]);
    }
    io_uring_queue_exit(&w.ring);
    free(ready);
    free(paths);
    free(w.order);
    free(w.free_list);
    free(w.slots);
    return NULL;
}

int main(int argc, char **argv) {
    int nthreads = 2, opt;
    while ((opt = getopt(argc, argv, "m:t:q:ko")) != -1) {
        switch (opt) {
        case 'm':
            mode = -1;
            for (int i = 0; i < 2; i++) if (!strcmp(optarg, mode_names[i])) mode = i;
            if (mode < 0) goto usage;
            break;
        case 't': nthreads = atoi(optarg); break;
        case 'q': depth = atoi(optarg); break;
        case 'k': defer_taskrun = 1; break;
        case 'o': in_order = 1; break;
        default: goto usage;
        }
    }
    if (optind >= argc || nthreads < 1 || nthreads > 64 || depth < 1 || depth > 1024) goto usage;
    static char path[4096];
    snprintf(path, sizeof path, "%s", argv[optind]);
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/') path[--len] = 0;
    double t0 = now();
    stats_t *st = calloc(nthreads, sizeof(stats_t));
    pthread_t *th = calloc(nthreads, sizeof(pthread_t));
    for (int i = 0; i < nthreads; i++) pthread_create(&th[i], NULL, worker, &st[i]);
    walk(path, len);
    qclose();
    stats_t tot = {0};
    for (int i = 0; i < nthreads; i++) {
        pthread_join(th[i], NULL);
        tot.files += st[i].files; tot.errors += st[i].errors; tot.bytes += st[i].bytes; tot.chk ^= st[i].chk;
    }
    double scan = now() - t0;
    printf("mode=%s workers=%d depth=%d defer=%d in_order=%d entries=%ld files=%ld bytes=%lld errors=%ld scan_s=%.3f "
           "files_per_s=%.0f chk=%016llx\n",
           mode_names[mode], nthreads, depth, defer_taskrun, in_order, walked, tot.files, tot.bytes, tot.errors, scan,
           tot.files / scan, (unsigned long long)tot.chk);
    return 0;
usage:
    fprintf(stderr, "usage: floor_batched [-m statx|fstat] [-t WORKERS] [-q DEPTH] [-k] [-o] DIR\n");
    return 2;
}
