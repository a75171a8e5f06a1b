/* Sizes of mcpcore's blocks, checked for wrap-around. The camera's size_t
 * and the block header's length word are 32 bits wide: a sum or product
 * that wraps would hand a huge request a small block. Every check is a
 * constant expression for constant arguments, so a 32-bit compile can
 * assert what it answers there. Include after linux/types.h. */
#ifndef MCP100_SIZES_H
#define MCP100_SIZES_H

#define MCP100_BLOCK_HEADER 16
#define MCP100_CONSISTENT_UNIT 0x10000u
#define MCP100_BITSTREAM_UNIT 0x10000u

/* fkmalloc: size + alignment + reserved + header must fit the header's
 * 32-bit word (and so a 32-bit size_t). */
#define MCP100_KMALLOC_TOO_BIG(size, alignment, reserved)                                          \
    __builtin_add_overflow_p(                                                                      \
        (size_t)(size), (size_t)(alignment) + (size_t)(reserved) + MCP100_BLOCK_HEADER, (u32)0)

/* fconsistent_alloc: size + header, rounded up to whole units. */
#define MCP100_CONSISTENT_TOO_BIG(size)                                                            \
    __builtin_add_overflow_p((u32)(size), MCP100_BLOCK_HEADER + MCP100_CONSISTENT_UNIT - 1, (u32)0)

/* The bitstream buffer: width x height x 3 / 2 (taken as p + p / 2, which is
 * the same) rounded up to whole units, every step in 32 bits as the exported
 * length is. */
#define MCP100_PIXELS(width, height) ((u32)(width) * (u32)(height))
#define MCP100_BITSTREAM_TOO_BIG(width, height)                                                    \
    (__builtin_mul_overflow_p((u32)(width), (u32)(height), (u32)0) ||                              \
     __builtin_add_overflow_p(MCP100_PIXELS(width, height), MCP100_PIXELS(width, height) / 2u,     \
                              (u32)0) ||                                                           \
     __builtin_add_overflow_p(MCP100_PIXELS(width, height) + MCP100_PIXELS(width, height) / 2u,    \
                              MCP100_BITSTREAM_UNIT - 1, (u32)0))

#endif
