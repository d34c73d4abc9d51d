#include "components/node/services/port_map.h"

namespace tallwick::node {

std::string PortMapError::text() const {
  switch (kind) {
    case Kind::NoRouter:
      return "no UPnP router answered";
    case Kind::NoService:
      return "the router's description has no port-mapping service";
    case Kind::Refused:
      return "the router refused the mapping: " + detail;
    case Kind::Failed:
      return "talking to the router failed: " + detail;
  }
  return detail;
}

std::string PortMapError::report_line() const {
  return "port mapping: none (" + text() + "); this node dials out only";
}

}  // namespace tallwick::node
