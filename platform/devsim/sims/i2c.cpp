// I2C bus simulator: /dev/i2c-N served in-process with the vendor transfer
// request and its message record. Device state lives in files under
// $CAM_ROOT/sim/i2c-N/ so that every process sees the same bus.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <devsim/devsim.h>
#include <devsim/devsim_i2c.h>
#include <devsim/i2c_platform.h>

namespace
{

// A device file holds the I2cSimDevice fields that come before the state member, then the model's
// state_size bytes. The state pointer itself is rebuilt on each load.
constexpr size_t HEADER_SIZE = offsetof(I2cSimDevice, state);
// A file with a different version loads as no device, and the bus answers NAK.
constexpr uint32_t STATE_VERSION = 1;

std::mutex model_lock; /* guards models() */
// The vector is built on first use, so it already exists whenever a model registers, even if the
// registration runs during static initialisation.
std::vector<const I2cSimModel *> &models()
{
    static std::vector<const I2cSimModel *> v;
    return v;
}

const I2cSimModel *find_model(const char *name)
{
    std::lock_guard<std::mutex> g(model_lock);
    for (const I2cSimModel *m : models())
        if (!strncmp(m->name, name, sizeof(((I2cSimDevice *)nullptr)->model)))
            return m;
    return nullptr;
}

std::string bus_name(int bus)
{
    return "i2c-" + std::to_string(bus);
}

std::string device_path(int bus, unsigned addr)
{
    char dir[512];
    if (devsim_state_dir(bus_name(bus).c_str(), dir, sizeof dir) < 0)
        return {};
    char name[32];
    // The low address bit is dropped, so both the read and write forms of one address share a
    // file. For example, 0x91 and 0x90 both map to dev-90.
    snprintf(name, sizeof name, "/dev-%02x", addr & 0xFEu);
    return std::string(dir) + name;
}

/* One device file opened and locked for one read-modify-write. */
class DeviceFile
{
  public:
    // Closing the descriptor releases the lock. The lock therefore spans from load to the end of
    // the DeviceFile's scope, covering the whole read-modify-write.
    ~DeviceFile()
    {
        if (fd_ >= 0)
            close(fd_); /* drops the flock */
    }

    /* 0 loaded; -1 with errno ENXIO when there is no such device. */
    int load(int bus, unsigned addr)
    {
        std::string p = device_path(bus, addr);
        // Without O_CREAT, a device that was never set up fails here and reads as ENXIO.
        fd_ = open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        // The exclusive lock blocks until any other process finishes its own load and store, which
        // serialises access to the device across processes.
        if (fd_ < 0 || flock(fd_, LOCK_EX) < 0)
            return fail();
        std::vector<uint8_t> raw(HEADER_SIZE);
        if (pread(fd_, raw.data(), HEADER_SIZE, 0) != (ssize_t)HEADER_SIZE)
            return fail();
        memcpy(&dev, raw.data(), HEADER_SIZE);
        if (memcmp(dev.magic, "I2CS", 4) || dev.version != STATE_VERSION)
            return fail();
        dev.model[sizeof dev.model - 1] = '\0';
        model = find_model(dev.model);
        if (!model)
            return fail();
        // The state length comes from the model, not the file. A file shorter than the model needs
        // fails to load.
        state_.assign(model->state_size, 0);
        if (model->state_size &&
            pread(fd_, state_.data(), model->state_size, HEADER_SIZE) != (ssize_t)model->state_size)
            return fail();
        // The pointer aims into state_, so dev.state is valid only while this DeviceFile lives.
        dev.state = state_.data();
        return 0;
    }

    // The header, including pointer, page and absent, and the state are rewritten in place. The
    // file length stays the same.
    int store()
    {
        if (pwrite(fd_, &dev, HEADER_SIZE, 0) != (ssize_t)HEADER_SIZE)
            return -1;
        if (model->state_size && pwrite(fd_, state_.data(), model->state_size, HEADER_SIZE) !=
                                     (ssize_t)model->state_size)
            return -1;
        return 0;
    }

    I2cSimDevice dev{};
    const I2cSimModel *model = nullptr;

