// Copyright the qxr authors.
// A scriptable host for the plug-in's tests. It defines the seven host
// operations; each case scripts what they answer and reads back every
// statement sent and every display call with all its arguments.
//
// Replies are plain texts chosen by the test: parseSoapResponseIntoArray and
// parseChildValueFromSoapResponse look the reply text up in the script and
// hand out malloc'ed copies of the scripted rows, exactly as a real host
// would, so that the plug-in's releases are checked under AddressSanitizer.
#ifndef QXR_QXR_CLI_TESTING_FAKE_HOST_H_
#define QXR_QXR_CLI_TESTING_FAKE_HOST_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace QXR {
namespace Testing {

using Value = std::optional<std::string>;  // nullopt: a null entry
using Row = std::vector<Value>;

// What parseSoapResponseIntoArray answers for one reply text.
struct ParseScript {
  int status = 0;
  std::vector<Row> rows;
};

// What parseChildValueFromSoapResponse answers for one reply text.
struct ChildScript {
  int status = 0;
  Value value;  // nullopt: the element is absent
};

// What issueSoapRequest answers for one statement.
struct SoapScript {
  int result = 0;
  std::string reply;
};

// One call of displayMsg, displayCliXmlMsg or vOutputResourceData.
struct DisplayCall {
  std::string operation;            // "displayMsg", "displayCliXmlMsg", "vOutputResourceData"
  std::string key;                  // message key or id; vOutputResourceData: ""
  bool paramsNull = false;          // the parameter list was a null pointer
  std::vector<std::string> params;  // displayMsg/displayCliXmlMsg parameters
  std::string file;
  int one = 0;    // displayMsg/vOutputResourceData fixed argument
  int count = 0;  // number of parameters or keys
  int flag = 0;   // displayMsg error flag; displayCliXmlMsg / vOutput final argument
  std::vector<std::string> keys;    // vOutputResourceData keys
  std::vector<std::string> values;  // vOutputResourceData values
};

class FakeHost {
 public:
  static FakeHost& Get();
  // Forgets every script and record; authorization granted, output succeeds.
  void Reset();

  void SetParse(const std::string& reply, ParseScript script) { parse_[reply] = std::move(script); }
  void SetChild(const std::string& reply, ChildScript script) { child_[reply] = std::move(script); }
  void SetSoap(const std::string& statement, SoapScript script) {
    soap_[statement] = std::move(script);
  }

  int authorization = 1;  // getUserAuthorization's answer
  int outputResult = 0;   // vOutputResourceData's answer
  // A reply text without a parse script parses with this status and no row.
  int unscriptedParseStatus = 0;

  std::vector<std::string> soapStatements;  // statements given to issueSoapRequest, in order
  std::vector<void*> soapContexts;          // host contexts they came with
  std::vector<DisplayCall> displays;        // display calls, in order
  std::vector<std::string> parsedReplies;   // reply texts given to parseSoapResponseIntoArray
  std::vector<int> parsedColumnCounts;      // their column counts
  int authorizationCalls = 0;

  // Internal: used by the host operations.
  const ParseScript* FindParse(const std::string& reply) const;
  const ChildScript* FindChild(const std::string& reply) const;
  const SoapScript* FindSoap(const std::string& statement) const;
  // Keeps issueSoapRequest's reply texts alive; the host owns them.
  std::vector<std::string*> ownedReplies;

 private:
  FakeHost() = default;
  std::map<std::string, ParseScript> parse_;
  std::map<std::string, ChildScript> child_;
  std::map<std::string, SoapScript> soap_;
};

}  // namespace Testing
}  // namespace QXR

#endif  // QXR_QXR_CLI_TESTING_FAKE_HOST_H_
