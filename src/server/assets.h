#pragma once
// The console's style sheet and its one script, served from the server itself: the pages' policy
// allows no inline style or script and nothing from another origin.

#include <string_view>

namespace wm::server::assets {

extern const std::string_view kStyle;   // /console/static/console.css
extern const std::string_view kScript;  // /console/static/console.js

}  // namespace wm::server::assets
