// regvisor's client role: one command line becomes one sensor pipe line.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <cambase/base.h>
#include <camutil/camutil.h>
#include <nvram/nvram.h>
#include <regvisor/regvisor.h>

namespace
{

const char *const usage_lines[] = {
    "Usage : ",
    "======================================",
    "regvisor [-s|g|i|d|D] func [value]",
    "options :",
    "   s           : set",
    "   g           : get",
    "   i           : increase",
    "   d           : decrease",
    "   D           : Daemon",
    " func :",
    "   agc       \t: 2/4/8/16/32/64/128",
    "   video       : yes/no or 1/0",
    "   brightness  : value range 0 ~ 100",
    "   contrast    : value range 0 ~ 100",
    "   sharpness   : value range 0 ~ 100",
    "   saturation  : value range 0 ~ 100",
    "   exposure    : value range 1 ~ 24(1/120,2/120,...,24/120)",
    "   xoffset     : value range -8 ~ 8",
    "   yoffset     : value range -8 ~ 8",
    "   ae          : yes/no or 1/0",
    "   awb         : 0(hold)/1(auto)/2(a light)",
    "   AntiBlooming: yes/no or 1/0",
    "   mirror      : yes/no or 1/0",
    "   flip        : yes/no or 1/0",
    "   night       : yes/no or 1/0",
    "   frequency   : 50 or 60",
    "   ir          : yes/no or 1/0",
    "   addr        : Set/Get register address",
    "   initialize  : initialize all value from nvram",
    "   outdoor     : yes/no or 1/0",
    "   ai          : yes/no or 0/1/2(Full Close)",
    "   default     : set default value",
    "Example : ",
    "   query reg 0x3b      : regvisor -g 0x3b",
    "   query reg 0x3b-0x3f : regvisor -g 0x3b-0x3f",
};

/* A value as typed: "0x.." hexadecimal, else decimal with an optional '-';
 * nothing may follow it. The line to the daemon carries an int, so a value
 * beyond int is no value (it would arrive wrapped). */
bool whole_number(const char *text, long *value)
{
    long long v;
    if (cam_parse_int(text, INT_MIN, INT_MAX, 0, &v) < 0)
        return false;
    *value = (long)v;
    return true;
}

/* "yes"/"no", else the number (regvisor_check_args refuses what is none). */
int parse_set_value(const char *text)
{
    if (!strcasecmp(text, "yes"))
        return 1;
    if (!strcasecmp(text, "no"))
        return 0;
    long v = 0;
    return whole_number(text, &v) ? (int)v : 0;
}

/* A register field: "0x" and hexadecimal digits naming 0x00 to 0xff. */
bool register_in_range(const char *text)
{
    long v = -1;
    return !strncasecmp(text, "0x", 2) && whole_number(text, &v) && v >= 0 && v <= 0xFF;
}

/* A line end or other control character in a function name would let one
 * command line inject further pipe commands. */
bool clean_name(const char *name)
{
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        if (*p < 0x20 || *p == 0x7F)
            return false;
    return true;
}

} // namespace

extern "C" void regvisor_usage(FILE *out)
{
    for (const char *line : usage_lines)
        fprintf(out, "%s\n", line);
}

extern "C" int regvisor_parse_args(int argc, char **argv, RegvisorArgs *a)
{
    // Zeroed first, so pointers start null and value, mask and daemon start at 0. Options are read
    // left to right and a later option overwrites an earlier one's mode and func.
    memset(a, 0, sizeof *a);
    int i = 1;
    while (i < argc) {
        const char *w = argv[i];
        // The word after the option, or null when the option is the last word of argv.
        const char *func = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(w, "-s")) {
            if (!func)
                return -1;
            // initialize and default take no value, so only the option and this word are consumed.
            if (!strcmp(func, "initialize") || !strcmp(func, "default")) {
                a->mode = !strcmp(func, "initialize") ? RV_MODE_INIT : RV_MODE_DEFAULT;
                a->func = func;
                i += 2;
                continue;
            }
            // A set needs a value word at i + 2; without it the whole command line is refused.
            if (i + 2 >= argc)
                return -1;
            a->mode = RV_MODE_SET;
            a->func = func;
            // The raw text is kept beside the converted number so that regvisor_check_args can
            // tell a typed 0 from a word that parse_set_value turned into 0.
            a->value = parse_set_value(argv[i + 2]);
            a->value_text = argv[i + 2];
            i += 3;
        } else if (!strcmp(w, "-ss")) {
            // Exactly ten words are accepted: the program, -ss, mask and seven numbers. Together
            // with i + 8 < argc this forces -ss to be argv[1], e.g. i = 1 gives 9 < 10.
            if (argc != 10 || !func || strcmp(func, "mask") || i + 8 >= argc)
                return -1;
            a->mode = RV_MODE_SET;
            a->func = func;
            for (int k = 0; k < 7; k++) {
                long v = 0;
                // Only the first word that is not a number is remembered; its slot, like any later
                // bad one, stays 0. The error is reported by regvisor_check_args, not here.
                if (!whole_number(argv[i + 2 + k], &v) && !a->bad_mask)
                    a->bad_mask = argv[i + 2 + k];
                a->mask[k] = (int)v;
            }
            i += 9;
        } else if (!strcmp(w, "-g") || !strcmp(w, "-i") || !strcmp(w, "-d")) {
            if (!func)
                return -1;
            // The mode is chosen by the option's second letter: g, i, else d.
            a->mode = w[1] == 'g' ? RV_MODE_GET : w[1] == 'i' ? RV_MODE_INC : RV_MODE_DEC;
            a->func = func;
            i += 3;
        } else if (!strcmp(w, "-D")) {
            a->daemon = 1;
            i += 2;
        } else if (!strcmp(w, "initialize")) {
            a->mode = RV_MODE_INIT;
            i += 2;
        } else if (!strcmp(w, "default")) {
            a->mode = RV_MODE_DEFAULT;
            i += 2;
        } else {
            return -1;
        }
    }
    // A daemon start needs neither mode nor func, so the remaining checks are skipped.
    if (a->daemon)
        return 0;
    if (a->mode == RV_MODE_NONE)
        return -1;
    // Checked after the loop, so the func that finally won is the one tested.
    if (a->func && !clean_name(a->func))
        return -1;
    return 0;
}

