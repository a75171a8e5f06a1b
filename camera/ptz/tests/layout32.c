/* Compiled for a 32-bit target only: the header's own layout assertions then
 * hold the port record to the loader's offsets. */
#include <ptzport/ccm_port.h>

_Static_assert(sizeof(void *) == 4, "built for a 32-bit target");
_Static_assert(offsetof(ccm_port, read_cb) + sizeof(ccm_read_fn) == 128, "record ends at 128");
