// The configuration store on SQLite. One database holds the run-time values
// (every process sees every other's writes at once, WAL mode); nvram_commit
// copies it into the saved database, from which a lost run-time store is
// rebuilt. A store that has never existed seeds itself from the factory file.
#include "nvram.h"
#include "store.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <unordered_set>

#include "cam/base.h"

namespace {

std::mutex store_lock; /* guards db and interned */
sqlite3 *db = nullptr;
std::unordered_set<std::string> interned; /* texts handed out by nvram_get */

std::string store_dir() { return cam_path("/var/nvram"); }
std::string runtime_file() { return store_dir() + "/nvram.db"; }
std::string saved_file() { return store_dir() + "/nvram.saved.db"; }

void mkdirs(const std::string &path)
{
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0700);
    }
}

bool exec(const char *sql)
{
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        cam_syslog(LOG_ERR, "nvram: %s", err ? err : "sqlite error");
        sqlite3_free(err);
        return false;
    }
    return true;
}

/* Creates the file 0600 before SQLite opens it: its -wal and -shm files take
 * the same mode, so no copy of a password is ever world-readable. */
void precreate_private(const std::string &file)
{
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);
        close(fd);
    }
}

bool put(const char *key, const char *value)
{
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO kv(key,value) VALUES(?1,?2) "
                               "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                           -1, &st, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(st, 1, key, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, value, -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

bool set_meta(const char *name, const char *value)
{
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO meta(name,value) VALUES(?1,?2)", -1, &st,
                           nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, value, -1, SQLITE_STATIC);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

/* Sets every factory value (or only the image ones). Call inside a transaction. */
bool import_defaults(bool image_only)
{
    std::vector<nvram_default_entry> entries;
    if (nvram_read_defaults(nvram_default_file().c_str(), entries) < 0)
        return false;
    for (auto &e : entries)
        if ((!image_only || e.image) && !put(e.key.c_str(), e.value.c_str()))
            return false;
    return true;
}

/* First use of the store in a fresh root: restore the saved store when there
 * is one, else seed the factory values. SQLite's own write lock makes the
 * check-and-seed atomic across processes that start together. */
bool seed_if_new()
{
    std::string saved = saved_file();
    struct stat sb;
    bool have_saved = stat(saved.c_str(), &sb) == 0;
    if (have_saved) {
        /* ATTACH is refused inside a transaction: attach first. */
        char *q = sqlite3_mprintf("ATTACH %Q AS saved", saved.c_str());
        bool ok = exec(q);
        sqlite3_free(q);
        if (!ok)
            return false;
    }
    bool ok = exec("BEGIN IMMEDIATE");
    if (ok) {
        sqlite3_stmt *st = nullptr;
        bool seeded = false;
        if (sqlite3_prepare_v2(db, "SELECT 1 FROM meta WHERE name='seeded'", -1, &st, nullptr) ==
            SQLITE_OK) {
            seeded = sqlite3_step(st) == SQLITE_ROW;
            sqlite3_finalize(st);
        }
        if (!seeded) {
            ok = have_saved ? exec("INSERT OR REPLACE INTO kv SELECT key,value FROM saved.kv")
                            : import_defaults(false);
            ok = ok && set_meta("seeded", "1") && set_meta("modified", "0");
        }
        ok = exec(ok ? "COMMIT" : "ROLLBACK") && ok;
    }
    if (have_saved)
        exec("DETACH saved");
    return ok;
}

/* Call with store_lock held. */
bool ensure_open()
{
    if (db)
        return true;
    mkdirs(store_dir());
    std::string file = runtime_file();
    precreate_private(file);
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                               SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        cam_syslog(LOG_ERR, "nvram: cannot open %s", file.c_str());
        sqlite3_close(db);
        db = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db, 30000);
    if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL") ||
        !exec("CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY, value TEXT NOT NULL)") ||
        !exec("CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT)") ||
        !seed_if_new()) {
        sqlite3_close(db);
        db = nullptr;
        return false;
    }
    return true;
}

/* Looks the key up; returns false when unset. Call with store_lock held. */
bool lookup(const char *key, std::string &out)
{
    if (!key || !ensure_open())
        return false;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key=?1", -1, &st, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
    bool found = false;
    if (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char *v = sqlite3_column_text(st, 0);
        out.assign(v ? (const char *)v : "");
        found = true;
    }
    sqlite3_finalize(st);
    return found;
}

const char *intern(const std::string &s)
{
    return interned.insert(s).first->c_str();
}

int store_set(const char *key, const char *value, bool mark)
{
    if (!key || !*key || !value)
        return -1;
    std::lock_guard<std::mutex> g(store_lock);
    if (!ensure_open())
        return -1;
    if (!mark)
        return put(key, value) ? 0 : -1;
    if (!exec("BEGIN IMMEDIATE"))
        return -1;
    bool ok = put(key, value) && set_meta("modified", "1");
    exec(ok ? "COMMIT" : "ROLLBACK");
    return ok ? 0 : -1;
}

} // namespace

std::string nvram_default_file()
{
    const char *env = getenv("CAM_NVRAM_DEFAULT");
    if (env && *env)
        return env;
    std::string etc = cam_path("/etc/nvram.default");
    if (access(etc.c_str(), R_OK) == 0)
        return etc;
#ifdef NVRAM_DEFAULT_FILE
    return NVRAM_DEFAULT_FILE;
#else
    return etc;
#endif
}

