#include "components/node/services/port_map.h"

#include <gtest/gtest.h>

namespace tallwick::node {
namespace {

TEST(PortMapError, Texts) {
  struct Case {
    PortMapError e;
    const char* text;
  } table[] = {
      {{PortMapError::Kind::NoRouter, {}}, "no UPnP router answered"},
      {{PortMapError::Kind::NoService, {}}, "the router's description has no port-mapping service"},
      {{PortMapError::Kind::Refused, "718 ConflictInMappingEntry"},
       "the router refused the mapping: 718 ConflictInMappingEntry"},
      {{PortMapError::Kind::Failed, "connection refused"},
       "talking to the router failed: connection refused"},
  };
  for (const auto& c : table) EXPECT_EQ(c.e.text(), c.text);
  EXPECT_EQ(table[0].e.report_line(),
            "port mapping: none (no UPnP router answered); this node dials out only");
}

}  // namespace
}  // namespace tallwick::node
