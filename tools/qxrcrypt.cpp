// Copyright the qxr authors.
// qxrcrypt: encrypts and decrypts texts through the crypto service, with the
// key file that QXR_CRYPTO_KEY_FILE names, and creates new key files.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "support/crypto.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "usage: qxrcrypt encrypt       encrypt standard input, write the encrypted text\n"
    "       qxrcrypt decrypt       decrypt the encrypted text on standard input\n"
    "       qxrcrypt keygen FILE   write a new random key to FILE (mode 0600)\n"
    "       qxrcrypt --help        show this text\n"
    "\n"
    "encrypt and decrypt use the key in the file that QXR_CRYPTO_KEY_FILE names\n"
    "(32 raw bytes or 64 hex digits). Exit status: 0 success, 1 failure, 2 usage.\n"
    "See qxrcrypt(1) for the whole reference.\n";

int Usage(const char* problem) {
  std::fprintf(stderr, "qxrcrypt: %s\n%s", problem, kUsage);
  return kExitUsage;
}

struct CryFreer {
  void operator()(char* buffer) const { CRY_Free(buffer); }
};
using CryBuffer = std::unique_ptr<char, CryFreer>;

// Standard input, which may be a plain text: every copy left behind by
// growth is wiped, and so is the last one.
class Input {
 public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() { Release(bytes_); }

  // False with a message on stderr when reading fails or the input is longer
  // than the service takes.
  bool ReadAll(int fd) {
    char chunk[65536];
    const bool ok = ReadChunks(fd, chunk, sizeof(chunk));
    OPENSSL_cleanse(chunk, sizeof(chunk));
    return ok;
  }

  void DropLineEnd() {
    if (size_ == 0 || bytes_[size_ - 1] != '\n') return;
    --size_;
    if (size_ > 0 && bytes_[size_ - 1] == '\r') --size_;
  }

  char* data() { return bytes_ != nullptr ? bytes_ : empty_; }
  int size() const { return static_cast<int>(size_); }

 private:
  bool ReadChunks(int fd, char* chunk, std::size_t chunk_size) {
    for (;;) {
      const ssize_t got = read(fd, chunk, chunk_size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        std::fprintf(stderr, "qxrcrypt: cannot read standard input: %s\n", std::strerror(errno));
        return false;
      }
      if (got == 0) return true;
      if (static_cast<std::size_t>(got) > INT_MAX - size_) {
        std::fprintf(stderr, "qxrcrypt: standard input is longer than %d bytes\n", INT_MAX);
        return false;
      }
      if (!Append(chunk, static_cast<std::size_t>(got))) {
        std::fprintf(stderr, "qxrcrypt: out of memory reading standard input\n");
        return false;
      }
    }
  }

  bool Append(const char* data, std::size_t size) {
    if (size_ + size > capacity_) {
      std::size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
      while (capacity < size_ + size)
        capacity = capacity > SIZE_MAX / 2 ? size_ + size : 2 * capacity;
      char* grown = static_cast<char*>(std::malloc(capacity));
      if (grown == nullptr) return false;
      if (size_ > 0) std::memcpy(grown, bytes_, size_);
      Release(bytes_);
      bytes_ = grown;
      capacity_ = capacity;
    }
    std::memcpy(bytes_ + size_, data, size);
    size_ += size;
    return true;
  }

  void Release(char* bytes) {
    if (bytes == nullptr) return;
    OPENSSL_cleanse(bytes, capacity_);
    std::free(bytes);
  }

  char* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  char empty_[1] = {'\0'};  // a writable input for the empty text
};

bool WriteAll(const char* data, std::size_t size) {
  if (size > 0 && std::fwrite(data, 1, size, stdout) != size) return false;
  return std::fflush(stdout) == 0;
}

