// The program carries the page exactly as the build made it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "web/page.h"

namespace tallwick::web {
namespace {

// A file that cannot be opened reads as an empty string, which the caller has to rule out.
std::string built(const std::string& name) {
  std::ifstream in(std::string(TW_PAGE_BUILD_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string embedded(const std::string& name) {
  const std::string path = std::string(kAssetsPrefix) + "/" + name;
  GBytes* bytes = g_resource_lookup_data(assets(), path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  // A missing entry and an empty one both come back as an empty string.
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Built from pointer and size, since the data may hold zero bytes, and copied before the unref
  // can free it.
  std::string out(data, size);
  g_bytes_unref(bytes);
  return out;
}

TEST(EmbeddedPage, HoldsEachBuiltFileByteForByte) {
  for (const char* name : {"index.html", "app.js", "style.css"}) {
    const std::string want = built(name);
    // Without this check, a file missing from both the build and the resource would compare equal
    // as two empty strings.
    ASSERT_FALSE(want.empty()) << name << " was not built";
    EXPECT_EQ(embedded(name), want) << name;
  }
}

TEST(EmbeddedPage, HoldsNothingElse) {
  char** names = g_resource_enumerate_children(assets(), std::string(kAssetsPrefix).c_str(),
                                               G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  ASSERT_NE(names, nullptr);
  std::vector<std::string> got;
  for (char** n = names; *n; ++n) got.emplace_back(*n);
  g_strfreev(names);
  // Sorted because the test relies on no enumeration order; an extra or missing name changes the
  // list and fails.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"app.js", "index.html", "style.css"}));
}

TEST(EmbeddedPage, TheIndexLoadsTheBundleFromAFile) {
  const std::string index = embedded(std::string(kIndex));
  // Matches the tag literally, so even reordered attributes fail.
  EXPECT_NE(index.find("<script defer src=\"app.js\"></script>"), std::string::npos);
}

}  // namespace
}  // namespace tallwick::web
