// Copyright the qxr authors.
// Test fixtures of the host; see test_hub.h.
#include "host/test_hub.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "hub/files/hub_writer.h"
#include "hub/wire/soap.h"

namespace QXR {
namespace Host {
namespace Testing {

// Builds hub files on disk from SQL text and stands in for a hub from a script. A file gets the
// schema first and the caller's SQL second, so that INSERTs find their tables. The scripted link
// looks up the exact statement text in state it shares with the test, which fills in the answers
// and reads back what was sent.
void WriteHubFile(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite may hand back a handle even when opening fails, so it is owned before the check that
  // can return early.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, &sqlite3_close);
  ASSERT_EQ(rc, SQLITE_OK) << "cannot create " << path;
  for (const std::string& text : {std::string(Hub::HubSchemaSql()), sql}) {
    char* error = nullptr;
    rc = sqlite3_exec(db.get(), text.c_str(), nullptr, nullptr, &error);
    std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    ASSERT_EQ(rc, SQLITE_OK) << message << "\nin: " << text;
  }
}

HubAnswer ScriptedHubLink::Run(std::string_view statement) {
  shared_->sent.emplace_back(statement);
  auto it = shared_->answers.find(std::string(statement));
  if (it != shared_->answers.end()) {
    // A scripted fault reply carries its reason, as a real link's does.
    HubAnswer answer = it->second;
    // With any other status the scripted answer goes back untouched.
    if (answer.status == 0) answer.fault = Hub::FaultReason(answer.reply).value_or("");
    return answer;
  }
  return HubAnswer{0, "<Envelope><Body><SelectResponse/></Body></Envelope>"};
}

std::string SourceMessageDir() { return std::string(QXR_SOURCE_DIR) + "/share/messages"; }

}  // namespace Testing
}  // namespace Host
}  // namespace QXR
