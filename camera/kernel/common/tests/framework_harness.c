/* The sensor-input framework compiled into a module of its own, with entry
 * points for its test and for the table walks of every module's test. */
#include <linux/module.h>
#include <linux/init.h>

#include "sensor_input.h"

#define HARNESS_ENTRY __attribute__((visibility("default")))

HARNESS_ENTRY int harness_atoi(const char *s)
{
    return atoi(s);
}

HARNESS_ENTRY int harness_substring(char **tokens, char *line)
{
    return substring(tokens, line, program_delims);
}

HARNESS_ENTRY int harness_line_bytes(const char *line, u8 *bytes)
{
    return program_line_bytes(line, bytes);
}

HARNESS_ENTRY int harness_run(const char *const *prog, int sleep, int doorbell)
{
    return run_program(0x90, prog, 60, sleep, doorbell);
}

HARNESS_ENTRY int harness_mode_read(int layout, char *page, char **start, off_t off, int count,
                                    int *eof, const char *const *names, unsigned int n,
                                    unsigned int mode)
{
    if (layout == 'A')
        return mode_read_a(page, start, off, count, eof, names, n, mode);
    return mode_read_b(page, start, off, count, eof, names, n, mode);
}

HARNESS_ENTRY int harness_write_number(const char *buf, unsigned long count, const char *fmt,
                                       unsigned int *value)
{
    return proc_write_number(buf, count, fmt, value);
}

static int __init harness_init(void)
{
    return 0;
}

static void __exit harness_exit(void) {}

module_init(harness_init);
module_exit(harness_exit);
MODULE_DESCRIPTION("sensor-input framework harness");
MODULE_LICENSE("GPL");
