// Copyright the qxr authors.
// qxrhub-worker: a run worker of the hub server; see run_worker.h. It is
// started by qxrhub serve, never by hand.
#include "server/run_worker.h"

int main(int argc, char** argv) { return QXR::Server::RunWorkerMain(argc, argv); }
