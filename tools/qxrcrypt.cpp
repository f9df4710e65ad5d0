// Copyright the qxr authors.
// qxrcrypt: encrypts and decrypts texts through the crypto service, with the
// key file that QXR_CRYPTO_KEY_FILE names, and creates new key files.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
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
#include "support/libcrypto.h"
#include "support/unique_fd.h"
#include "support/version.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;

constexpr char kUsage[] =
    "usage: qxrcrypt encrypt       encrypt standard input, write the encrypted text\n"
    "       qxrcrypt decrypt       decrypt the encrypted text on standard input\n"
    "       qxrcrypt keygen FILE   write a new random key to FILE (mode 0600)\n"
    "       qxrcrypt --help        show this text\n"
    "       qxrcrypt --version     show the version, revision and library\n"
    "\n"
    "encrypt and decrypt use the key in the file that QXR_CRYPTO_KEY_FILE names\n"
    "(32 raw bytes or 64 hex digits). Exit status: 0 success, 1 failure,\n"
    "64 usage.\n"
    "See qxrcrypt(1) for the whole reference.\n";

// Wiping that the compiler may not drop as a dead store.
void Wipe(void* bytes, std::size_t size) { explicit_bzero(bytes, size); }

int Usage(const char* problem) {
  std::fprintf(stderr, "qxrcrypt: %s\nqxrcrypt: run 'qxrcrypt --help' for the usage.\n", problem);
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
    Wipe(chunk, sizeof(chunk));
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
    Wipe(bytes, capacity_);
    std::free(bytes);
  }

  char* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  char empty_[1] = {'\0'};  // a writable input for the empty text
};

// Straight to the descriptor: a stdio buffer would keep a copy of a plain
// text in memory that is never wiped. False with errno set on failure.
bool WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = write(STDOUT_FILENO, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      return false;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

int WriteFailed() {
  std::fprintf(stderr, "qxrcrypt: cannot write standard output: %s\n", std::strerror(errno));
  return kExitFailure;
}

// Why the key file named by `path` is not taken, in terms of what to fix.
void ExplainKeyAccess(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0) {
    std::fprintf(stderr, "qxrcrypt: the key file '%s' cannot be examined: %s\n", path,
                 std::strerror(errno));
  } else if (S_ISLNK(st.st_mode)) {
    std::fprintf(stderr,
                 "qxrcrypt: the key file '%s' is a symbolic link, which is not followed; point "
                 "QXR_CRYPTO_KEY_FILE at the key file itself\n",
                 path);
  } else if (st.st_uid != geteuid() && st.st_uid != 0) {
    std::fprintf(stderr,
                 "qxrcrypt: the key file '%s' belongs to user %u; a key file must belong to you "
                 "(user %u) or to root\n",
                 path, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
  } else {
    std::fprintf(stderr,
                 "qxrcrypt: the key file '%s' has mode %04o, so others may read or change it; "
                 "allow only its owner: chmod 600 '%s'\n",
                 path, static_cast<unsigned>(st.st_mode & 07777), path);
  }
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
        struct stat st {};
        const bool other_kind = lstat(path, &st) == 0 && !S_ISREG(st.st_mode);
        std::fprintf(stderr,
                     "qxrcrypt: cannot read the key file '%s' that QXR_CRYPTO_KEY_FILE names%s; "
                     "check that it exists and is readable, or create a key with 'qxrcrypt "
                     "keygen FILE'\n",
                     path, other_kind ? " (it is not a regular file)" : "");
      }
      break;
    case CRY_E_KEY_ACCESS:
      ExplainKeyAccess(path != nullptr ? path : "");
      break;
    case CRY_E_KEY_WEAK:
      std::fprintf(stderr,
                   "qxrcrypt: the key file '%s' holds a weak key (all its bytes are equal); "
                   "create a new one with 'qxrcrypt keygen FILE'\n",
                   path != nullptr ? path : "");
      break;
    case CRY_E_LIBRARY:
      std::fprintf(stderr,
                   "qxrcrypt: the cryptographic library %s cannot be loaded; install OpenSSL's "
                   "libcrypto (run with QXR_TRACE=error for the cause)\n",
                   QXR::Crypto::LibraryName());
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
    return WriteFailed();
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
  if (!WriteAll(plain.get(), static_cast<std::size_t>(length))) return WriteFailed();
  return kExitOk;
}

// The key and its hex form, wiped on every way out.
struct KeyText {
  unsigned char key[32];
  char hex[2 * sizeof(key) + 1];
  ~KeyText() {
    Wipe(key, sizeof(key));
    Wipe(hex, sizeof(hex));
  }
};

