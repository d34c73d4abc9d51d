/*
 * Turns the build's TW_RELEASE_TIME macro into a constant for other code.
 */
#include <cstdint>

#include "components/light/source.h"

namespace tallwick::light {

const uint64_t kReleaseTime = TW_RELEASE_TIME;

}  // namespace tallwick::light
