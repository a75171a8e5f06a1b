/* The size checks of mcpcore where size_t is 32 bits, as on the camera:
 * compiled with -m32, each line fails the build when its check is wrong. */
#include <linux/types.h>

#include "../mcp100_sizes.h"

/* A false condition gives the array a size of -1, which the compiler rejects, so a wrong check
   stops the build and a right one only declares an unused type. */
#define CHECK(name, cond) typedef char name[(cond) ? 1 : -1]

CHECK(size_t_is_32_bits, sizeof(size_t) == 4);

CHECK(kmalloc_small_fits, !MCP100_KMALLOC_TOO_BIG(100, 16, 0));
/* 0xFFFFFFFF less 16 and both 255 arguments is the largest first argument still accepted; the next
   line, one more, must already count as too big. */
CHECK(kmalloc_largest_fits, !MCP100_KMALLOC_TOO_BIG(0xFFFFFFFFu - 16 - 255 - 255, 255, 255));
CHECK(kmalloc_one_more_wraps, MCP100_KMALLOC_TOO_BIG(0xFFFFFFFFu - 16 - 255 - 254, 255, 255));
CHECK(kmalloc_top_wraps, MCP100_KMALLOC_TOO_BIG((size_t)-1 - 7, 0, 0));
CHECK(kmalloc_alignment_wraps, MCP100_KMALLOC_TOO_BIG((size_t)-1 - 16, 8, 0));

CHECK(consistent_small_fits, !MCP100_CONSISTENT_TOO_BIG(65521));
CHECK(consistent_largest_fits, !MCP100_CONSISTENT_TOO_BIG(0xFFFF0000u - 16));
CHECK(consistent_rounding_wraps, MCP100_CONSISTENT_TOO_BIG(0xFFFF0000u - 15));
CHECK(consistent_top_wraps, MCP100_CONSISTENT_TOO_BIG(0xFFFFFFF0u));

CHECK(bitstream_default_fits, !MCP100_BITSTREAM_TOO_BIG(720, 576));
CHECK(bitstream_zero_fits, !MCP100_BITSTREAM_TOO_BIG(0, 65536));
/* 65536 times 65536 is 2^32, which is 0 in a 32-bit size_t, so the product has to be caught before
   it wraps. */
CHECK(bitstream_product_wraps, MCP100_BITSTREAM_TOO_BIG(65536, 65536));
CHECK(bitstream_half_again_wraps, MCP100_BITSTREAM_TOO_BIG(0xAAAAAAACu, 1));
CHECK(bitstream_rounding_wraps, MCP100_BITSTREAM_TOO_BIG(0xAAAAAAAAu, 1));
CHECK(bitstream_largest_fits, !MCP100_BITSTREAM_TOO_BIG(0xAAAA0000u, 1));
CHECK(bitstream_odd_fits, !MCP100_BITSTREAM_TOO_BIG(65535, 32769));
