// Copyright the qxr authors.
// qxrhub: the hub server and its tokens; see cli.h.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "server/cli.h"

namespace {

// Where std::terminate leads: an exception that could not be thrown (no
// memory left even for it) or that no thread caught. The server ends with
// a sentence and 1, not a signal; it writes without allocating.
[[noreturn]] void EndAbnormally() {
  static const char kSentence[] =
      "qxrhub: internal failure: the server was ended, as an error could not be handled (no "
      "memory left, or a fault of the program)\n";
  std::cerr.flush();
  ssize_t ignored = write(STDERR_FILENO, kSentence, sizeof kSentence - 1);
  (void)ignored;
  _exit(1);
}

// OpenSSL's own start-up, once per process, cannot tell a failed
// allocation: it leaves a context behind that breaks at the next call. So it
// is done before main, before the program has allocated anything that could
// make it fail halfway, and its outcome is told in main.
bool g_openssl_ready = false;
[[gnu::constructor]] void ReadyOpenSsl() {
  g_openssl_ready = OPENSSL_init_ssl(0, nullptr) != 0 && RAND_status() == 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(&EndAbnormally);
  if (!g_openssl_ready) {
    static const char kNoOpenSsl[] =
        "qxrhub: OpenSSL could not be made ready (not enough memory, or no random source)\n";
    ssize_t ignored = write(STDERR_FILENO, kNoOpenSsl, sizeof kNoOpenSsl - 1);
    (void)ignored;
    return 1;
  }
  // An allocation failure while starting or reading the command line ends
  // the program with a sentence, as any other failure to start does.
  try {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    return QXR::Server::Main(words, std::cout, std::cerr);
  } catch (const std::bad_alloc&) {
    std::cerr << "qxrhub: not enough memory\n";
  } catch (const std::exception& e) {
    std::cerr << "qxrhub: internal failure: " << e.what() << '\n';
  }
  return 1;
}
