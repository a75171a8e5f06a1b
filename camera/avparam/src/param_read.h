// Small readers shared by the parameter sources: every value goes through
// the configuration cache, and an unreadable value is taken as "".
#pragma once

#include <strings.h>

#include <avparam/dbcache.h>

namespace avparam
{

/* One value in its own zeroed read buffer, so no value can alias another. */
struct Value {
    char buf[DB_BUF_SIZE];
    const char *text;
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    Value(const char *field, const char *group)
    {
        buf_zero(buf, sizeof buf);
        const char *v = db_get_field(buf, field, group);
        text = v ? v : "";
    }
    bool is(const char *word) const { return strcasecmp(text, word) == 0; }
    bool empty() const { return text[0] == '\0'; }
};

inline bool value_is(const char *field, const char *group, const char *word)
{
    return Value(field, group).is(word);
}

} // namespace avparam
