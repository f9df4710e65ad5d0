/* Copyright the qxr authors.
 * An allocation-failure hook for whole runs of a program, loaded with
 * LD_PRELOAD: it makes the n-th heap allocation fail, or every one from the
 * n-th on, so that a test can walk a fault through every allocation of a run.
 *
 *   QXR_FAULT_AT=n       the allocation that fails (1 is the first); unset or
 *                        0: none fails
 *   QXR_FAULT_MODE=once  only the n-th fails; anything else: the n-th and
 *                        every later one
 *   QXR_FAULT_COUNT=FILE at exit, the number of allocations counted is
 *                        written to FILE
 *   QXR_FAULT_ARM=signal counting starts at SIGUSR2 instead, for a server
 *                        that is to fail while it serves, not while it
 *                        starts
 *   QXR_FAULT_FIRED=FILE FILE is made when the n-th allocation fails
 *
 * Counting starts when main is entered (start-up of the C and C++ runtimes
 * and of static objects is not counted), which makes the n-th allocation of
 * a run the same in every run with the same arguments. malloc, calloc,
 * realloc and the aligned forms are counted; operator new and the C
 * library's own allocations reach them, so they fail the same way.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* old, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static int armed;     /* counting: set when main is entered */
static long fail_at;  /* 0: no allocation fails */
static int fail_once; /* only fail_at fails */
static long counted;  /* allocations counted so far */
static const char* count_file;
static const char* fired_file;

/* Says that the failure came, without allocating. */
static void Fired(void) {
  if (fired_file == NULL) return;
  int fd = open(fired_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) close(fd);
}

static int Fails(void) {
  if (!__atomic_load_n(&armed, __ATOMIC_ACQUIRE)) return 0;
  long k = __atomic_add_fetch(&counted, 1, __ATOMIC_RELAXED);
  if (fail_at <= 0) return 0;
  if (k == fail_at) Fired();
  return fail_once ? k == fail_at : k >= fail_at;
}

void* malloc(size_t size) {
  if (Fails()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (Fails()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* old, size_t size) {
  /* realloc(p, 0) releases; it is no allocation. */
  if (size != 0 && Fails()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_realloc(old, size);
}

void* memalign(size_t alignment, size_t size) {
  if (Fails()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

/* Writes the count without allocating. */
static void WriteCount(void) {
  armed = 0;
  if (count_file == NULL) return;
  int fd = open(count_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  char text[32];
  int n = snprintf(text, sizeof text, "%ld\n", counted);
  if (n > 0) (void)!write(fd, text, (size_t)n);
  close(fd);
}

__attribute__((destructor)) static void AtExit(void) { WriteCount(); }

typedef int (*MainFunction)(int, char**, char**);
typedef int (*StartMain)(MainFunction, int, char**, void (*)(void), void (*)(void), void (*)(void),
                         void*);
static MainFunction real_main;

static void ArmNow(int sig) {
  (void)sig;
  __atomic_store_n(&counted, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&armed, 1, __ATOMIC_RELEASE);
}

static int CountingMain(int argc, char** argv, char** envp) {
  const char* at = getenv("QXR_FAULT_AT");
  const char* mode = getenv("QXR_FAULT_MODE");
  const char* arm = getenv("QXR_FAULT_ARM");
  fail_at = at != NULL ? strtol(at, NULL, 10) : 0;
  fail_once = mode != NULL && strcmp(mode, "once") == 0;
  count_file = getenv("QXR_FAULT_COUNT");
  fired_file = getenv("QXR_FAULT_FIRED");
  if (arm != NULL && strcmp(arm, "signal") == 0) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = ArmNow;
    sigaction(SIGUSR2, &sa, NULL);
  } else {
    armed = 1;
  }
  return real_main(argc, argv, envp);
}

/* The C library calls main through this; taking it over is how counting
 * starts at main. */
int __libc_start_main(MainFunction main_function, int argc, char** argv, void (*init)(void),
                      void (*fini)(void), void (*rtld_fini)(void), void* stack_end) {
  StartMain real = (StartMain)dlsym(RTLD_NEXT, "__libc_start_main");
  if (real == NULL) _exit(127);
  real_main = main_function;
  return real(CountingMain, argc, argv, init, fini, rtld_fini, stack_end);
}