  private:
    // Every load failure, from a missing file to bad magic or an unknown model, reports ENXIO,
    // just as an absent device does.
    int fail()
    {
        errno = ENXIO;
        return -1;
    }
    int fd_ = -1;
    std::vector<uint8_t> state_;
};

std::string hex_bytes(const uint8_t *buf, size_t len)
{
    std::string s;
    char b[4];
    // At most 64 bytes are shown, and longer buffers are marked with a trailing " ...".
    for (size_t i = 0; i < len && i < 64; i++) {
        snprintf(b, sizeof b, i ? " %02x" : "%02x", buf[i]);
        s += b;
    }
    if (len > 64)
        s += " ...";
    return s;
}

/* ---- the bus device ---- */

struct BusPriv {
    int bus;
};

int bus_open(void *priv, const char *path, int)
{
    // Only buses 0 to 15 can be opened.
    const int bus = devsim_device_number(path, "/dev/i2c-", 0, 15);
    if (bus < 0) {
        errno = ENOENT;
        return -1;
    }
    ((BusPriv *)priv)->bus = bus;
    return 0;
}

int transfer(int bus, i2c_platform_msg *m)
{
    std::string log = bus_name(bus);
    bool is_read = m->flags & I2C_PLATFORM_READ;
    if (m->len && !m->buf) {
        errno = EFAULT;
        return -1;
    }
    DeviceFile f;
    int r = -1;
    // When devsim_fault reports a simulated NAK, the device file is not even loaded.
    if (devsim_fault(log.c_str(), "nak")) {
        errno = ENXIO;
    } else if (f.load(bus, m->addr) == 0 && !f.dev.absent) {
        r = is_read ? f.model->read(&f.dev, m->buf, m->len)
                    : f.model->write(&f.dev, m->buf, m->len);
        // State is stored only after the model succeeds, so a failed transfer leaves the file
        // unchanged.
        if (r == 0 && f.store() < 0)
            r = -1;
        if (r < 0)
            errno = ENXIO;
    } else {
        errno = ENXIO;
    }
    if (is_read && r < 0 && m->len)
        memset(m->buf, 0xFF, m->len); /* an unanswered read sees the bus idle high */
    // Logging may change errno, so the transfer's errno is saved and restored around the log call.
    int saved = errno;
    devsim_log(log.c_str(), "%s 0x%02x [%s]%s", is_read ? "read" : "write", m->addr,
               hex_bytes(m->buf, m->len).c_str(), r < 0 ? " NAK" : "");
    errno = saved;
    return r < 0 ? -1 : 0;
}

int bus_ioctl(void *priv, unsigned long request, void *arg)
{
    // The transfer request is the only one served; every other request gets ENOTTY.
    if (request != I2C_PLATFORM_XFER) {
        errno = ENOTTY;
        return -1;
    }
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    return transfer(((BusPriv *)priv)->bus, (i2c_platform_msg *)arg);
}

// A bus open holds nothing but its number, so close has nothing to free.
void bus_close(void *) {}

const DevSimOps i2c_ops = {
    .name = "i2c",
    .prefix = "/dev/i2c-",
    .priv_size = sizeof(BusPriv),
    .open = bus_open,
    .ioctl = bus_ioctl,
    .mmap = nullptr,
    .munmap = nullptr,
    .read = nullptr,
    .write = nullptr,
    .close = bus_close,
};
DEVSIM_REGISTER(i2c_ops)

/* ---- model: plain 8-bit registers, auto-incrementing pointer ---- */

int plain8_write(I2cSimDevice *d, const uint8_t *buf, size_t len)
{
    if (len == 0)
        return 0; /* address probe */
    // The first byte sets the register pointer and the rest are stored from there, wrapping 0xFF
    // to 0x00. For example, writing {10, AA, BB} sets registers 0x10 and 0x11 and leaves the
    // pointer at 0x12.
    d->pointer = buf[0];
    for (size_t i = 1; i < len; i++) {
        d->state[d->pointer & 0xFF] = buf[i];
        d->pointer = (d->pointer + 1) & 0xFF;
    }
    return 0;
}

int plain8_read(I2cSimDevice *d, uint8_t *buf, size_t len)
{
    // A read carries no pointer byte. It continues from wherever the last write or read left the
    // pointer.
    for (size_t i = 0; i < len; i++) {
        buf[i] = d->state[d->pointer & 0xFF];
        d->pointer = (d->pointer + 1) & 0xFF;
    }
    return 0;
}

int plain8_peek(I2cSimDevice *d, unsigned key, unsigned *v)
{
    *v = d->state[key & 0xFF];
    return 0;
}

int plain8_poke(I2cSimDevice *d, unsigned key, unsigned v)
{
    d->state[key & 0xFF] = (uint8_t)v;
    return 0;
}

const I2cSimModel plain8 = {
    .name = "plain8",
    .state_size = 256,
    .key_count = 256,
    .width = 1,
    .write = plain8_write,
    .read = plain8_read,
    .peek = plain8_peek,
    .poke = plain8_poke,
};
I2C_SIM_MODEL(plain8)

/* ---- model: 16-bit registers in pages, 0xF0 selects the page ----
 * Eight pages are kept; a larger page number is stored and read back from
 * 0xF0 but its registers alias page (n mod 8). Values are big-endian on the
 * wire, high byte first. */

constexpr unsigned WORD16_PAGES = 8;
constexpr unsigned WORD16_PAGE_REG = 0xF0;

uint16_t *word16_reg(I2cSimDevice *d, unsigned page, unsigned reg)
{
    // State is read as 8 pages of 256 host-order words. For example, page 9, register 0x20 lands
    // at index 1*256+0x20 = 288.
    return (uint16_t *)d->state + (page % WORD16_PAGES) * 256 + (reg & 0xFF);
}

int word16_write(I2cSimDevice *d, const uint8_t *buf, size_t len)
{
    if (len == 0)
        return 0;
    d->pointer = buf[0];
    // Bytes after the pointer are taken in pairs, and an odd trailing byte is ignored. For
    // example, {05, 12, 34, 56} stores 0x1234 in register 5 and leaves the pointer at 6.
    for (size_t i = 1; i + 1 < len; i += 2) {
        unsigned v = (unsigned)buf[i] << 8 | buf[i + 1];
        // Writes to 0xF0 go to the page, not to the register array.
        if (d->pointer == WORD16_PAGE_REG)
            d->page = v;
        else
            *word16_reg(d, d->page, d->pointer) = (uint16_t)v;
        d->pointer = (d->pointer + 1) & 0xFF;
    }
    return 0;
}

int word16_read(I2cSimDevice *d, uint8_t *buf, size_t len)
{
    for (size_t i = 0; i < len; i += 2) {
        // An odd-length read gets only the high byte of its last word, but the pointer still
        // advances past that word.
        unsigned v = d->pointer == WORD16_PAGE_REG ? d->page : *word16_reg(d, d->page, d->pointer);
        buf[i] = (uint8_t)(v >> 8);
        if (i + 1 < len)
            buf[i + 1] = (uint8_t)v;
        d->pointer = (d->pointer + 1) & 0xFF;
    }
    return 0;
}

int word16_peek(I2cSimDevice *d, unsigned key, unsigned *v)
{
    // A peek or poke key is page*256 plus the register number. For example, key 0x305 is page 3,
    // register 5, while a low byte of 0xF0 means the page itself on any page.
    if ((key & 0xFF) == WORD16_PAGE_REG)
        *v = d->page;
    else
        *v = *word16_reg(d, key >> 8, key & 0xFF);
    return 0;
}

int word16_poke(I2cSimDevice *d, unsigned key, unsigned v)
{
    if ((key & 0xFF) == WORD16_PAGE_REG)
        d->page = v & 0xFFFF;
    else
        *word16_reg(d, key >> 8, key & 0xFF) = (uint16_t)v;
    return 0;
}

const I2cSimModel word16 = {
    .name = "word16",
    .state_size = WORD16_PAGES * 256 * sizeof(uint16_t),
    .key_count = WORD16_PAGES * 256,
    .width = 2,
    .write = word16_write,
    .read = word16_read,
    .peek = word16_peek,
    .poke = word16_poke,
};
I2C_SIM_MODEL(word16)

} // namespace