// Fills `bytes` from the kernel's random source; false with errno set.
bool RandomBytes(unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t got = getrandom(bytes, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// The whole of `size` bytes at `data` to `fd`; 0 or the errno.
int WriteFd(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return put < 0 ? errno : EIO;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return 0;
}

// The folder that holds `path`, where the key's temporary file must live so
// that linking it to its name is one step on one file system.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int CannotCreate(const char* path, int error) {
  if (error == EEXIST) {
    std::fprintf(stderr,
                 "qxrcrypt: '%s' already exists; a key file is never overwritten, so choose "
                 "another name or remove the old file yourself\n",
                 path);
  } else {
    std::fprintf(stderr, "qxrcrypt: cannot create '%s': %s; no key was written\n", path,
                 std::strerror(error));
  }
  return kExitFailure;
}

// A temporary file of the folder without a name (O_TMPFILE): a run that is
// killed before the key is complete leaves nothing behind. -1 with errno
// EOPNOTSUPP (or EISDIR on old kernels) where the file system cannot.
int OpenUnnamed(const std::string& folder) {
  return open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

// Gives the complete unnamed file its name; link(2) never replaces an
// existing name, so EEXIST reports a file (or a planted link) that is kept.
int LinkUnnamed(int fd, const char* path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT || access("/proc/self/fd", F_OK) == 0) return errno;
  // Without /proc; this form needs the right to open files by handle.
  return linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// Where unnamed files are not supported: a named temporary file beside the
// key, with the signals that end a run held back until it is linked or
// removed again, so that only a kill that cannot be caught leaves it.
int KeygenNamed(const std::string& folder, const char* path, const KeyText& secret) {
  sigset_t ending, previous;
  sigemptyset(&ending);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ}) sigaddset(&ending, signal);
  sigprocmask(SIG_BLOCK, &ending, &previous);
  std::string temporary = folder + "/.qxrcrypt-key.XXXXXX";
  QXR::UniqueFd fd(mkostemp(&temporary[0], O_CLOEXEC));  // mode 0600
  int error = fd.get() < 0 ? errno : 0;
  const bool created = error == 0;
  if (error == 0) error = WriteFd(fd.get(), secret.hex, sizeof(secret.hex));
  if (error == 0 && fsync(fd.get()) != 0) error = errno;
  if (created && !fd.Close() && error == 0) error = errno;
  if (error == 0 && link(temporary.c_str(), path) != 0) error = errno;
  // The temporary name is ours: this run made it a moment ago.
  if (created) unlink(temporary.c_str());
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

int Keygen(const char* path) {
  KeyText secret;
  if (!RandomBytes(secret.key, sizeof(secret.key))) {
    std::fprintf(stderr, "qxrcrypt: the random number generator failed: %s; no key was written\n",
                 std::strerror(errno));
    return kExitFailure;
  }
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < sizeof(secret.key); ++i) {
    secret.hex[2 * i] = kDigits[secret.key[i] >> 4];
    secret.hex[2 * i + 1] = kDigits[secret.key[i] & 15];
  }
  secret.hex[sizeof(secret.hex) - 1] = '\n';

  const std::string folder = FolderOf(path);
  // The key is complete and on disk before it gets its name, and the name
  // never replaces anything: an existing key may still be needed to open
  // texts made with it.
  QXR::UniqueFd fd(OpenUnnamed(folder));
  int error = 0;
  if (fd.get() < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR) return CannotCreate(path, errno);
    error = KeygenNamed(folder, path, secret);
  } else {
    error = WriteFd(fd.get(), secret.hex, sizeof(secret.hex));
    if (error == 0 && fsync(fd.get()) != 0) error = errno;
    if (error == 0) error = LinkUnnamed(fd.get(), path);
    if (!fd.Close() && error == 0) error = errno;
  }
  if (error != 0) return CannotCreate(path, error);
  // The new name is durable only once its folder is on disk too.
  QXR::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || fsync(dir.get()) != 0) {
    std::fprintf(stderr,
                 "qxrcrypt: the key was written to '%s', but its folder cannot be "
                 "flushed to disk: %s\n",
                 path, std::strerror(errno));
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away is a failed write with a sentence, not a signal.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return Usage("no command given");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    if (argc != 2) return Usage("--help takes no arguments");
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (command == "--version") {
    if (argc != 2) return Usage("--version takes no arguments");
    // Asking the version loads the library, as encrypting would.
    std::fputs(QXR::VersionText("qxrcrypt", {QXR::Crypto::LibraryVersion()}).c_str(), stdout);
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
