// libptz_oak: Honeywell equipment, which takes Pelco-D frames but reaches
// patterns, vector scans, auto focus and auto iris through reserved presets.
// Pending input is read away before each frame.
#include <ptz/ptz_common.h>

using namespace ptz;

namespace
{
const char kName[] = "Honeywell";
const PelcoDVariant kHoneywell = {true, {/*drain=*/true, /*print=*/true}};
} // namespace

extern "C" {

PTZ_PLAIN_PLUGIN_EXPORTS(kName)

PTZ_PELCO_D_EXPORTS(kHoneywell)

/* Patterns 1..3 are presets 80..82. */
int ccm_pattern(ccm_port *port, int address, int pattern)
{
    if (pattern < 1 || pattern > 3)
        return -1;
    return pelco_d_goto_preset(kHoneywell, port, address, 79 + pattern);
}

/* Vector scans 1..6 are presets 83..88. */
int ccm_vectorscan(ccm_port *port, int address, int scan)
{
    if (scan < 1 || scan > 6)
        return -1;
    return pelco_d_goto_preset(kHoneywell, port, address, 82 + scan);
}

} // extern "C"