// Names what went wrong in the user's terms and what to do about it.
int Fail(int code) {
  const char* path = std::getenv("QXR_CRYPTO_KEY_FILE");
  switch (code) {
    case CRY_E_ARGUMENT:
      std::fprintf(stderr, "qxrcrypt: standard input is too long to encrypt\n");
      break;
    case CRY_E_KEY_FILE:
      if (path == nullptr || *path == '\0') {
        std::fprintf(stderr,
                     "qxrcrypt: QXR_CRYPTO_KEY_FILE is not set; create a key with 'qxrcrypt "
                     "keygen FILE' and point the variable at it\n");
      } else {
        std::fprintf(stderr,
                     "qxrcrypt: cannot read the key file '%s' that QXR_CRYPTO_KEY_FILE names; "
                     "check that it exists and is readable, or create a key with 'qxrcrypt "
                     "keygen FILE'\n",
                     path);
      }
      break;
    case CRY_E_KEY_DATA:
      std::fprintf(stderr,
                   "qxrcrypt: the key file '%s' does not hold a key (32 raw bytes or 64 hex "
                   "digits); create a new one with 'qxrcrypt keygen FILE'\n",
                   path != nullptr ? path : "");
      break;
    case CRY_E_FORMAT:
      std::fprintf(stderr,
                   "qxrcrypt: standard input is not an encrypted text; expected '" CRY_TEXT_PREFIX
                   "' and base64, as 'qxrcrypt encrypt' writes it\n");
      break;
    case CRY_E_AUTH:
      std::fprintf(stderr,
                   "qxrcrypt: the encrypted text does not open with this key; it was made with "
                   "another key or it has been changed\n");
      break;
    case CRY_E_MEMORY:
      std::fprintf(stderr, "qxrcrypt: out of memory\n");
      break;
    default:
      std::fprintf(stderr,
                   "qxrcrypt: the crypto service failed with code %d; run with QXR_TRACE=error "
                   "for the cause\n",
                   code);
      break;
  }
  return kExitFailure;
}

int Encrypt() {
  Input input;
  if (!input.ReadAll(STDIN_FILENO)) return kExitFailure;
  char* out = nullptr;
  int length = 0;
  const int code = CRY_Encrypt(input.data(), input.size(), &out, &length, "default", "default");
  CryBuffer text(out);
  if (code != CRY_OK) return Fail(code);
  if (!WriteAll(text.get(), static_cast<std::size_t>(length)) || !WriteAll("\n", 1)) {
    std::fprintf(stderr, "qxrcrypt: cannot write standard output: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  return kExitOk;
}

int Decrypt() {
  Input input;
  if (!input.ReadAll(STDIN_FILENO)) return kExitFailure;
  input.DropLineEnd();
  char* out = nullptr;
  int length = 0;
  const int code = CRY_Decrypt(input.data(), input.size(), &out, &length);
  CryBuffer plain(out);
  if (code != CRY_OK) return Fail(code);
  if (!WriteAll(plain.get(), static_cast<std::size_t>(length))) {
    std::fprintf(stderr, "qxrcrypt: cannot write standard output: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  return kExitOk;
}

// The key and its hex form, wiped on every way out.
struct KeyText {
  unsigned char key[32];
  char hex[2 * sizeof(key) + 1];
  ~KeyText() {
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(hex, sizeof(hex));
  }
};

int Keygen(const char* path) {
  KeyText secret;
  if (RAND_bytes(secret.key, sizeof(secret.key)) != 1) {
    std::fprintf(stderr, "qxrcrypt: the random number generator failed; no key was written\n");
    return kExitFailure;
  }
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < sizeof(secret.key); ++i) {
    secret.hex[2 * i] = kDigits[secret.key[i] >> 4];
    secret.hex[2 * i + 1] = kDigits[secret.key[i] & 15];
  }
  secret.hex[sizeof(secret.hex) - 1] = '\n';

  // O_EXCL: an existing key may still be needed to open texts made with it,
  // and it also refuses a symbolic link planted at the name.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      std::fprintf(stderr,
                   "qxrcrypt: '%s' already exists; a key file is never overwritten, so choose "
                   "another name or remove the old file yourself\n",
                   path);
    } else {
      std::fprintf(stderr, "qxrcrypt: cannot create '%s': %s\n", path, std::strerror(errno));
    }
    return kExitFailure;
  }
  std::size_t written = 0;
  int error = 0;
  while (written < sizeof(secret.hex)) {
    const ssize_t put = write(fd, secret.hex + written, sizeof(secret.hex) - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error = put < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(put);
  }
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    // A cut key would be refused later anyway; better not to leave it.
    unlink(path);
    std::fprintf(stderr, "qxrcrypt: cannot write '%s': %s; no key was written\n", path,
                 std::strerror(error));
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command given");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    if (argc != 2) return Usage("--help takes no arguments");
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (command == "encrypt" || command == "decrypt") {
    if (argc != 2) {
      return Usage("encrypt and decrypt take no arguments; the text comes on standard input");
    }
    return command == "encrypt" ? Encrypt() : Decrypt();
  }
  if (command == "keygen") {
    if (argc != 3) return Usage("keygen takes one argument, the name of the new key file");
    return Keygen(argv[2]);
  }
  return Usage(("unknown command '" + command + "'").c_str());
}
