/* An allocator that runs out of memory on demand, preloaded into the daemon.
 *
 * While the file named by TARVEX_FAIL_ALLOC exists, allocations of at least
 * TARVEX_FAIL_ALLOC_MIN bytes (0 or unset: of any size) fail, every one or,
 * with TARVEX_FAIL_ALLOC_EVERY=n, one in n of them, as the system's do when
 * memory is short: a null pointer and ENOMEM, which
 * C++'s operator new turns into std::bad_alloc. The file is looked for at
 * most every 10 ms, so that allocations stay cheap. Every other allocation
 * goes to the system's allocator. Not for sanitizer builds, whose allocator
 * is their own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void* (*next_malloc)(size_t);
static void* (*next_calloc)(size_t, size_t);
static void* (*next_realloc)(void*, size_t);
static void (*next_free)(void*);
static int (*next_posix_memalign)(void**, size_t, size_t);
static void* (*next_aligned_alloc)(size_t, size_t);
static void* (*next_memalign)(size_t, size_t);

/* What the loader allocates while the functions above are looked up. */
static _Alignas(max_align_t) char early[16384];
static size_t early_used;
/* The first allocation comes while the process has one thread. */
static int looking_up;

static const char* flag_path;
static size_t fail_min;
static unsigned long fail_every;
static atomic_ulong candidates;
static atomic_int failing;
static atomic_llong next_look_ms;

static void* early_alloc(size_t n) {
  size_t at = (early_used + 15) & ~(size_t)15;
  if (at + n > sizeof early) return NULL;
  early_used = at + n;
  return early + at;
}

static int is_early(const void* p) {
  return (const char*)p >= early && (const char*)p < early + sizeof early;
}

static void look_up(void) {
  static atomic_int done;
  if (atomic_load(&done)) return;
  looking_up = 1;
  next_malloc = dlsym(RTLD_NEXT, "malloc");
  next_calloc = dlsym(RTLD_NEXT, "calloc");
  next_realloc = dlsym(RTLD_NEXT, "realloc");
  next_free = dlsym(RTLD_NEXT, "free");
  next_posix_memalign = dlsym(RTLD_NEXT, "posix_memalign");
  next_aligned_alloc = dlsym(RTLD_NEXT, "aligned_alloc");
  next_memalign = dlsym(RTLD_NEXT, "memalign");
  flag_path = getenv("TARVEX_FAIL_ALLOC");
  const char* min = getenv("TARVEX_FAIL_ALLOC_MIN");
  fail_min = min ? strtoul(min, NULL, 10) : 0;
  const char* every = getenv("TARVEX_FAIL_ALLOC_EVERY");
  fail_every = every ? strtoul(every, NULL, 10) : 1;
  if (fail_every == 0) fail_every = 1;
  looking_up = 0;
  atomic_store(&done, 1);
}

/* Whether an allocation of n bytes is to fail now. */
static int fails(size_t n) {
  if (!flag_path || n < fail_min) return 0;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  long long ms = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
  if (ms >= atomic_load(&next_look_ms)) {
    atomic_store(&next_look_ms, ms + 10);
    atomic_store(&failing, access(flag_path, F_OK) == 0);
  }
  if (!atomic_load(&failing) || atomic_fetch_add(&candidates, 1) % fail_every != 0) return 0;
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t n) {
  if (looking_up) return early_alloc(n);
  look_up();
  return fails(n) ? NULL : next_malloc(n);
}

void* calloc(size_t count, size_t n) {
  if (looking_up) {
    void* p = count && n > (size_t)-1 / count ? NULL : early_alloc(count * n);
    if (p) memset(p, 0, count * n);
    return p;
  }
  look_up();
  return fails(count * n) ? NULL : next_calloc(count, n);
}

void* realloc(void* p, size_t n) {
  look_up();
  if (is_early(p)) {
    size_t left = (size_t)(early + sizeof early - (char*)p);
    void* q = malloc(n);
    if (q) memcpy(q, p, n < left ? n : left);
    return q;
  }
  return fails(n) ? NULL : next_realloc(p, n);
}

void free(void* p) {
  if (!p || is_early(p)) return;
  look_up();
  next_free(p);
}

int posix_memalign(void** out, size_t align, size_t n) {
  look_up();
  return fails(n) ? ENOMEM : next_posix_memalign(out, align, n);
}

void* aligned_alloc(size_t align, size_t n) {
  look_up();
  return fails(n) ? NULL : next_aligned_alloc(align, n);
}

void* memalign(size_t align, size_t n) {
  look_up();
  return fails(n) ? NULL : next_memalign(align, n);
}
