// Copyright the qxr authors.
// A run worker of the hub server: the program qxrhub-worker, a second host
// of the command plug-in beside qxrcli. It loads the plug-in once, keeps
// one store open, and runs one command at a time through the host's own
// call cycle, session and host operations (host/), its display operations
// recorded as the run's stream (host/run_stream.h) for the host that asked.
//
// The command keeps its state in process-wide globals, fresh at load and
// never reset, so that a loaded plug-in carries one run. Each run goes to a
// copy of the worker made for it (fork) before it was asked for: the copy
// finds the plug-in as just loaded and the store as just opened, and a run
// that crashes, runs past its time or past its memory bound takes only its
// copy with it. The worker watches the copy, ends it when it must, makes
// the next one and tells the server how the run ended.
//
// Between the server and a worker (run_pool.h):
//   descriptor 3, a SOCK_SEQPACKET socket, one message a packet, each a
//     word and its fields (host/run_stream.h's AppendFields):
//       worker -> server   "ready"            the plug-in is loaded, the store open
//                          "broken" REASON    it cannot serve runs; it ends
//                          "done" HOW REASON  a run ended: HOW is "ended" (its
//                                             stream is whole) or "failed" (REASON)
//       server -> worker   "run" DEADLINE     a run is on descriptor 5: watch it,
//                                             and end it at DEADLINE (RunDeadlineText)
//                          "stop"             end the run under way
//   descriptor 4, the write end of a pipe: the streams of the runs, one
//     after another, each whole once its "done" has come.
//   descriptor 5, a SOCK_SEQPACKET socket on which the server puts each run
//     before its "run" on descriptor 3, as "run" TRACE WORD... (the trace
//     classes, the command's words); the copy that waits for a run takes
//     it from there itself, so that a run starts without the worker.
//   descriptor 6, a datagram socket, which every worker of a server
//     shares: each datagram a notice for the server's log, from a copy (its
//     store moving to another host of a PostgreSQL text). Sent without
//     waiting; a notice the server cannot take at once is dropped.
// The worker ends when descriptor 3 ends.
//
// The worker never waits on a database: a PostgreSQL store is opened by
// each copy for itself, as soon as the copy is made, so that a worker
// always hears its run and ends it at its deadline whatever the database
// does.
#ifndef QXR_SERVER_RUN_WORKER_H_
#define QXR_SERVER_RUN_WORKER_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/status.h"

namespace QXR {
namespace Server {

inline constexpr int kRunControlFd = 3;
inline constexpr int kRunStreamFd = 4;
inline constexpr int kRunAskFd = 5;
inline constexpr int kRunNoteFd = 6;
// The program's file name, beside the plug-ins of the installation.
inline constexpr char kRunWorkerProgram[] = "qxrhub-worker";

struct RunWorkerConfig {
  std::string store;       // the store's location (Hub::OpenStore)
  std::string plugin_dir;  // where lib<COMMAND>.so is
  std::string command = "viewagent";
  // The whole run; each of its statements too. Zero: the store's default.
  std::chrono::milliseconds timeout{0};
  // The most memory a run's process may hold (resident).
  std::size_t memory_bytes = std::size_t{1} << 30;
};

// A run's deadline as the "run" message carries it (nanoseconds of the
// steady clock, CLOCK_MONOTONIC, which every process of the machine
// shares), and back; nullopt for a text that is none.
std::string RunDeadlineText(std::chrono::steady_clock::time_point deadline);
std::optional<std::chrono::steady_clock::time_point> ParseRunDeadline(const std::string& text);

// Why a run that its time ran out on failed: "it ran past the 2 s the hub
// allows a run".
std::string RanPastReason(std::chrono::milliseconds timeout);

// The program's words for `config`, and back.
std::vector<std::string> RunWorkerArguments(const RunWorkerConfig& config);
StatusOr<RunWorkerConfig> ParseRunWorkerArguments(const std::vector<std::string>& words);

// The whole worker program, on descriptors 3 and 4; answers the exit code.
int RunWorkerMain(int argc, char** argv);

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_RUN_WORKER_H_
