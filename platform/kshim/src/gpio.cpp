// The chip's GPIO driver (fgpio): input levels a test sets, and every call
// the module makes, traced.
#include <cstdarg>
#include <cstdio>

#include "../host/kshim/kshim.h"
#include "../include/asm/arch/fgpio.h"
#include "kshim_internal.h"

namespace
{

/* Guards everything below. */
std::mutex gpio_lock;

// gpio_value is what read_data_input returns until the switch point, and gpio_then is returned
// after it; gpio_reset sets both to all ones.
unsigned int gpio_value, gpio_then;
// A gpio_switch_after of 0 means never switch; gpio_read_count counts reads since the last
// kshim_gpio_set_input or gpio_reset.
unsigned long gpio_switch_after, gpio_read_count;
// One line per traced call, returned by kshim_gpio_trace.
std::string gpio_log;

/* Call with gpio_lock held. */
void gpio_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 128-byte buffer, so vsnprintf cuts a longer line short before the newline is
// appended.
void gpio_note(const char *fmt, ...)
{
    char line[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    gpio_log += line;
    gpio_log += '\n';
}

} // namespace

namespace kshim
{

void gpio_reset()
{
    std::lock_guard<std::mutex> g(gpio_lock);
    gpio_value = gpio_then = 0xFFFFFFFFu;
    gpio_switch_after = gpio_read_count = 0;
    gpio_log.clear();
}

} // namespace kshim

extern "C" {

void set_int(int port, unsigned int mask, unsigned int enable)
{
    std::lock_guard<std::mutex> g(gpio_lock);
    gpio_note("set_int %d %#x %#x", port, mask, enable);
}

void set_data_direct(int port, unsigned int mask, unsigned int direction)
{
    std::lock_guard<std::mutex> g(gpio_lock);
    gpio_note("set_data_direct %d %#x %#x", port, mask, direction);
}

void set_int_func(unsigned int *record)
{
    std::lock_guard<std::mutex> g(gpio_lock);
    std::string words;
    // Reads exactly ten words from record, so the caller must pass at least ten.
    for (int i = 0; i < 10; i++)
        words += " " + std::to_string(record[i]);
    gpio_note("set_int_func%s", words.c_str());
}

// Port and mask are ignored, so every read sees the same level. After kshim_gpio_set_input(0x1, 2,
// 0x0), reads one and two return 0x1 and the third and later reads return 0x0.
unsigned int read_data_input(int, unsigned int)
{
    std::lock_guard<std::mutex> g(gpio_lock);
    gpio_read_count++;
    if (gpio_switch_after && gpio_read_count > gpio_switch_after)
        return gpio_then;
    return gpio_value;
}

void int_clear(int port, unsigned int mask)
{
    std::lock_guard<std::mutex> g(gpio_lock);
    gpio_note("int_clear %d %#x", port, mask);
}

void kshim_gpio_set_input(unsigned int value, unsigned long reads, unsigned int then)
{
    std::lock_guard<std::mutex> g(gpio_lock);
    gpio_value = value;
    gpio_switch_after = reads;
    gpio_then = then;
    // Restarting the count makes the switch point relative to this call.
    gpio_read_count = 0;
}

unsigned long kshim_gpio_reads(void)
{
    std::lock_guard<std::mutex> g(gpio_lock);
    return gpio_read_count;
}

const char *kshim_gpio_trace(void)
{
    std::lock_guard<std::mutex> g(gpio_lock);
    // The pointer refers into gpio_log and stays valid only until the log next changes.
    return gpio_log.c_str();
}

void kshim_gpio_clear(void)
{
    std::lock_guard<std::mutex> g(gpio_lock);
    gpio_log.clear();
}

} // extern "C"
