// Copyright the qxr authors.
// The agents page that qxrhub serves under /ui/: its files, built into the
// program, and the headers they are served with. The page asks the hub's
// agents endpoint (GET /v1/agents) from the same origin and needs nothing
// from anywhere else.
#ifndef QXR_UI_ASSETS_H_
#define QXR_UI_ASSETS_H_

#include <string_view>
#include <vector>

namespace QXR {
namespace Ui {

// Where the page lives; "/ui" without the slash is sent there.
inline constexpr std::string_view kPrefix = "/ui/";

struct Asset {
  std::string_view body;
  std::string_view content_type;
};

// The file for the path after kPrefix: "" (and "index.html") is the page,
// "app.js" and "app.css" its script and style. Null for anything else
// (a query is not part of the name). The answer lives as long as the
// program.
const Asset* FindAsset(std::string_view name);

// The names of every file FindAsset finds, "index.html" among them (and
// not ""), in no particular order.
std::vector<std::string_view> AssetNames();

struct Header {
  std::string_view name;
  std::string_view value;
};

// What every answer under kPrefix carries: a policy that lets the page
// load only its own files and talk only to its own origin, with no inline
// script or style and no framing; no sniffing of types; no referrer.
inline constexpr Header kPageHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
     "img-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-cache"},
};

}  // namespace Ui
}  // namespace QXR

#endif  // QXR_UI_ASSETS_H_
