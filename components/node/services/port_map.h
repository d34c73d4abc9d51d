// The errors of the port-mapping task.
#pragma once

#include <cstdint>
#include <string>

namespace tallwick::node {

struct PortMapError {
  enum class Kind : uint8_t { NoRouter, NoService, Refused, Failed };
  Kind kind = Kind::NoRouter;
  std::string detail;  // Refused, Failed

  std::string text() const;
  // The line the port-mapping task prints on standard error.
  std::string report_line() const;
  bool operator==(const PortMapError&) const = default;
};

}  // namespace tallwick::node
