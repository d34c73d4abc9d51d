// The page the program shows: its files embedded as a GResource, served by
// the window layer from kAssetsPrefix.
#pragma once

#include <string_view>

struct _GResource;

namespace tallwick::web {

inline constexpr std::string_view kAssetsPrefix = "/twpage";
inline constexpr std::string_view kIndex = "index.html";

// The embedded files; the same resource for the whole run.
_GResource* assets();

}  // namespace tallwick::web
