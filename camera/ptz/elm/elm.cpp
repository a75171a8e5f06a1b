// libptz_elm: heads and cameras speaking the Pelco-D protocol. One frame per
// request, no replies read.
#include <ptz/ptz_common.h>

using namespace ptz;

namespace
{
const char kName[] = "Pelco-D";
const PelcoDVariant kPelcoD = {false, {/*drain=*/false, /*print=*/true}};
} // namespace

extern "C" {

PTZ_PLAIN_PLUGIN_EXPORTS(kName)

PTZ_PELCO_D_EXPORTS(kPelcoD)

} // extern "C"
