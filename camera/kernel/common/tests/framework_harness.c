/* The sensor-input framework compiled into a module of its own, with entry
 * points for its test and for the table walks of every module's test. */
#include <linux/module.h>
#include <linux/init.h>

#include "sensor_input.h"

/* Wraps the framework's parsers, program runners, mode-file reader and write parser in
   default-visibility entry points so a test can look them up by name after loading this module,
   and drives registration and unregistration with two fixed inputs. Runner calls always use
   address 0x90 and bus argument 60, the values the test's transfer handler accepts. Loading and
   unloading the module itself does nothing; the framework state changes only through these
   entries. */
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

/* run_program shifts 0x90 right by one, so every message carries address 0x48. */
HARNESS_ENTRY int harness_run(const char *const *prog, int sleep, int doorbell)
{
    if (doorbell)
        return RunProgram_ext_9v136(0x90, prog, 60, sleep);
    return RunProgram_ext(0x90, prog, 60, sleep);
}

HARNESS_ENTRY int harness_mode_read(int layout, char *page, char **start, off_t off, int count,
                                    int *eof, const char *const *names, unsigned int n,
                                    unsigned int mode)
{
    /* 'A' picks the separated layout; any other value picks the terminated one. */
    return mode_list_read(page, start, off, count, eof,
                          layout == 'A' ? MODE_LIST_SEPARATED : MODE_LIST_TERMINATED, names, n,
                          mode);
}

HARNESS_ENTRY int harness_write_number(const char *buf, unsigned long count, unsigned int base,
                                       unsigned int *value)
{
    return proc_write_number(buf, count, base, value);
}

/* Two inputs the framework's load and unload are driven with; only one can
 * be registered at a time, as in a module. */
static const char *const harness_modes[] = {"VGA"};
/* Zero, below the one mode named, so the registration's range check passes. */
static unsigned int harness_mode;
static const unsigned short harness_src;

static void harness_describe(struct vcap_input_desc *desc)
{
    desc->sensor_id = 0x48;
}

static int harness_start(int arg)
{
    return 0;
}

/* Unset members are zero or NULL: no reset, no files and no set_mode, and first is
   FIRST_START_NONE, so registering programs nothing. */
#define HARNESS_INPUT(name)                                                                        \
    {                                                                                              \
        .chip = name, .proc_dir = name, .mode_names = harness_modes,                               \
        .n_modes = ARRAY_SIZE(harness_modes), .mode = &harness_mode, .src = &harness_src,          \
        .describe = harness_describe, .start = harness_start,                                      \
    }

static const struct sensor_input harness_inputs[2] = {HARNESS_INPUT("harness_a"),
                                                      HARNESS_INPUT("harness_b")};

HARNESS_ENTRY int harness_register(int which)
{
    return sensor_input_register(&harness_inputs[which]);
}

HARNESS_ENTRY void harness_unregister(int which)
{
    /* A negative index passes NULL, which sensor_input_unregister ignores. */
    sensor_input_unregister(which < 0 ? NULL : &harness_inputs[which]);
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
