// Frame sender and frame builders of the serial-protocol plug-ins.
#include <cambase/base.h>
#include <ptz/ptz_common.h>

#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

// Waits with select() on no descriptors, so only the time-out ends the wait. It returns 0 when the
// time runs out and -1 when a signal interrupts it; SLEEP(0, 300000) pauses 0.3 s.
extern "C" int SLEEP(long sec, long usec)
{
    struct timeval tv = {sec, usec};
    return select(0, nullptr, nullptr, nullptr, &tv);
}

namespace ptz
{

namespace
{

// Prints the bytes as lowercase hex pairs on one line and flushes at once, so the trace shows up
// even when standard output is buffered.
void print_bytes(const unsigned char *bytes, int length)
{
    for (int i = 0; i < length; i++)
        printf("%02x ", bytes[i]);
    printf("\n");
    fflush(stdout);
}

} // namespace

void drain_input(ccm_port *port)
{
    // Without a read callback there is nothing to drain.
    if (!port->read_cb)
        return;
    unsigned char scratch[100];
    long long start = cam_mono_ms();
    // Stops at the first read that returns 0 (50 ms of quiet) or an error, after 20 reads of up to
    // 100 bytes each, or once 1000 ms have passed. The time is checked after each read.
    for (int reads = 0; reads < kDrainMaxReads; reads++) {
        if (port->read_cb(port, scratch, sizeof scratch, kDrainReadMs) <= 0)
            return;
        if (cam_mono_ms() - start >= kDrainMaxMs)
            return;
    }
}

int send_frame(ccm_port *port, const unsigned char *frame, int length, const SendStyle &style)
{
    // These checks come before draining or printing, so a closed port does no reads and prints
    // nothing.
    if (!port || port->pt_fd < 0 || !port->write_cb)
        return -1;
    if (style.drain)
        drain_input(port);
    if (style.print)
        print_bytes(frame, length);
    /* A write the loader reports as failed is a failed request: the head did
     * not get the frame. */
    if (port->write_cb(port, frame, length) < 0)
        return -1;
    return length;
}

int osd_passthrough(ccm_port *port, const unsigned char *bytes, int length, const SendStyle &style)
{
    // Send failures and empty input are ignored, and the menu export reports 0 either way.
    if (bytes && length > 0)
        send_frame(port, bytes, length, style);
    return 0;
}

int copy_protocol_name(char *buffer, const char *name)
{
    if (!buffer)
        return -1;
    // Copies the name with its terminator, cut to CCM_PROTOCOL_NAME_MIN bytes. The last copied
    // byte is forced to NUL, so a cut name still ends; "Pelco-D" needs 8 bytes.
    size_t n = strlen(name) + 1;
    if (n > CCM_PROTOCOL_NAME_MIN)
        n = CCM_PROTOCOL_NAME_MIN;
    memcpy(buffer, name, n);
    buffer[n - 1] = '\0';
    return 0;
}

int point_info(const char **info, const char *name)
{
    if (!info)
        return -1;
    *info = name;
    return 0;
}

int query_status_unsupported(unsigned char *status)
{
    // Writes status 0 when a status pointer is given and returns CCM_UNSUPPORTED.
    if (status)
        *status = 0;
    return CCM_UNSUPPORTED;
}

/*  0    1     2     3     4      5      6
 * +----+----+-----+-----+------+------+-----+
 * | FF |addr|cmd1 |cmd2 |data1 |data2 | sum |   sum = bytes 1..5 mod 256
 * +----+----+-----+-----+------+------+-----+ */
void pelco_d_build(unsigned char *out, int address, int cmd1, int cmd2, int data1, int data2)
{
    out[0] = 0xFF;
    out[1] = (unsigned char)address;
    out[2] = (unsigned char)cmd1;
    out[3] = (unsigned char)cmd2;
    out[4] = (unsigned char)data1;
    out[5] = (unsigned char)data2;
    // The sum leaves out byte 0 (FF) and is cut to one byte.
    unsigned sum = 0;
    for (int i = 1; i <= 5; i++)
        sum += out[i];
    out[6] = (unsigned char)sum;
}

/*  0    1       2    3    4    5    6    7
 * +----+------+----+----+----+----+----+-----+
 * | A0 |addr-1| d1 | d2 | d3 | d4 | AF | xor |   xor = bytes 0..6
 * +----+------+----+----+----+----+----+-----+ */
void pelco_p_build(unsigned char *out, int address_byte, int d1, int d2, int d3, int d4)
{
    out[0] = 0xA0;
    out[1] = (unsigned char)address_byte;
    out[2] = (unsigned char)d1;
    out[3] = (unsigned char)d2;
    out[4] = (unsigned char)d3;
    out[5] = (unsigned char)d4;
    out[6] = 0xAF;
    // Example: address byte 0 with all data 0 gives A0 ^ AF = 0F.
    unsigned char x = 0;
    for (int i = 0; i <= 6; i++)
        x ^= out[i];
    out[7] = x;
}

/*  0    1    2    3    4      5..15   16   17
 * +----+----+----+----+-----+-------+----+-----+
 * | 02 | 21 | 45 |sub |param| 0 x11 | 03 | ck  |   all 18 bytes sum to 0 mod 256
 * +----+----+----+----+-----+-------+----+-----+ */
void kzm_build(unsigned char *out, int sub_command, int parameter)
{
    // The memset leaves bytes 5..15 at 0.
    memset(out, 0, kKzmLength);
    out[0] = 0x02;
    out[1] = 0x21;
    out[2] = 0x45;
    out[3] = (unsigned char)sub_command;
    out[4] = (unsigned char)parameter;
    out[16] = 0x03;
    unsigned sum = 0;
    for (int i = 0; i < 17; i++)
        sum += out[i];
    // Example: sub 0 and parameter 0 make bytes 0..16 sum to 0x6B, so the check byte is 0x95 and
    // the frame sums to 0x100. A sum ending in 00 gives 0x100, which the cast turns to 0.
    out[17] = (unsigned char)(0x100 - (sum & 0xFF));
}

ZoomSpeedMemory::ZoomSpeedMemory()
{
    // -1 marks that no speed has been sent yet, so the first zoom to an address sends its speed
    // frame for any speed other than -1.
    for (int &s : last_)
        s = -1;
}

bool ZoomSpeedMemory::differs(int address_byte, int speed) const
{
    // Masking keeps any int address inside the 256 entries; the Pelco-D caller has already limited
    // it to 0..255.
    return last_[address_byte & 0xFF] != speed;
}

void ZoomSpeedMemory::remember(int address_byte, int speed)
{
    last_[address_byte & 0xFF] = speed;
}

} // namespace ptz
