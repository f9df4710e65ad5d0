// Copyright the qxr authors.
