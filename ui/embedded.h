// Copyright the qxr authors.
// The page's files as the build embeds them (cmake/embed_files.cmake).
#ifndef QXR_UI_EMBEDDED_H_
#define QXR_UI_EMBEDDED_H_

#include <cstddef>

namespace QXR {
namespace Ui {

struct EmbeddedFile {
  const char* name;  // the file's own name, e.g. "app.js"
  const char* bytes;
  std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace Ui
}  // namespace QXR

#endif  // QXR_UI_EMBEDDED_H_
