// Copyright the qxr authors.
// QXR::Array of QXR::String: capacities, copies, insert/remove/shift and the
// bound failures with their console line and exception text.
#include "qxr/qxrarryi.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "support/qxr_string.h"

namespace {

// Array storage is allocated with new[]; this element type makes the next
// such allocation fail so the tests can see what an array does then.
bool g_fail_next_array_new = false;

struct FlakyString : QXR::String {
  using QXR::String::String;
  static void* operator new[](std::size_t size) {
    if (g_fail_next_array_new) {
      g_fail_next_array_new = false;
      throw std::bad_alloc();
    }
    return ::operator new[](size);
  }
  static void operator delete[](void* p) noexcept { ::operator delete[](p); }
};
using FlakyArray = QXR::Array<FlakyString>;

using StrArray = QXR::Array<QXR::String>;

StrArray Make(std::initializer_list<const char*> items) {
  StrArray a;
  for (const char* item : items) a.append(QXR::String(item));
  return a;
}

std::vector<std::string> Items(const StrArray& a) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < a.getSize(); ++i) out.push_back(a[i].str());
  return out;
}

using Strings = std::vector<std::string>;

TEST(ArrayCapacity, GrowsExactlyOneSlotPerAppendBeyondEight) {
  StrArray a;
  EXPECT_EQ(a.getSize(), 0u);
  EXPECT_EQ(a.getCapacity(), 8u);
  const unsigned expected[] = {8, 8, 8, 8, 8, 8, 8, 8, 9, 10, 11, 12};
  for (unsigned i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
    a.append(QXR::String("x"));
    EXPECT_EQ(a.getCapacity(), expected[i]) << "after append " << i + 1;
    EXPECT_EQ(a.getSize(), i + 1);
  }
}

TEST(ArrayCapacity, Table) {
  struct Case {
    const char* what;
    unsigned size;
    unsigned capacity;
    StrArray array;
  };
  StrArray cleared(20);
  cleared.clear();
  StrArray reserved;
  reserved.reserveCapacity(4);
  StrArray reserved_more;
  reserved_more.reserveCapacity(30);
  StrArray grown;
  grown.grow(8);  // size + n reaches the capacity: grows to exactly 8
  StrArray grown_past;
  grown_past.grow(12);
  StrArray bulk = Make({"a", "b"});
  const QXR::String items[] = {"c", "d", "e", "f", "g", "h", "i"};
  bulk.append(items, 7);
  const Case cases[] = {
      {"Array(5)", 5, 15, StrArray(5)},
      {"Array(0)", 0, 10, StrArray(0u)},
      {"clear on capacity 20", 0, 8, cleared},
      {"reserveCapacity(4) on 8", 0, 8, reserved},
      {"reserveCapacity(30)", 0, 30, reserved_more},
      {"grow(8)", 8, 8, grown},
      {"grow(12)", 12, 12, grown_past},
      {"append 7 items to 2", 9, 9, bulk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.array.getSize(), c.size) << c.what;
    EXPECT_EQ(c.array.getCapacity(), c.capacity) << c.what;
  }
}

TEST(ArrayCapacity, ConstructedWithCountHoldsEmptyTexts) {
  StrArray a(5);
  for (unsigned i = 0; i < 5; ++i) EXPECT_TRUE(a[i] == "") << i;
}

TEST(ArrayCapacity, ReservingAllRowsFirstGivesTheSameCapacityAsOneByOne) {
  StrArray one_by_one = Make({"a", "b", "c"});
  StrArray reserved = Make({"a", "b", "c"});
  reserved.reserveCapacity(reserved.getSize() + 100);
  for (int i = 0; i < 100; ++i) {
    one_by_one.append(QXR::String("n"));
    reserved.append(QXR::String("n"));
  }
  EXPECT_EQ(one_by_one.getCapacity(), reserved.getCapacity());
  EXPECT_EQ(reserved.getCapacity(), 103u);
}

TEST(ArrayCopy, CopyKeepsCapacityAndIsIndependent) {
  StrArray source(0u);  // capacity 10
  source.reserveCapacity(12);
  source.append(QXR::String("p"));
  source.append(QXR::String("q"));
  source.append(QXR::String("r"));
  StrArray copy(source);
  EXPECT_EQ(copy.getSize(), 3u);
  EXPECT_EQ(copy.getCapacity(), 12u);
  copy[0] = "changed";
  copy.append(QXR::String("s"));
  EXPECT_EQ(Items(source), (Strings{"p", "q", "r"}));
  EXPECT_EQ(Items(copy), (Strings{"changed", "q", "r", "s"}));
  EXPECT_NE(copy.getData(), source.getData());
}

