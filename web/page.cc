/*
 * Forwards to the C getter declared in twpage.h; callers receive its pointer unchanged.
 */
#include "web/page.h"

extern "C" {
#include "twpage.h"
}

namespace tallwick::web {

_GResource* assets() { return twpage_get_resource(); }

}  // namespace tallwick::web