int nvram_read_defaults(const char *path, std::vector<nvram_default_entry> &out)
{
    std::ifstream in(path);
    if (!in) {
        cam_syslog(LOG_ERR, "nvram: cannot read factory values %s", path);
        return -1;
    }
    std::string line;
    bool image = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t s = line.find_first_not_of(" \t");
        if (s == std::string::npos || line[s] == '#')
            continue;
        if (line[s] == '[') {
            image = line.compare(s, 7, "[image]") == 0;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == s)
            continue; /* not a key line: ignored, as a comment would be */
        std::string key = line.substr(s, eq - s);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.pop_back();
        out.push_back({key, line.substr(eq + 1), image});
    }
    return 0;
}

int nvram_list(std::vector<std::pair<std::string, std::string>> &out)
{
    std::lock_guard<std::mutex> g(store_lock);
    if (!ensure_open())
        return -1;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT key,value FROM kv ORDER BY key", -1, &st, nullptr) !=
        SQLITE_OK)
        return -1;
    while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back((const char *)sqlite3_column_text(st, 0),
                         (const char *)sqlite3_column_text(st, 1));
    sqlite3_finalize(st);
    return 0;
}

int nvram_import(const char *path)
{
    std::vector<nvram_default_entry> entries;
    if (nvram_read_defaults(path, entries) < 0)
        return -1;
    std::lock_guard<std::mutex> g(store_lock);
    if (!ensure_open() || !exec("BEGIN IMMEDIATE"))
        return -1;
    bool ok = true;
    for (auto &e : entries)
        ok = ok && put(e.key.c_str(), e.value.c_str());
    ok = ok && set_meta("modified", "1");
    exec(ok ? "COMMIT" : "ROLLBACK");
    return ok ? 0 : -1;
}

extern "C" const char *nvram_get(const char *key)
{
    std::lock_guard<std::mutex> g(store_lock);
    std::string v;
    return lookup(key, v) ? intern(v) : nullptr;
}

extern "C" const char *nvram_safe_get(const char *fmt, ...)
{
    if (!fmt)
        return "";
    char key[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(key, sizeof key, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= sizeof key)
        return "";
    const char *v = nvram_get(key);
    return v ? v : "";
}

extern "C" char *nvram_get_with_buffer(char *buf, size_t cap, const char *def, const char *key)
{
    if (!buf || cap == 0)
        return buf;
    std::string v;
    bool found;
    {
        std::lock_guard<std::mutex> g(store_lock);
        found = lookup(key, v);
    }
    str_copy_to(buf, cap, found ? v.c_str() : (def ? def : ""));
    return buf;
}

extern "C" int nvram_set(const char *key, const char *value)
{
    return store_set(key, value, true);
}

extern "C" int nvram_set_no_modify_flag(const char *key, const char *value)
{
    return store_set(key, value, false);
}

extern "C" int nvram_unset(const char *key)
{
    if (!key)
        return -1;
    std::lock_guard<std::mutex> g(store_lock);
    if (!ensure_open())
        return -1;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "DELETE FROM kv WHERE key=?1", -1, &st, nullptr) != SQLITE_OK)
        return -1;
    sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? 0 : -1;
}

extern "C" int nvram_modified(void)
{
    std::lock_guard<std::mutex> g(store_lock);
    if (!ensure_open())
        return 0;
    sqlite3_stmt *st = nullptr;
    int m = 0;
    if (sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE name='modified'", -1, &st, nullptr) ==
        SQLITE_OK) {
        if (sqlite3_step(st) == SQLITE_ROW)
            m = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    return m;
}

extern "C" int nvram_commit(void)
{
    std::lock_guard<std::mutex> g(store_lock);
    if (!ensure_open())
        return -1;
    /* VACUUM INTO writes a consistent snapshot to a new file; the rename makes
     * the saved store change all at once, never half-written. */
    std::string tmp = saved_file() + ".tmp";
    unlink(tmp.c_str());
    char *q = sqlite3_mprintf("VACUUM INTO %Q", tmp.c_str());
    bool ok = exec(q);
    sqlite3_free(q);
    if (ok) {
        chmod(tmp.c_str(), 0600);
        int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
        ok = rename(tmp.c_str(), saved_file().c_str()) == 0;
    }
    if (ok)
        set_meta("modified", "0");
    return ok ? 0 : -1;
}

static int reset_values(bool image_only)
{
    std::lock_guard<std::mutex> g(store_lock);
    if (!ensure_open() || !exec("BEGIN IMMEDIATE"))
        return -1;
    bool ok = (image_only || exec("DELETE FROM kv")) && import_defaults(image_only) &&
              set_meta("modified", "1");
    exec(ok ? "COMMIT" : "ROLLBACK");
    return ok ? 0 : -1;
}

extern "C" void nvram_close(void)
{
    std::lock_guard<std::mutex> g(store_lock);
    if (db)
        sqlite3_close(db);
    db = nullptr;
}

extern "C" int set_image_default(void)
{
    return reset_values(true);
}

extern "C" int nvram_restore_default(void)
{
    return reset_values(false);
}