TEST(ArrayCopy, AssignmentReplacesStorageAndSelfAssignmentIsANoOp) {
  StrArray a = Make({"a", "b"});
  StrArray b(30);
  b = a;
  EXPECT_EQ(Items(b), (Strings{"a", "b"}));
  EXPECT_EQ(b.getCapacity(), a.getCapacity());
  const QXR::String* data = a.getData();
  StrArray& self = a;
  a = self;
  EXPECT_EQ(a.getData(), data);
  EXPECT_EQ(Items(a), (Strings{"a", "b"}));
}

TEST(ArrayCopy, CopyMemAssignsFrontToBack) {
  QXR::String src[] = {"1", "2", "3"};
  QXR::String dest[3];
  QXR::CopyMem(dest, src, 3);
  EXPECT_TRUE(dest[0] == "1" && dest[1] == "2" && dest[2] == "3");
  QXR::CopyMem(dest, src, 0);  // nothing for n = 0
  EXPECT_TRUE(dest[2] == "3");
}

TEST(ArrayEdit, InsertRemovePrependShift) {
  StrArray a = Make({"p", "q", "r"});
  a.insert(1, QXR::String("x"));
  EXPECT_EQ(Items(a), (Strings{"p", "x", "q", "r"}));
  a.prepend(QXR::String("y"));
  EXPECT_EQ(Items(a), (Strings{"y", "p", "x", "q", "r"}));
  a.insert(a.getSize(), QXR::String("end"));  // at size: appends
  EXPECT_EQ(Items(a), (Strings{"y", "p", "x", "q", "r", "end"}));

  StrArray b = Make({"p", "q", "r", "s"});
  b.remove(1, 2);
  EXPECT_EQ(Items(b), (Strings{"p", "s"}));
  b.remove(1);
  EXPECT_EQ(Items(b), (Strings{"p"}));
  b.remove(0, 1);
  EXPECT_EQ(b.getSize(), 0u);

  StrArray c = Make({"a", "b", "c", "d", "e"});
  c.shift(0, 2, 3);  // front to back
  EXPECT_EQ(Items(c), (Strings{"c", "d", "e", "d", "e"}));
  StrArray d = Make({"a", "b", "c", "d", "e"});
  d.shift(2, 0, 3);  // back to front
  EXPECT_EQ(Items(d), (Strings{"a", "b", "a", "b", "c"}));
}

TEST(ArrayEdit, RemoveLeavesFreedSlotsWithTheirTexts) {
  StrArray a = Make({"p", "q", "r"});
  a.remove(0);
  a.grow(1);  // the slot at the end shows its old text
  EXPECT_EQ(Items(a), (Strings{"q", "r", "r"}));
}

TEST(ArrayEdit, ElementsOfTheArrayItselfSurviveGrowth) {
  // Appending or inserting an element of the array into itself while the
  // storage is replaced must not read the released block.
  StrArray a = Make({"a", "b", "c", "d", "e", "f", "g", "h"});
  a.append(a[0]);
  EXPECT_EQ(a[8].str(), "a");
  a.insert(0, a.getData() + 7, 2);
  EXPECT_EQ(Items(a), (Strings{"h", "a", "a", "b", "c", "d", "e", "f", "g", "h", "a"}));
  a.append(a.getData(), 3);
  EXPECT_EQ(a[11].str(), "h");
  EXPECT_EQ(a[13].str(), "a");
}

struct BoundCase {
  const char* what;
  int line;
  void (*run)(StrArray&);
};

TEST(ArrayBounds, FailuresPrintTheConsoleLineThrowAndLeaveTheArray) {
  const BoundCase cases[] = {
      {"operator[] at size", 259, [](StrArray& a) { a[a.getSize()] = "x"; }},
      {"const operator[] at size", 247,
       [](StrArray& a) { (void)static_cast<const StrArray&>(a)[3]; }},
      {"insert at size + 1", 305, [](StrArray& a) { a.insert(a.getSize() + 1, QXR::String("x")); }},
      {"remove(3, 2) of four", 331, [](StrArray& a) { a.remove(3, 2); }},
      {"remove at size", 331, [](StrArray& a) { a.remove(4); }},
      {"remove with a count that wraps", 331, [](StrArray& a) { a.remove(2, 0xFFFFFFFFu); }},
  };
  for (const BoundCase& c : cases) {
    StrArray a = Make({"p", "q", "r", "s"});
    if (c.line == 247) a.remove(3);  // size 3 for the read-only access
    const std::vector<std::string> before = Items(a);
    const unsigned capacity = a.getCapacity();
    testing::internal::CaptureStdout();
    std::string message;
    try {
      c.run(a);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const QXR::IndexOutOfBoundsException& e) {
      message = e.getMessage();
    }
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console,
              "IndexOutOfBoundsException ..//qxrarryi.hpp:" + std::to_string(c.line) + "\n")
        << c.what;
    EXPECT_EQ(message, "line: " + std::to_string(c.line) + ", file: ..//qxrarryi.hpp") << c.what;
    EXPECT_EQ(Items(a), before) << c.what;
    EXPECT_EQ(a.getCapacity(), capacity) << c.what;
  }
}

