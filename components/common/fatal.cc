/*
 * Holds the message and source position of a fatal error, and builds the position text,
 * "file:line:column", only when asked for it.
 */
#include "components/common/fatal.h"

#include <fmt/format.h>

#include <utility>

namespace tallwick::common {

Fatal::Fatal(std::string message, const char* file, unsigned line, unsigned column, const char* function)
    : message_(std::move(message)), file_(file), line_(line), column_(column), function_(function) {}

std::string Fatal::place() const { return fmt::format("{}:{}:{}", file_, line_, column_); }

}  // namespace tallwick::common
