// The program's version text, compiled in.
#pragma once

namespace tallwick::app_core {

inline constexpr char kVersion[] = "0.2.4";

}  // namespace tallwick::app_core
