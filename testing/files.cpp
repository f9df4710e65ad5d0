// Copyright the qxr authors.
// Test support: whole files in and out.
#include "testing/files.h"

#include <fstream>
#include <iterator>

namespace QXR {
namespace Testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace Testing
}  // namespace QXR
