// simbusctl: sets up and inspects the simulated I2C bus.
//
//   simbusctl [-b BUS] init ADDR MODEL      device with zeroed registers
//   simbusctl [-b BUS] set ADDR REG VALUE   REG may be PAGE:REG on paged models
//   simbusctl [-b BUS] get ADDR REG
//   simbusctl [-b BUS] dump ADDR
//   simbusctl [-b BUS] absent ADDR on|off
//   simbusctl [-b BUS] remove ADDR
//   simbusctl [-b BUS] log                  print the transfer log
//   simbusctl [-b BUS] clearlog
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cambase/base.h>
#include <devsim/devsim_i2c.h>

namespace
{

int usage()
{
    fprintf(stderr,
            "usage: simbusctl [-b bus] init ADDR MODEL | set ADDR REG VALUE | get ADDR REG |\n"
            "       dump ADDR | absent ADDR on|off | remove ADDR | log | clearlog\n"
            "models: plain8, word16 (and the chip models built in); REG may be PAGE:REG\n");
    return 2;
}

/* A number from 0 to max, decimal or 0x hexadecimal. */
bool parse_num(const char *text, unsigned long max, unsigned *out)
{
    long long v;
    if (cam_parse_int(text, 0, static_cast<long long>(max), 0, &v) != 0)
        return false;
    *out = static_cast<unsigned>(v);
    return true;
}

/* "0x12" or "1:0x12" (page 1, register 0x12) -> key page * 256 + register. */
bool parse_reg(const char *text, unsigned *key)
{
    const char *colon = strchr(text, ':');
    unsigned page = 0, reg;
    if (colon) {
        std::string p(text, (size_t)(colon - text));
        if (!parse_num(p.c_str(), 0xFFFF, &page))
            return false;
        text = colon + 1;
    }
    if (!parse_num(text, 0xFF, &reg))
        return false;
    *key = page * 256 + reg;
    return true;
}

int fail(const char *what)
{
    fprintf(stderr, "simbusctl: %s: %s\n", what, strerror(errno ? errno : ENXIO));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    int bus = 0;
    int i = 1;
    if (i + 1 < argc && !strcmp(argv[i], "-b")) {
        unsigned b;
        if (!parse_num(argv[i + 1], 15, &b))
            return usage();
        bus = (int)b;
        i += 2;
    }
    if (i >= argc)
        return usage();
    std::string cmd = argv[i++];
    int left = argc - i;
    char **a = argv + i;
    unsigned addr = 0, key = 0, value = 0;

    if (cmd == "log" && left == 0) {
        char path[1024];
        if (i2c_sim_log_path(bus, path, sizeof path) < 0)
            return fail("log");
        FILE *f = fopen(path, "r");
        if (!f)
            return 0;
        char line[1024];
        while (fgets(line, sizeof line, f))
            fputs(line, stdout);
        fclose(f);
        return 0;
    }
    if (cmd == "clearlog" && left == 0)
        return i2c_sim_clear_log(bus) < 0 ? fail("clearlog") : 0;

    if (left < 1 || !parse_num(a[0], 0xFF, &addr))
        return usage();
    if (cmd == "init" && left == 2)
        return i2c_sim_init(bus, addr, a[1]) < 0 ? fail("init") : 0;
    if (cmd == "set" && left == 3) {
        if (!parse_reg(a[1], &key) || !parse_num(a[2], 0xFFFF, &value))
            return usage();
        return i2c_sim_set(bus, addr, key, value) < 0 ? fail("set") : 0;
    }
    if (cmd == "get" && left == 2) {
        if (!parse_reg(a[1], &key))
            return usage();
        if (i2c_sim_get(bus, addr, key, &value) < 0)
            return fail("get");
        printf("0x%02x\n", value);
        return 0;
    }
    if (cmd == "dump" && left == 1)
        return i2c_sim_dump(bus, addr, stdout) < 0 ? fail("dump") : 0;
    if (cmd == "absent" && left == 2) {
        if (strcmp(a[1], "on") && strcmp(a[1], "off"))
            return usage();
        return i2c_sim_absent(bus, addr, !strcmp(a[1], "on")) < 0 ? fail("absent") : 0;
    }
    if (cmd == "remove" && left == 1)
        return i2c_sim_remove(bus, addr) < 0 ? fail("remove") : 0;
    return usage();
}
