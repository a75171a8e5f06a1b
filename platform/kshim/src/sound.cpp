// Sound: the chip's audio port driver (FTSSP010), which hands out the one
// port with its card, and the ALSA core's card registration and text info
// entries, which appear as /proc/asound files.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "../host/kshim/kshim.h"
#include "../include/asm/arch/ftssp010.h"
#include "../include/linux/err.h"
#include "../include/asm/uaccess.h"
#include "../include/sound/core.h"
#include "../include/sound/info.h"
#include "kshim_internal.h"

namespace
{

/* Guards everything below. */
std::mutex sound_lock;

// The one port handed out by probe. It is null until a probe succeeds and null again after
// ftssp010_ssp_remove; while it is set, a second probe gets -EBUSY.
ftssp010_port *ssp_port;
// Static card that the port points at. Each successful probe clears it and names it, so the card
// needs no freeing of its own.
snd_card ssp_card;
// Last value given to ftssp010_ssp_hw_init, read back by kshim_ssp_hw_init_arg. sound_reset sets
// it to 0.
unsigned long ssp_hw_arg;
// When nonzero, every probe returns it as an error pointer. It stays set until
// kshim_ssp_fail_probe changes it or sound_reset clears it.
int ssp_probe_err;
int card_register_err;
// Countdown of snd_info_register calls; the call that brings it to zero fails with -ENOMEM.
// Example: 2 lets the first call pass and fails the second, and later calls pass again. A value of
// 0 turns the countdown off.
int info_register_fail_nth;

using kshim::PAGE;

/* Text entries as /proc files: the whole text on every read, each write
 * handed over at once, cut to the entry's room. */
int info_read(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    // data is the snd_info_entry that snd_info_register stored on the node.
    snd_info_entry *e = (snd_info_entry *)data;
    unsigned int size = e->c.text.read_size ? e->c.text.read_size : PAGE;
    std::vector<char> text(size);
    // An empty buffer of the entry's size, filled by its read callback (usually through
    // snd_iprintf). The whole text is produced again on every read.
    snd_info_buffer b{text.data(), 0, size, 0, 0, 0};
    if (e->c.text.read)
        e->c.text.read(e, &b);
    // Only one page can be returned. Example: with read_size 8192 and 5000 bytes of text, len
    // becomes 4096.
    int len = (int)std::min<unsigned>(b.len, PAGE);
    if (off >= len) {
        *eof = 1;
        return 0;
    }
    // Moves the text from off onward to the page start. This may copy more than count, but never
    // more than one page.
    memcpy(page, text.data() + off, (size_t)(len - off));
    len -= (int)off;
    // Example: 100 bytes of text, off 26, count 10 copies 74 bytes and returns 10 without eof. eof
    // is set only when the rest fits in count.
    if (len > count)
        len = count;
    else
        *eof = 1;
    *start = (char *)(uintptr_t)len; /* way 1: the data at the page start */
    return len;
}

// Copies up to size-1 bytes of the user's data into a NUL-terminated buffer and passes it to the
// write callback. It reports the whole count as taken even when the data was cut: with size 4096
// and count 5000, 4095 bytes reach the callback and 5000 is returned.
int info_write(struct file *, const char *buffer, unsigned long count, void *data)
{
    snd_info_entry *e = (snd_info_entry *)data;
    unsigned int size = e->c.text.write_size ? e->c.text.write_size : PAGE;
    std::vector<char> text(size);
    unsigned long n = std::min<unsigned long>(count, size - 1);
    // A failed copy returns -EFAULT before the callback runs.
    if (copy_from_user(text.data(), buffer, n))
        return -EFAULT;
    text[n] = '\0';
    // len is set to the copied length so that snd_info_get_line reads the text from its start.
    snd_info_buffer b{text.data(), 0, size, (unsigned int)n, 0, 0};
    if (e->c.text.write)
        e->c.text.write(e, &b);
    return (int)count;
}

} // namespace

namespace kshim
{

// Clears the injected failures and the hardware argument. A port still held survives the reset, so
// a later probe still gets -EBUSY.
void sound_reset()
{
    std::lock_guard<std::mutex> g(sound_lock);
    ssp_probe_err = 0;
    card_register_err = 0;
    info_register_fail_nth = 0;
    ssp_hw_arg = 0;
}

} // namespace kshim

