// Interrupt lines: handlers requested by the modules, raised by the tests.
#include <cerrno>
#include <map>

#include "../host/kshim/kshim.h"
#include "../include/linux/interrupt.h"
#include "kshim_internal.h"

namespace
{

// What request_irq records for one line; kshim_raise_irq calls handler with dev_id.
struct IrqLine {
    irqreturn_t (*handler)(int, void *, struct pt_regs *);
    unsigned long flags;
    std::string name;
    void *dev_id;
};

/* Guards everything below; a handler runs without it. */
std::mutex irq_lock;

// One handler per number: a second request for a taken number gets -EBUSY, so lines are never
// shared.
std::map<unsigned int, IrqLine> irqs;
int request_irq_err;

} // namespace

namespace kshim
{

void irq_reset()
{
    std::lock_guard<std::mutex> g(irq_lock);
    // Only the injected error is cleared; registered lines survive a reset.
    request_irq_err = 0;
}

} // namespace kshim

extern "C" {

int request_irq(unsigned int irq, irqreturn_t (*handler)(int, void *, struct pt_regs *),
                unsigned long flags, const char *name, void *dev_id)
{
    std::lock_guard<std::mutex> g(irq_lock);
    // Checked in order: injected error, then null handler, then a taken line.
    if (request_irq_err)
        return request_irq_err;
    if (!handler)
        return -EINVAL;
    if (irqs.count(irq))
        return -EBUSY;
    irqs[irq] = {handler, flags, name ? name : "", dev_id};
    return 0;
}

void free_irq(unsigned int irq, void *dev_id)
{
    std::lock_guard<std::mutex> g(irq_lock);
    auto it = irqs.find(irq);
    // A dev_id that differs from the registered one leaves the line in place, with no report.
    if (it != irqs.end() && it->second.dev_id == dev_id)
        irqs.erase(it);
}

int kshim_raise_irq(unsigned int irq)
{
    // The line is copied and the lock dropped before the handler runs, so the handler may call
    // free_irq or request_irq. The result is -1 for an unregistered line, otherwise the handler's
    // return value.
    IrqLine line;
    {
        std::lock_guard<std::mutex> g(irq_lock);
        auto it = irqs.find(irq);
        if (it == irqs.end())
            return -1;
        line = it->second;
    }
    return line.handler((int)irq, line.dev_id, nullptr);
}

unsigned long kshim_irq_flags(unsigned int irq)
{
    std::lock_guard<std::mutex> g(irq_lock);
    auto it = irqs.find(irq);
    return it == irqs.end() ? 0 : it->second.flags;
}

const char *kshim_irq_name(unsigned int irq)
{
    std::lock_guard<std::mutex> g(irq_lock);
    auto it = irqs.find(irq);
    // The pointer refers into the stored name and lasts until the line is freed.
    return it == irqs.end() ? nullptr : it->second.name.c_str();
}

void kshim_fail_request_irq(int err)
{
    std::lock_guard<std::mutex> g(irq_lock);
    request_irq_err = err;
}

} // extern "C"
