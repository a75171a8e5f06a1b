// A recording world for the watchdogs' passes: commands and log lines are
// kept in order, captured output and looked-up addresses are scripted.
#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "watch.h"

namespace watch_test
{

struct World {
    std::vector<std::string> events;   /* "run: <cmd>" and "log: <line>", in order */
    std::string capture_out;           /* what a captured command prints */
    std::deque<std::string> addresses; /* lookups answer these in turn; "" fails */
    int lookups = 0;

    WatchOps ops()
    {
        WatchOps o = {};
        o.ctx = this;
        o.run = [](void *p, const char *cmd) {
            ((World *)p)->events.push_back(std::string("run: ") + cmd);
        };
        o.capture = [](void *p, const char *const *, char *out, size_t cap) {
            snprintf(out, cap, "%s", ((World *)p)->capture_out.c_str());
            return 0;
        };
        o.lookup = [](void *p, char *addr, size_t cap) {
            auto *w = (World *)p;
            w->lookups++;
            std::string a;
            if (!w->addresses.empty()) {
                a = w->addresses.front();
                if (w->addresses.size() > 1)
                    w->addresses.pop_front();
            }
            snprintf(addr, cap, "%s", a.c_str());
            return a.empty() ? -1 : 0;
        };
        o.log = [](void *p, const char *line) {
            ((World *)p)->events.push_back(std::string("log: ") + line);
        };
        return o;
    }
    std::vector<std::string> take()
    {
        std::vector<std::string> e;
        e.swap(events);
        return e;
    }
};

} // namespace watch_test
