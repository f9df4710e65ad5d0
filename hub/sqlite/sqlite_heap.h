// Copyright the qxr authors.
// SQLite's heap, bounded by the hub's own allocator. SQLite's own count of
// the memory in use, which its hard heap limit rests on, takes one lock of
// the whole process around every allocation, and the workers of a hub
// server then queue on it; this allocator keeps the count in one atomic
// instead, which each thread draws on in chunks of 64 KiB (keeping at most
// 128 KiB unused), and refuses an allocation that would take SQLite past
// the bound, which SQLite reports as out of memory (the store's memory
// fault). The bound is Guard::kMaxSqliteHeapBytes and a share of
// Guard::kSqliteHeapPerStore for each store that is open. Guard::Harden
// accepts either bound: this one when it is installed, else SQLite's hard
// heap limit over its own count, which follows the same bound.
#ifndef QXR_HUB_SQLITE_SQLITE_HEAP_H_
#define QXR_HUB_SQLITE_SQLITE_HEAP_H_

namespace QXR {
namespace Hub {

// Hands SQLite's allocations to the bounded allocator and switches SQLite's
// own count off. Only before anything in the process uses SQLite (as
// sqlite3_config demands) and before other threads may: answers false when
// it came too late, which leaves SQLite's count and Guard's hard heap limit
// in charge. Calling it again changes nothing.
bool InstallSqliteHeap();

// Whether SQLite allocates through the bounded allocator.
bool SqliteHeapInstalled();

// The bytes SQLite holds through it now, with what the other threads keep
// for their next allocations (the calling thread's own is left out).
long long SqliteHeapInUse();

// The bound now: Guard::kMaxSqliteHeapBytes and the shares of the stores
// that are open.
long long SqliteHeapBound();

// A store's share of the bound, held for as long as the object lives (a
// store holds one for its life). Threads: any.
class SqliteHeapShare {
 public:
  SqliteHeapShare();
  ~SqliteHeapShare();
  SqliteHeapShare(const SqliteHeapShare&) = delete;
  SqliteHeapShare& operator=(const SqliteHeapShare&) = delete;
};

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_SQLITE_SQLITE_HEAP_H_