/* ---- control interface (simbusctl, tests) ---- */

extern "C" void i2c_sim_register_model(const I2cSimModel *m)
{
    // Duplicate registrations are kept, and find_model returns the first one whose name matches.
    std::lock_guard<std::mutex> g(model_lock);
    models().push_back(m);
}

extern "C" int i2c_sim_init(int bus, unsigned addr, const char *model)
{
    // The model must be registered and its name must fit the file's field with its terminator.
    const I2cSimModel *m = model ? find_model(model) : nullptr;
    if (!m || strlen(model) >= sizeof(((I2cSimDevice *)nullptr)->model)) {
        errno = EINVAL;
        return -1;
    }
    std::string p = device_path(bus, addr);
    if (p.empty())
        return -1;
    // The file is created if missing. An existing device at this address is wiped and rebuilt.
    cam::UniqueFd fd(open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return -1;
    int r = -1;
    // The file is truncated only under the lock, so a concurrent load never sees it half
    // rewritten.
    if (flock(fd.get(), LOCK_EX) == 0 && ftruncate(fd.get(), 0) == 0) {
        I2cSimDevice d{};
        memcpy(d.magic, "I2CS", 4);
        d.version = STATE_VERSION;
        snprintf(d.model, sizeof d.model, "%s", model);
        // The fresh device has all registers zero and pointer, page and absent cleared.
        std::vector<uint8_t> zero(m->state_size, 0);
        if (pwrite(fd.get(), &d, HEADER_SIZE, 0) == (ssize_t)HEADER_SIZE &&
            (!m->state_size ||
             pwrite(fd.get(), zero.data(), zero.size(), HEADER_SIZE) == (ssize_t)zero.size()))
            r = 0;
    }
    return r;
}

extern "C" int i2c_sim_set(int bus, unsigned addr, unsigned reg, unsigned value)
{
    DeviceFile f;
    if (f.load(bus, addr) < 0)
        return -1;
    // Keys are bounded by the model. For word16, the limit is 8*256, so keys run up to 0x7FF.
    if (reg >= f.model->key_count) {
        errno = EINVAL;
        return -1;
    }
    if (f.model->poke(&f.dev, reg, value) < 0)
        return -1;
    return f.store();
}

extern "C" int i2c_sim_get(int bus, unsigned addr, unsigned reg, unsigned *value)
{
    DeviceFile f;
    if (!value || f.load(bus, addr) < 0)
        return -1;
    if (reg >= f.model->key_count) {
        errno = EINVAL;
        return -1;
    }
    // Peeking changes nothing, so there is no store.
    return f.model->peek(&f.dev, reg, value);
}

extern "C" int i2c_sim_absent(int bus, unsigned addr, int on)
{
    DeviceFile f;
    if (f.load(bus, addr) < 0)
        return -1;
    // The absent flag persists in the file. Transfers NAK while the registers are kept for when
    // the device returns.
    f.dev.absent = on ? 1 : 0;
    return f.store();
}

extern "C" int i2c_sim_remove(int bus, unsigned addr)
{
    std::string p = device_path(bus, addr);
    // After removal, transfers and control calls to this address fail with ENXIO.
    return p.empty() ? -1 : unlink(p.c_str());
}

extern "C" int i2c_sim_dump(int bus, unsigned addr, FILE *out)
{
    DeviceFile f;
    if (!out || f.load(bus, addr) < 0)
        return -1;
    fprintf(out, "device 0x%02x model %s%s pointer 0x%02x page %u\n", addr & 0xFEu, f.dev.model,
            f.dev.absent ? " absent" : "", f.dev.pointer, f.dev.page);
    // Sixteen keys go on each line, and a page heading appears every 256 keys, only for models
    // with more than one page.
    for (unsigned key = 0; key < f.model->key_count; key++) {
        if (f.model->key_count > 256 && key % 256 == 0)
            fprintf(out, "page %u\n", key / 256);
        if (key % 16 == 0)
            fprintf(out, "%02x:", key & 0xFF);
        unsigned v = 0;
        f.model->peek(&f.dev, key, &v);
        // Two-byte models print four hex digits per register.
        fprintf(out, f.model->width == 2 ? " %04x" : " %02x", v);
        if (key % 16 == 15)
            fputc('\n', out);
    }
    return 0;
}

extern "C" int i2c_sim_log_path(int bus, char *out, size_t cap)
{
    std::string p = cam_path("/sim/" + bus_name(bus) + ".log");
    // The capacity must hold the path and its terminator.
    if (p.size() + 1 > cap)
        return -1;
    memcpy(out, p.c_str(), p.size() + 1);
    return 0;
}

extern "C" int i2c_sim_clear_log(int bus)
{
    std::string p = cam_path("/sim/" + bus_name(bus) + ".log");
    // A log that does not exist yet counts as cleared.
    if (truncate(p.c_str(), 0) < 0 && errno != ENOENT)
        return -1;
    return 0;
}