extern "C" {

/* ---- audio port driver ---- */

struct ftssp010_port *ftssp010_ssp_probe(int, struct module *)
{
    std::lock_guard<std::mutex> g(sound_lock);
    // An injected error is checked first, so it wins even when a port is already out.
    if (ssp_probe_err)
        return (ftssp010_port *)ERR_PTR(ssp_probe_err);
    if (ssp_port)
        return (ftssp010_port *)ERR_PTR(-EBUSY);
    ssp_port = new ftssp010_port{};
    ssp_card = snd_card{};
    snprintf(ssp_card.id, sizeof ssp_card.id, "FTSSP010");
    ssp_port->card = &ssp_card;
    ssp_port->hw = 0x5550010;
    return ssp_port;
}

void ftssp010_ssp_hw_init(unsigned long hw)
{
    std::lock_guard<std::mutex> g(sound_lock);
    ssp_hw_arg = hw;
}

// Only the pointer handed out by probe is freed. A null pointer or any other pointer is ignored,
// and ssp_card is left as it is.
void ftssp010_ssp_remove(struct ftssp010_port *port)
{
    std::lock_guard<std::mutex> g(sound_lock);
    if (port && port == ssp_port) {
        delete ssp_port;
        ssp_port = nullptr;
    }
}

/* ---- ALSA core ---- */

int snd_card_register(struct snd_card *)
{
    // Returns the injected error, 0 when none was set; the card is not recorded.
    std::lock_guard<std::mutex> g(sound_lock);
    return card_register_err;
}

struct snd_info_entry *snd_info_create_card_entry(struct snd_card *card, const char *name,
                                                  struct snd_info_entry *parent)
{
    if (!card || !name)
        return nullptr;
    // calloc leaves p null, which marks the entry as unregistered, and leaves the read and write
    // callbacks null. The entry owns the name copy, and snd_info_free_entry frees it.
    snd_info_entry *e = (snd_info_entry *)calloc(1, sizeof(snd_info_entry));
    if (!e)
        return nullptr;
    e->name = strdup(name);
    e->mode = S_IFREG | 0444;
    e->parent = parent;
    e->card = card;
    return e;
}

// Frees the memory only. A registered entry must go through snd_info_unregister so that its /proc
// node is unlinked as well.
void snd_info_free_entry(struct snd_info_entry *entry)
{
    if (!entry)
        return;
    free((void *)entry->name);
    free(entry);
}

int snd_info_register(struct snd_info_entry *entry)
{
    // Null and already-registered entries are refused before the countdown is touched, so they
    // never count toward the nth failure.
    if (!entry || entry->p)
        return -EINVAL;
    {
        std::lock_guard<std::mutex> g(sound_lock);
        if (info_register_fail_nth > 0 && --info_register_fail_nth == 0)
            return -ENOMEM;
    }
    using kshim::Node;
    // sound_lock was released above, so this function never holds the two locks at the same time.
    std::lock_guard<std::mutex> g(kshim::proc_lock);
    proc_dir_entry *dir;
    if (entry->parent) {
        // A parent that is not yet registered has a null p, and the call then fails with -ENOMEM
        // below.
        dir = entry->parent->p;
    } else {
        // With no parent, /proc/asound/cardN is made on demand and reused when it exists. Example:
        // card number 0 puts the entry at /proc/asound/card0/<name>.
        Node *root = kshim::proc_root();
        Node *asound = kshim::proc_child(root, "asound");
        if (!asound)
            asound = kshim::proc_make("asound", S_IFDIR | 0555, root);
        std::string card = "card" + std::to_string(entry->card->number);
        Node *c = asound ? kshim::proc_child(asound, card) : nullptr;
        if (asound && !c)
            c = kshim::proc_make(card.c_str(), S_IFDIR | 0555, asound);
        dir = c ? &c->e : nullptr;
    }
    if (!dir)
        return -ENOMEM;
    Node *n = kshim::proc_make(entry->name, entry->mode, kshim::node_of(dir));
    if (!n)
        return -ENOMEM;
    // Only file nodes get the text handlers; a directory entry is just a node.
    if (!n->dir) {
        n->e.read_proc = info_read;
        n->e.write_proc = info_write;
        n->e.data = entry;
    }
    // p marks the entry as registered and lets unregister find its node.
    entry->p = &n->e;
    return 0;
}

// Frees the entry even when it was never registered, so the caller's pointer is invalid afterwards
// in every case.
int snd_info_unregister(struct snd_info_entry *entry)
{
    if (!entry)
        return -EINVAL;
    {
        std::lock_guard<std::mutex> g(kshim::proc_lock);
        if (entry->p) {
            kshim::Node *n = kshim::node_of(entry->p);
            kshim::proc_unlink(kshim::node_of(n->e.parent), n);
        }
    }
    snd_info_free_entry(entry);
    return 0;
}

// Returns 1 (no line) on a bad len, a stopped or failed buffer, or when all text is consumed.
// Otherwise it takes text up to the next newline and drops the newline. Only len-1 characters are
// kept, but the whole line is consumed. Example: "abc\nd" with len 2 yields "a", then "d".
int snd_info_get_line(struct snd_info_buffer *buffer, char *line, int len)
{
    if (len <= 0 || buffer->stop || buffer->error || buffer->curr >= buffer->len)
        return 1;
    int n = 0;
    while (buffer->curr < buffer->len) {
        char c = buffer->buffer[buffer->curr++];
        if (c == '\n')
            break;
        if (n < len - 1)
            line[n++] = c;
    }
    line[n] = '\0';
    return 0;
}

int snd_iprintf(struct snd_info_buffer *buffer, const char *fmt, ...)
{
    // Nothing is written once at most one byte of room is left.
    if (buffer->stop || buffer->error || buffer->len + 1 >= buffer->size)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buffer->buffer + buffer->len, buffer->size - buffer->len, fmt, ap);
    va_end(ap);
    if (n < 0)
        return 0;
    // Output that was cut keeps what fits and sets stop, so later calls add nothing. Example: size
    // 10, len 6, text "abcdef": the 4 bytes of room keep 3 characters and len becomes 9.
    if ((unsigned)n >= buffer->size - buffer->len) {
        n = (int)(buffer->size - buffer->len - 1);
        buffer->stop = 1;
    }
    buffer->len += (unsigned)n;
    // curr follows len, so a writer's position stays at the end of the text.
    buffer->curr = buffer->len;
    return n;
}

struct ftssp010_port *kshim_ssp_port(void)
{
    std::lock_guard<std::mutex> g(sound_lock);
    return ssp_port;
}

unsigned long kshim_ssp_hw_init_arg(void)
{
    std::lock_guard<std::mutex> g(sound_lock);
    return ssp_hw_arg;
}

void kshim_ssp_fail_probe(int err)
{
    std::lock_guard<std::mutex> g(sound_lock);
    ssp_probe_err = err;
}

void kshim_snd_fail_card_register(int err)
{
    std::lock_guard<std::mutex> g(sound_lock);
    card_register_err = err;
}

void kshim_snd_fail_info_register(int nth)
{
    std::lock_guard<std::mutex> g(sound_lock);
    info_register_fail_nth = nth;
}

} // extern "C"
