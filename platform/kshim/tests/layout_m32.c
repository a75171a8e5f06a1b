/* Layouts the camera's 32-bit kernel shares with the drivers outside our
 * modules: built with -m32, the build fails when one drifts. */
#include <linux/stddef.h>
#include <linux/i2c.h>
#include <asm/arch/fcap_input.h>

#if __SIZEOF_POINTER__ != 4
#error "this check is for a 32-bit build"
#endif

/* A mismatch stops the build with the given message. */
#define LAYOUT(cond, msg) _Static_assert(cond, msg)

/* In the 32-bit build: flags at 2, len at 4 and the 4-byte buf pointer at 8, 12 bytes in all. */
LAYOUT(sizeof(struct i2c_msg) == 12, "i2c_msg is 12 bytes");
LAYOUT(offsetof(struct i2c_msg, flags) == 2, "i2c_msg flags at 2");
LAYOUT(offsetof(struct i2c_msg, len) == 4, "i2c_msg len at 4");
LAYOUT(offsetof(struct i2c_msg, buf) == 8, "i2c_msg buf at 8");

/* 52 bytes is 13 words. The callbacks sit 4 bytes apart because pointers are 4 bytes in this
   build. */
LAYOUT(sizeof(struct vcap_input_desc) == 52, "vcap_input_desc is 52 bytes");
LAYOUT(offsetof(struct vcap_input_desc, sensor_id) == 4, "sensor identifier at 4");
LAYOUT(offsetof(struct vcap_input_desc, rsvd8) == 8, "word at 8");
LAYOUT(offsetof(struct vcap_input_desc, word12) == 12, "word at 12");
LAYOUT(offsetof(struct vcap_input_desc, norm) == 16, "norm at 16");
LAYOUT(sizeof(struct vcap_norm) == 8, "norm is 8 bytes");
/* Offsets inside vcap_norm; norm starts at 16, so width is byte 20 of the descriptor and height
   byte 22. */
LAYOUT(offsetof(struct vcap_norm, width) == 4, "norm width at 20");
LAYOUT(offsetof(struct vcap_norm, height) == 6, "norm height at 22");
LAYOUT(offsetof(struct vcap_input_desc, rsvd24) == 24, "word at 24");
LAYOUT(offsetof(struct vcap_input_desc, word28) == 28, "value at 28");
LAYOUT(offsetof(struct vcap_input_desc, init) == 32, "start callback at 32");
LAYOUT(offsetof(struct vcap_input_desc, module_get) == 36, "reference callback at 36");
LAYOUT(offsetof(struct vcap_input_desc, module_put) == 40, "release callback at 40");
LAYOUT(offsetof(struct vcap_input_desc, rsvd44) == 44, "word at 44");
LAYOUT(offsetof(struct vcap_input_desc, reset) == 48, "reset callback at 48");

#include <asm/arch/ftssp010.h>

/* Fixed offsets inside ftssp010_port that code outside these modules depends on. */
LAYOUT(offsetof(struct ftssp010_port, hw) == 4, "port hardware word at 4");
LAYOUT(offsetof(struct ftssp010_port, mode) == 16, "port mode word at 16");
LAYOUT(offsetof(struct ftssp010_port, card) == 44, "port card at 44");
LAYOUT(offsetof(struct ftssp010_port, private_data) == 52, "port chip record at 52");
LAYOUT(offsetof(struct ftssp010_port, codec) == 164, "port codec record at 164");
/* A single byte at an odd offset, so the fields before it must keep their exact sizes. */
LAYOUT(offsetof(struct ftssp010_port, flag273) == 273, "port flag byte at 273");
LAYOUT(offsetof(struct ftssp010_port, clock_table) == 328, "port clock table at 328");
/* Six 4-byte pointers. */
LAYOUT(sizeof(struct ftssp010_codec_ops) == 24, "codec callback table is six words");
