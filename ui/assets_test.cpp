// Copyright the qxr authors.
// The agents page as qxrhub serves it: every file built in byte for byte,
// found by its name only, and nothing in it that the page's policy would
// stop or that would load from elsewhere.
#include "ui/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "testing/files.h"

namespace QXR {
namespace Ui {
namespace {

std::string Source(const std::string& name) {
  return Testing::ReadFile(std::string(QXR_UI_SOURCE_DIR) + "/web/" + name);
}

TEST(UiAssetsTest, EachFileIsServedAsItIsWithItsType) {
  const struct {
    std::string name;
    std::string file;
    std::string type;
  } cases[] = {
      {"", "index.html", "text/html; charset=utf-8"},
      {"index.html", "index.html", "text/html; charset=utf-8"},
      {"app.js", "app.js", "text/javascript; charset=utf-8"},
      {"app.css", "app.css", "text/css; charset=utf-8"},
      {"icon.svg", "icon.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    const Asset* asset = FindAsset(c.name);
    ASSERT_NE(asset, nullptr) << c.name;
    const std::string expected = Source(c.file);
    ASSERT_FALSE(expected.empty()) << c.file;
    EXPECT_EQ(asset->body, expected) << c.name;
    EXPECT_EQ(asset->content_type, c.type) << c.name;
  }
}

TEST(UiAssetsTest, TheNamesAreThoseFound) {
  std::vector<std::string_view> names = AssetNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string_view>{"app.css", "app.js", "icon.svg", "index.html"}));
  for (std::string_view name : names) EXPECT_NE(FindAsset(name), nullptr) << name;
}

TEST(UiAssetsTest, OtherNamesAreNotFound) {
  for (const char* name : {"app", "APP.JS", "/app.js", "../app.js", "web/app.js", "app.js?x=1",
                           "index.html/", ".", "..", "embedded.h"}) {
    EXPECT_EQ(FindAsset(name), nullptr) << name;
  }
  EXPECT_EQ(FindAsset(std::string_view("app.js\0", 7)), nullptr);
}

// The policy allows only the page's own files, no inline script or style
// and no handlers in attributes: a page that needed them would break under
// it, so none may be there.
TEST(UiAssetsTest, ThePageNeedsNothingThePolicyForbids) {
  const std::string page(FindAsset("")->body);
  const std::string script(FindAsset("app.js")->body);
  const std::string style(FindAsset("app.css")->body);
  for (const std::string* text : {&page, &script, &style}) {
    EXPECT_EQ(text->find("http://"), std::string::npos);
    EXPECT_EQ(text->find("https://"), std::string::npos);
    EXPECT_EQ(text->find("url("), std::string::npos) << "no fonts or images from anywhere";
    EXPECT_EQ(text->find("@import"), std::string::npos);
  }
  EXPECT_TRUE(std::regex_search(page, std::regex("<script src=\"app.js\" defer></script>")));
  EXPECT_FALSE(std::regex_search(page, std::regex("<script(?![^>]*\\bsrc=)"))) << "inline script";
  EXPECT_FALSE(std::regex_search(page, std::regex("<style"))) << "inline style";
  EXPECT_FALSE(std::regex_search(page, std::regex("\\sstyle\\s*="))) << "style attribute";
  EXPECT_FALSE(std::regex_search(page, std::regex("\\son[a-z]+\\s*=", std::regex::icase)))
      << "handler attribute";
  // Values reach the page as text only.
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                           "eval(", "new Function"}) {
    EXPECT_EQ(script.find(sink), std::string::npos) << sink;
  }
  EXPECT_EQ(script.find("localStorage"), std::string::npos) << "the token stays in the tab";
}

TEST(UiAssetsTest, ThePolicyKeepsThePageToItsOwnOrigin) {
  std::string policy;
  for (const Header& h : kPageHeaders) {
    if (h.name == "Content-Security-Policy") policy = std::string(h.value);
  }
  for (const char* part : {"default-src 'none'", "script-src 'self'", "style-src 'self'",
                           "connect-src 'self'", "frame-ancestors 'none'", "base-uri 'none'"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
}

}  // namespace
}  // namespace Ui
}  // namespace QXR
