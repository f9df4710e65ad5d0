// Copyright the qxr authors.
// QXR::Array, the growable array shared with the support library (used with
// QXR::String elements), QXR::CopyMem and QXR::IndexOutOfBoundsException.
//
// Layout and storage scheme are fixed because arrays cross the boundary to
// the support library by value: a heap block of exactly `capacity` element
// objects (allocated with new[], released with delete[]), then the size and
// the capacity. Growth is exact (one slot more per single append), never a
// doubling; callers that know how many elements follow reserve them first.
//
// An empty array of the initial capacity (default construction, `clear`)
// holds no block yet: its 8 slots are allocated when the first element is
// stored. So neither can fail or throw, and a global array is initialised
// without running any code when its library is loaded. Only then is the
// storage pointer null before destruction; the size is 0 and the capacity 8.
#ifndef QXR_QXRARRYI_HPP_
#define QXR_QXRARRYI_HPP_

#include <cstdio>

namespace QXR {

// Thrown on a bad position; the only exception this system throws.
class IndexOutOfBoundsException {
 public:
  IndexOutOfBoundsException(int line, const char* file) {
    std::snprintf(message_, sizeof message_, "line: %d, file: %s", line,
                  file != nullptr ? file : "");
  }
  ~IndexOutOfBoundsException() {}
  const char* getMessage() const { return message_; }

 private:
  char message_[512];
};

// Assigns src[i] to dest[i] for i from 0 to n - 1, front to back. The ranges
// must not overlap (Array::shift handles overlapping moves).
template <class T>
void CopyMem(T* dest, const T* src, unsigned n) {
  for (unsigned i = 0; i < n; ++i) dest[i] = src[i];
}

template <class T>
class Array {
 public:
  // The file name and line numbers that a bound failure reports.
  static constexpr const char* kFile = "..//qxrarryi.hpp";
  static constexpr int kLineConstAt = 247;
  static constexpr int kLineAt = 259;
  static constexpr int kLineInsert = 305;
  static constexpr int kLineRemove = 331;
  static constexpr unsigned kInitialCapacity = 8;
  static constexpr unsigned kExtraCapacity = 10;

  constexpr Array() noexcept : storage_(nullptr), size_(0), capacity_(kInitialCapacity) {}
  explicit Array(unsigned n)
      : storage_(new T[n + kExtraCapacity]), size_(n), capacity_(n + kExtraCapacity) {}
  Array(const Array& other) : storage_(nullptr), size_(0), capacity_(0) { init(other); }
  ~Array() {
    delete[] storage_;
    storage_ = nullptr;
  }

  Array& operator=(const Array& other) {
    if (storage_ != other.storage_) init(other);
    return *this;
  }

  // Becomes a copy of `other`. The copy is built before the own storage is
  // released, so a failed allocation leaves this array intact.
  void init(const Array& other) {
    T* fresh = other.storage_ != nullptr ? new T[other.capacity_] : nullptr;
    CopyMem(fresh, other.storage_, other.size_);
    delete[] storage_;
    storage_ = fresh;
    size_ = other.size_;
    capacity_ = other.capacity_;
  }

  // Empties the array to the initial capacity of 8 slots, whose block is
  // allocated when an element is next stored; cannot fail.
  void clear() noexcept {
    delete[] storage_;
    storage_ = nullptr;
    size_ = 0;
    capacity_ = kInitialCapacity;
  }

  unsigned getCapacity() const { return capacity_; }
  unsigned getSize() const { return size_; }
  const T* getData() const { return storage_; }

  void reserveCapacity(unsigned m) {
    if (m <= capacity_) return;
    T* fresh = new T[m];
    CopyMem(fresh, storage_, size_);
    delete[] storage_;
    storage_ = fresh;
    capacity_ = m;
  }

  void grow(unsigned n) {
    if (size_ + n >= capacity_) reserveCapacity(size_ + n);
    if (n > 0) allocate();
    size_ += n;
  }

  T& operator[](unsigned i) {
    if (i >= size_) fail(kLineAt);
    return storage_[i];
  }
  const T& operator[](unsigned i) const {
    if (i >= size_) fail(kLineConstAt);
    return storage_[i];
  }

  void append(const T& x) {
    if (size_ + 1 > capacity_ && owns(&x)) {
      const T copy(x);  // NOLINT(performance-unnecessary-copy-initialization): x lives in the block
                        // that growing releases
      append(copy);
      return;
    }
    reserveCapacity(size_ + 1);
    allocate();
    storage_[size_] = x;
    ++size_;
  }
  void append(const T* items, unsigned n) {
    if (size_ + n > capacity_ && owns(items)) {
      const Array copy(*this);  // the items live in the block that growing releases
      append(copy.storage_ + (items - storage_), n);
      return;
    }
    reserveCapacity(size_ + n);
    if (n > 0) allocate();
    CopyMem(storage_ + size_, items, n);
    size_ += n;
  }

  void prepend(const T& x) { prepend(&x, 1); }
  void prepend(const T* items, unsigned n) { insert(0, items, n); }

  void insert(unsigned pos, const T& x) { insert(pos, &x, 1); }
  void insert(unsigned pos, const T* items, unsigned n) {
    if (pos > size_) fail(kLineInsert);
    if (owns(items)) {
      // Items inside this array would move under the shift; copy them first.
      const Array copy(*this);
      insert(pos, copy.storage_ + (items - storage_), n);
      return;
    }
    reserveCapacity(size_ + n);
    if (n > 0) allocate();
    if (pos < size_) shift(pos + n, pos, size_ - pos);
    CopyMem(storage_ + pos, items, n);
    size_ += n;
  }

  void remove(unsigned pos) { remove(pos, 1); }
  void remove(unsigned pos, unsigned n) {
    // Written so that pos + n cannot wrap around.
    if (pos > size_ || n > size_ - pos) fail(kLineRemove);
    if (pos + n < size_) shift(pos, pos + n, size_ - pos - n);
    size_ -= n;
  }

  void shift(unsigned to, unsigned from, unsigned n) {
    if (to < from) {
      for (unsigned i = 0; i < n; ++i) storage_[to + i] = storage_[from + i];
    } else if (to > from) {
      for (unsigned i = n; i > 0; --i) storage_[to + i - 1] = storage_[from + i - 1];
    }
  }

 private:
  [[noreturn]] static void fail(int line) {
    std::printf("IndexOutOfBoundsException %s:%d\n", kFile, line);
    std::fflush(stdout);
    throw IndexOutOfBoundsException(line, kFile);
  }

  // Gives an array without a block the block of its capacity's slots.
  void allocate() {
    if (storage_ == nullptr) storage_ = new T[capacity_];
  }

  bool owns(const T* p) const {
    return storage_ != nullptr && p >= storage_ && p < storage_ + capacity_;
  }

  T* storage_;
  unsigned size_;
  unsigned capacity_;
};

}  // namespace QXR

#endif  // QXR_QXRARRYI_HPP_