// A default-constructed or cleared array has no block yet, so neither can
// fail: global arrays are initialised without running code that could throw.
// The block of 8 slots comes with the first element stored.
TEST(ArrayAllocation, EmptyArraysAllocateNothingUntilTheFirstElement) {
  static_assert(std::is_nothrow_default_constructible<FlakyArray>::value, "");
  g_fail_next_array_new = true;
  FlakyArray a;
  EXPECT_TRUE(g_fail_next_array_new) << "default construction allocated";
  EXPECT_EQ(a.getSize(), 0u);
  EXPECT_EQ(a.getCapacity(), 8u);
  EXPECT_EQ(a.getData(), nullptr);
  // Nothing that stores no element allocates either.
  a.reserveCapacity(8);
  a.grow(0);
  a.append(nullptr, 0);
  a.insert(0, nullptr, 0);
  a.remove(0, 0);
  EXPECT_TRUE(g_fail_next_array_new);
  // The first element needs the block: its failure leaves the array as it was.
  EXPECT_THROW(a.append(FlakyString("p")), std::bad_alloc);
  EXPECT_EQ(a.getSize(), 0u);
  EXPECT_EQ(a.getCapacity(), 8u);
  EXPECT_EQ(a.getData(), nullptr);
  a.append(FlakyString("p"));
  a.append(FlakyString("q"));
  EXPECT_EQ(a.getCapacity(), 8u);
  EXPECT_NE(a.getData(), nullptr);
  EXPECT_EQ(a[1].str(), "q");

  // clear releases the block and allocates none, so it cannot fail.
  g_fail_next_array_new = true;
  a.clear();
  EXPECT_TRUE(g_fail_next_array_new) << "clear allocated";
  g_fail_next_array_new = false;
  EXPECT_EQ(a.getSize(), 0u);
  EXPECT_EQ(a.getCapacity(), 8u);
  EXPECT_EQ(a.getData(), nullptr);
  a.grow(2);  // the new positions show empty texts of the new block
  EXPECT_EQ(a[1].str(), "");
  a.clear();
  a.insert(0, FlakyString("r"));
  EXPECT_EQ(a[0].str(), "r");

  // Copies of an empty array are empty arrays of the same kind.
  FlakyArray empty;
  g_fail_next_array_new = true;
  FlakyArray copy(empty);  // NOLINT(performance-unnecessary-copy-initialization): tested
  a = empty;
  EXPECT_TRUE(g_fail_next_array_new) << "copying an empty array allocated";
  g_fail_next_array_new = false;
  EXPECT_EQ(copy.getCapacity(), 8u);
  EXPECT_EQ(a.getSize(), 0u);
  EXPECT_EQ(a.getCapacity(), 8u);
}

TEST(ArrayAllocation, FailedGrowthLeavesTheArrayAsItWas) {
  FlakyArray a;
  for (const char* item : {"a", "b", "c", "d", "e", "f", "g", "h"}) a.append(FlakyString(item));
  const FlakyString* block = a.getData();
  g_fail_next_array_new = true;
  EXPECT_THROW(a.append(FlakyString("i")), std::bad_alloc);
  EXPECT_EQ(a.getData(), block);
  EXPECT_EQ(a.getSize(), 8u);
  EXPECT_EQ(a.getCapacity(), 8u);
  FlakyArray b(3);
  g_fail_next_array_new = true;
  EXPECT_THROW(b = a, std::bad_alloc);
  EXPECT_EQ(b.getSize(), 3u);
}

TEST(ArrayBounds, ExceptionMessageIsBoundedBy512Characters) {
  const std::string long_name(2000, 'f');
  QXR::IndexOutOfBoundsException e(1, long_name.c_str());
  EXPECT_EQ(std::string(e.getMessage()).size(), 511u);
}

}  // namespace