extern "C" int regvisor_check_args(const RegvisorArgs *a, char *msg, size_t cap)
{
    // Bare initialize, bare default and -D carry no func, so there is nothing to check.
    if (a->daemon || !a->func)
        return 0;
    if (a->bad_mask) {
        snprintf(msg, cap, "regvisor: value %s is not a number", a->bad_mask);
        return -1;
    }
    long value = 0;
    bool numeric = true;
    // yes and no are the only non-numbers a set may carry; any other word must pass whole_number,
    // e.g. "abc" is refused while "-3" passes here.
    if (a->mode == RV_MODE_SET && a->value_text && strcasecmp(a->value_text, "yes") &&
        strcasecmp(a->value_text, "no")) {
        numeric = whole_number(a->value_text, &value);
        if (!numeric) {
            snprintf(msg, cap, "regvisor: value %s is not a number", a->value_text);
            return -1;
        }
    }
    // Named functions such as brightness stop here. Only a field starting "0x" gets the register
    // checks below.
    if (strncasecmp(a->func, "0x", 2))
        return 0;
    /* A register field: one register, or for a get a range of two. */
    char first[32] = "", last[32] = "";
    // A range is only split for a get. A set of "0x3b-0x3f" is tested as one register, and
    // whole_number refuses it.
    const char *dash = a->mode == RV_MODE_GET ? strchr(a->func, '-') : nullptr;
    bool ok;
    if (dash) {
        snprintf(first, sizeof first, "%.*s", (int)(dash - a->func), a->func);
        snprintf(last, sizeof last, "%s", dash + 1);
        // The length test makes sure neither half was cut short by the 32-byte copies. A longer
        // field could otherwise pass on a truncated prefix.
        ok = strlen(a->func) < sizeof first && register_in_range(first) && register_in_range(last);
    } else {
        ok = register_in_range(a->func);
    }
    if (!ok) {
        snprintf(msg, cap, "regvisor: register %s is outside 0x00 to 0xff", a->func);
        return -1;
    }
    // For yes/no, value stays 0 and passes. "0x1ff" gives 511 and passes, while "-1" or "0x10000"
    // is refused.
    if (a->mode == RV_MODE_SET && a->value_text && (value < 0 || value > 0xFFFF)) {
        snprintf(msg, cap, "regvisor: value %s for register %s is outside 0 to 0xffff",
                 a->value_text, a->func);
        return -1;
    }
    return 0;
}

extern "C" int regvisor_client_line(const RegvisorArgs *a, char *out, size_t cap)
{
    int n;
    switch (a->mode) {
    case RV_MODE_SET:
        // Only mask sends seven numbers, filled by the -ss branch; any other set sends the single
        // value.
        if (!strcmp(a->func, "mask"))
            n = snprintf(out, cap, "SENSOR:%s:SET:%d:%d:%d:%d:%d:%d:%d\n", a->func, a->mask[0],
                         a->mask[1], a->mask[2], a->mask[3], a->mask[4], a->mask[5], a->mask[6]);
        else
            n = snprintf(out, cap, "SENSOR:%s:SET:%d\n", a->func, a->value);
        break;
    case RV_MODE_GET:
        n = snprintf(out, cap, "SENSOR:%s:GET\n", a->func);
        break;
    case RV_MODE_INC:
        n = snprintf(out, cap, "SENSOR:%s:INC\n", a->func);
        break;
    case RV_MODE_DEC:
        n = snprintf(out, cap, "SENSOR:%s:DEC\n", a->func);
        break;
    case RV_MODE_INIT:
        n = snprintf(out, cap, "SENSOR:INIT:SET\n");
        break;
    case RV_MODE_DEFAULT:
        n = snprintf(out, cap, "SENSOR:DEFAULT:SET\n");
        break;
    default:
        return -1;
    }
    // snprintf returns the length it wanted to write, so n >= cap means the line was cut. A cut
    // line is refused rather than sent.
    return n < 0 || (size_t)n >= cap ? -1 : 0;
}

extern "C" int regvisor_client(const RegvisorArgs *a)
{
    char line[1024];
    // Only a long func can overflow the 1024 bytes, since every other part of the line is short.
    if (regvisor_client_line(a, line, sizeof line) < 0) {
        fprintf(stderr, "regvisor: command too long\n");
        return 1;
    }
    // The key is set to Check before the command is sent. Otherwise the wait below could read an
    // OK or Fail left over from an earlier run.
    if (a->mode == RV_MODE_INIT)
        nvram_set_no_modify_flag(SENSOR_READY_KEY, "Check");
    send_pipe_msg(SENSOR_PIPE, line); /* a failed send is not reported */
    // Only initialize waits: up to 20 sleeps of one second while the key still reads check, so
    // about 20 s at most. The result is 0 whether or not the daemon answered.
    if (a->mode != RV_MODE_INIT)
        return 0;
    /* The daemon replaces "Check" with "OK" or "Fail" when it is done. */
    for (int sleeps = 0; sleeps < 20 && !strcasecmp(nvram_safe_get(SENSOR_READY_KEY), "check");
         sleeps++)
        cam_sleep_ms(1000);
    return 0;
}
