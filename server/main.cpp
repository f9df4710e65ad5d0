// Copyright the qxr authors.
// qxrhub: the hub server and its tokens; see cli.h.
#include <iostream>
#include <string>
#include <vector>

#include "server/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return QXR::Server::Main(words, std::cout, std::cerr);
}
