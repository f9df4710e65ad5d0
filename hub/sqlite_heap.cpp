// Copyright the qxr authors.
// The bounded allocator under SQLite (sqlite_heap.h). Each block carries its
// size in a header of its own, so that freeing and resizing know what to
// give back to the count; the header keeps malloc's alignment, which is
// more than SQLite's eight bytes.
#include "hub/sqlite_heap.h"

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "hub/guard.h"

namespace QXR {
namespace Hub {
namespace {

constexpr std::size_t kHeader = alignof(std::max_align_t);
static_assert(kHeader >= sizeof(long long));

// Relaxed: the count only bounds; it orders nothing else. A line of its
// own, so that every allocation does not also fetch the flag's.
alignas(64) std::atomic<long long> g_in_use{0};
alignas(64) std::atomic<bool> g_installed{false};

long long Rounded(int bytes) { return (static_cast<long long>(bytes) + 7) & ~7ll; }

// Counts `bytes` more, unless that would pass the bound.
bool Reserve(long long bytes) {
  const long long now = g_in_use.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (now > Guard::kMaxSqliteHeapBytes) {
    g_in_use.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void Release(long long bytes) { g_in_use.fetch_sub(bytes, std::memory_order_relaxed); }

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
  void* raw = std::realloc(static_cast<char*>(block) - kHeader, kHeader + static_cast<std::size_t>(size));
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
  static const sqlite3_mem_methods kMethods = {&Malloc, &Free,  &Realloc,  &Size,
                                               &Roundup, &Init, &Shutdown, nullptr};
  // Both or neither: SQLite's count stays on with SQLite's own allocator.
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods) != SQLITE_OK) return false;
  if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) return false;
  g_installed.store(true);
  return true;
}

bool SqliteHeapInstalled() { return g_installed.load(); }

long long SqliteHeapInUse() { return g_in_use.load(std::memory_order_relaxed); }

}  // namespace Hub
}  // namespace QXR
