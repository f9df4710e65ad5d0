// Copyright the qxr authors.
// Entry of the qxrcli program; everything else lives in the qxrhost library.
#include <iostream>

#include "host/program.h"

int main(int argc, char** argv) {
  QXR::Host::PrepareProcess();
  return QXR::Host::Main(argc, argv, std::cout, std::cerr);
}
