// Copyright the qxr authors.
// The bounded allocator under SQLite (sqlite_heap.h). Each block carries its
// size in a header of its own, so that freeing and resizing know what to
// give back to the count; the header keeps malloc's alignment, which is
// more than SQLite's eight bytes.
#include "hub/sqlite/sqlite_heap.h"

#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "hub/sqlite/guard.h"

namespace QXR {
namespace Hub {
namespace {

constexpr std::size_t kHeader = alignof(std::max_align_t);
static_assert(kHeader >= sizeof(long long));

// What has been taken from the bound: the bytes SQLite holds, and what
// threads keep for their next allocations. Relaxed: the count only bounds;
// it orders nothing else.
alignas(64) std::atomic<long long> g_in_use{0};
alignas(64) std::atomic<bool> g_installed{false};
// The bound: statements' own and the shares of the open stores.
alignas(64) std::atomic<long long> g_bound{Guard::kMaxSqliteHeapBytes};

// Without the allocator, SQLite's hard heap limit keeps the bound; it is
// only ever lowered by Guard::Harden, so it is set to the bound here,
// unless another part of the process has set it lower still.
void FollowWithHardLimit(long long before, long long now) {
  if (g_installed.load()) return;
  const sqlite3_int64 limit = sqlite3_hard_heap_limit64(-1);
  if (limit == 0 || limit >= before || limit > now) sqlite3_hard_heap_limit64(now);
}

// A thread takes from the bound a chunk at a time and hands its
// allocations out of it, so that most allocations touch no count that the
// other threads touch too; it gives back what it keeps beyond two chunks.
// What threads keep unused lowers the bound for the others by that much at
// most (a hub server's few threads: well under a megabyte of 128 MiB).
constexpr long long kChunk = 64 << 10;
constexpr long long kMostKept = 2 * kChunk;

// No destructor, which the C library would have to register at the
// thread's first use (an allocation that can fail): the thread's end is
// told by a key of its own (pthread_key_create), and a thread whose key
// cannot be set counts without a credit.
struct Credit {
  long long bytes;  // taken from the bound, not handed out
  bool started;     // the thread's key is set, or could not be
  // The thread ends, or its key could not be set: its allocations and
  // frees go to the count itself.
  bool gone;
};
thread_local Credit t_credit{};
pthread_key_t g_thread_end;
std::atomic<bool> g_thread_end_made{false};  // the key exists

void ThreadEnds(void* credit) {
  auto* c = static_cast<Credit*>(credit);
  c->gone = true;
  g_in_use.fetch_sub(c->bytes, std::memory_order_relaxed);
  c->bytes = 0;
}

Credit& ThisThread() {
  Credit& credit = t_credit;
  if (!credit.started) {
    credit.started = true;
    credit.gone = !g_thread_end_made.load() || pthread_setspecific(g_thread_end, &credit) != 0;
  }
  return credit;
}

long long Rounded(int bytes) { return (static_cast<long long>(bytes) + 7) & ~7ll; }

// Takes `bytes` from the bound, unless that would pass it.
bool Take(long long bytes) {
  const long long now = g_in_use.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (now > g_bound.load(std::memory_order_relaxed)) {
    g_in_use.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

// Counts `bytes` more, unless that would pass the bound.
bool Reserve(long long bytes) {
  Credit& credit = ThisThread();
  if (credit.gone) return Take(bytes);
  if (credit.bytes >= bytes) {
    credit.bytes -= bytes;
    return true;
  }
  // A chunk beyond what is asked; near the bound, only what is asked.
  if (Take(bytes + kChunk)) {
    credit.bytes += kChunk;
    return true;
  }
  return Take(bytes);
}

void Release(long long bytes) {
  Credit& credit = ThisThread();
  if (credit.gone) {
    g_in_use.fetch_sub(bytes, std::memory_order_relaxed);
    return;
  }
  credit.bytes += bytes;
  if (credit.bytes > kMostKept) {
    g_in_use.fetch_sub(credit.bytes - kChunk, std::memory_order_relaxed);
    credit.bytes = kChunk;
  }
}

long long SizeOf(void* block) {
  long long size = 0;
  std::memcpy(&size, static_cast<char*>(block) - kHeader, sizeof size);
  return size;
}

void* Placed(void* raw, long long size) {
  std::memcpy(raw, &size, sizeof size);
  return static_cast<char*>(raw) + kHeader;
}

void* Malloc(int bytes) {
  if (bytes <= 0) return nullptr;
  const long long size = Rounded(bytes);
  if (!Reserve(size)) return nullptr;
  void* raw = std::malloc(kHeader + static_cast<std::size_t>(size));
  if (raw == nullptr) {
    Release(size);
    return nullptr;
  }
  return Placed(raw, size);
}

void Free(void* block) {
  if (block == nullptr) return;
  Release(SizeOf(block));
  std::free(static_cast<char*>(block) - kHeader);
}

// SQLite's contract: a failed resize leaves the block as it was.
void* Realloc(void* block, int bytes) {
  if (block == nullptr) return Malloc(bytes);
  if (bytes <= 0) return nullptr;
  const long long old_size = SizeOf(block);
  const long long size = Rounded(bytes);
  if (size > old_size && !Reserve(size - old_size)) return nullptr;
  void* raw =
      std::realloc(static_cast<char*>(block) - kHeader, kHeader + static_cast<std::size_t>(size));
  if (raw == nullptr) {
    if (size > old_size) Release(size - old_size);
    return nullptr;
  }
  if (size < old_size) Release(old_size - size);
  return Placed(raw, size);
}

int Size(void* block) { return block == nullptr ? 0 : static_cast<int>(SizeOf(block)); }

int Roundup(int bytes) { return static_cast<int>(Rounded(bytes)); }

int Init(void*) { return SQLITE_OK; }

void Shutdown(void*) {}

}  // namespace

bool InstallSqliteHeap() {
  if (g_installed.load()) return true;
  static const sqlite3_mem_methods kMethods = {&Malloc,  &Free, &Realloc,  &Size,
                                               &Roundup, &Init, &Shutdown, nullptr};
  // Both or neither: SQLite's count stays on with SQLite's own allocator.
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods) != SQLITE_OK) return false;
  if (!g_thread_end_made.load() && pthread_key_create(&g_thread_end, &ThreadEnds) == 0) {
    g_thread_end_made.store(true);
  }
  if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) return false;
  g_installed.store(true);
  return true;
}

bool SqliteHeapInstalled() { return g_installed.load(); }

long long SqliteHeapInUse() {
  const Credit& credit = ThisThread();
  return g_in_use.load(std::memory_order_relaxed) - (credit.gone ? 0 : credit.bytes);
}

long long SqliteHeapBound() { return g_bound.load(std::memory_order_relaxed); }

SqliteHeapShare::SqliteHeapShare() {
  const long long before = g_bound.fetch_add(Guard::kSqliteHeapPerStore);
  FollowWithHardLimit(before, before + Guard::kSqliteHeapPerStore);
}

SqliteHeapShare::~SqliteHeapShare() {
  const long long before = g_bound.fetch_sub(Guard::kSqliteHeapPerStore);
  FollowWithHardLimit(before, before - Guard::kSqliteHeapPerStore);
}

}  // namespace Hub
}  // namespace QXR
