// The embedded SLIP-39 word list text: 1,024 lower-case words, one per line.
#pragma once

namespace tallwick::platform::bitcoin::slip39 {
extern const char kWordListText[];
}  // namespace tallwick::platform::bitcoin::slip39
