// Copyright the qxr authors.
// The trace capture lives in the test-support library; this name stays for
// tests written against it before the move.
#include "testing/trace_capture.h"
