// The configuration store on SQLite. One database holds the run-time values
// (every process sees every other's writes at once, WAL mode); nvram_commit
// copies it into the saved database, from which a lost run-time store is
// rebuilt. A store that has never existed seeds itself from the factory file.
#include <nvram/nvram.h>
#include "store.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <unordered_map>

#include <cambase/base.h>

namespace
{

std::mutex store_lock; /* guards everything below */
sqlite3 *db = nullptr;

/* Every statement the store runs, prepared once per connection. */
enum Stmt { GET, PUT, DEL, META_GET, META_PUT, LIST, STMT_COUNT };
const char *const stmt_sql[STMT_COUNT] = {
    "SELECT value FROM kv WHERE key=?1",
    "INSERT INTO kv(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
    "DELETE FROM kv WHERE key=?1",
    "SELECT value FROM meta WHERE name=?1",
    "INSERT OR REPLACE INTO meta(name,value) VALUES(?1,?2)",
    "SELECT key,value FROM kv ORDER BY key",
};
sqlite3_stmt *stmts[STMT_COUNT];

/* The text nvram_get hands out for one key. It is rewritten in place when the
 * key is read again with another value, so a daemon polling a key keeps one
 * buffer however often the value changes. A buffer is never freed: a value
 * that outgrows it moves to a larger one and the old one is kept, so a
 * pointer handed out stays readable for the process's life and memory grows
 * with the longest value of each key, never with the number of reads. */
struct Slot {
    std::unique_ptr<char[]> text;
    size_t cap = 0;
    std::vector<std::unique_ptr<char[]>> outgrown;
};
std::unordered_map<std::string, Slot> slots;

thread_local std::string last_error;

std::string store_dir()
{
    return cam_path("/var/nvram");
}
std::string runtime_file()
{
    return store_dir() + "/nvram.db";
}
std::string saved_file()
{
    return store_dir() + "/nvram.saved.db";
}
const char temp_prefix[] = "nvram.saved.db.tmp";

void fail(const std::string &what, const char *why)
{
    last_error = what + ": " + (why ? why : "unknown error");
    cam_syslog(LOG_ERR, "nvram: %s", last_error.c_str());
}

void fail_sql(const char *what)
{
    fail(what, db ? sqlite3_errmsg(db) : "store not open");
}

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
        fail(sql, err ? err : sqlite3_errmsg(db));
        sqlite3_free(err);
        return false;
    }
    return true;
}

/* One use of a prepared statement; the reset at the end releases its read
 * transaction, so no snapshot outlives the call. */
class Query
{
  public:
    explicit Query(Stmt s)
    {
        if (!stmts[s] && sqlite3_prepare_v3(db, stmt_sql[s], -1, SQLITE_PREPARE_PERSISTENT,
                                            &stmts[s], nullptr) != SQLITE_OK) {
            fail_sql("prepare");
            sqlite3_finalize(stmts[s]);
            stmts[s] = nullptr;
        }
        st_ = stmts[s];
    }
    ~Query()
    {
        if (st_)
            sqlite3_reset(st_);
    }
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;

    Query &bind(int i, const char *text)
    {
        if (st_)
            sqlite3_bind_text(st_, i, text, -1, SQLITE_STATIC);
        return *this;
    }
    /* SQLITE_ROW, SQLITE_DONE or an error (noted). */
    int step()
    {
        int rc = st_ ? sqlite3_step(st_) : SQLITE_ERROR;
        if (st_ && rc != SQLITE_ROW && rc != SQLITE_DONE)
            fail_sql("store");
        return rc;
    }
    bool run() { return step() == SQLITE_DONE; }
    const char *text(int col, size_t *len = nullptr)
    {
        const char *v = (const char *)sqlite3_column_text(st_, col);
        if (len)
            *len = v ? (size_t)sqlite3_column_bytes(st_, col) : 0;
        return v ? v : "";
    }

  private:
    sqlite3_stmt *st_ = nullptr;
};

/* Creates the file 0600 before SQLite opens it: its -wal and -shm files take
 * the same mode, so no copy of a password is ever world-readable. */
bool precreate_private(const std::string &file)
{
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    fchmod(fd, 0600);
    close(fd);
    return true;
}

bool put(const char *key, const char *value)
{
    return Query(PUT).bind(1, key).bind(2, value).run();
}

bool set_meta(const char *name, const char *value)
{
    return Query(META_PUT).bind(1, name).bind(2, value).run();
}

bool begin()
{
    return exec("BEGIN IMMEDIATE");
}

/* Commits when ok, else (or when the commit itself fails, e.g. on a full
 * disk) rolls back, so the connection never stays inside a transaction. */
bool finish(bool ok)
{
    if (ok && exec("COMMIT"))
        return true;
    if (!sqlite3_get_autocommit(db))
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

/* Sets every factory value (or only the image ones). Call inside a transaction. */
bool import_defaults(bool image_only)
{
    std::vector<nvram_default_entry> entries;
    std::string file = nvram_default_file();
    if (nvram_read_defaults(file.c_str(), entries) < 0) {
        fail(file, "cannot read the factory values");
        return false;
    }
    for (auto &e : entries) {
        if (image_only && !e.image)
            continue;
        const char *problem = nvram_key_problem(e.key.c_str());
        if (!problem)
            problem = nvram_value_problem(e.value.c_str());
        if (problem) {
            cam_syslog(LOG_ERR, "nvram: %s line %d skipped: %s", file.c_str(), e.line, problem);
            continue;
        }
        if (!put(e.key.c_str(), e.value.c_str()))
            return false;
    }
    return true;
}

/* A plain read: a store that is already seeded is used without taking the
 * write lock, so readers never wait for a writer. */
bool already_seeded()
{
    sqlite3_stmt *st = nullptr;
    bool seeded = false;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM meta WHERE name='seeded'", -1, &st, nullptr) ==
        SQLITE_OK)
        seeded = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return seeded;
}

/* Switching a new file to WAL needs an exclusive lock that SQLite does not
 * wait for (the busy handler is not called there), so processes that open a
 * fresh store together retry, within the busy time-out, until one of them
 * has switched it; once the file is in WAL mode the pragma only reports it. */
bool use_wal()
{
    const char *sql = "PRAGMA journal_mode=WAL";
    for (int tries = 0; tries < 3000; tries++) {
        std::string mode;
        int rc = sqlite3_exec(
            db, sql,
            [](void *out, int n, char **values, char **) {
                if (n > 0 && values[0])
                    *(std::string *)out = values[0];
                return 0;
            },
            &mode, nullptr);
        if (rc == SQLITE_OK && strcasecmp(mode.c_str(), "wal") == 0)
            return true;
        if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED)
            break;
        usleep(10000);
    }
    fail(sql, sqlite3_errmsg(db));
    return false;
}

/* First use of the store in a fresh root: restore the saved store when there
 * is one, else seed the factory values. SQLite's own write lock makes the
 * check-and-seed atomic across processes that start together. */
bool create_and_seed()
{
    if (!use_wal() ||
        !exec("CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY, value TEXT NOT NULL)") ||
        !exec("CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT)"))
        return false;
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
    bool ok = begin();
    if (ok) {
        if (!already_seeded()) {
            ok = have_saved ? exec("INSERT OR REPLACE INTO kv SELECT key,value FROM saved.kv")
                            : import_defaults(false);
            ok = ok && set_meta("seeded", "1") && set_meta("modified", "0");
        }
        ok = finish(ok);
    }
    if (have_saved)
        exec("DETACH saved");
    return ok;
}

void close_store()
{
    for (auto &st : stmts) {
        sqlite3_finalize(st);
        st = nullptr;
    }
    sqlite3_close(db);
    db = nullptr;
}

/* Call with store_lock held. */
bool open_store()
{
    if (db)
        return true;
    mkdirs(store_dir());
    std::string file = runtime_file();
    if (!precreate_private(file)) {
        fail(file, strerror(errno));
        return false;
    }
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        fail_sql(file.c_str());
        close_store();
        return false;
    }
    sqlite3_busy_timeout(db, 30000);
    if (!exec("PRAGMA synchronous=NORMAL") || (!already_seeded() && !create_and_seed())) {
        close_store();
        return false;
    }
    return true;
}

/* Runs fn(value, length) on the key's value; false when unset. Call with
 * store_lock held. */
template <typename Fn> bool with_value(const char *key, Fn &&fn)
{
    if (!key || !open_store())
        return false;
    Query q(GET);
    if (q.bind(1, key).step() != SQLITE_ROW)
        return false;
    size_t len = 0;
    const char *v = q.text(0, &len);
    fn(v, len);
    return true;
}

const char *slot_text(const char *key, const char *v, size_t n)
{
    Slot &s = slots[key];
    if (s.text && n < s.cap && memcmp(s.text.get(), v, n) == 0 && s.text[n] == '\0')
        return s.text.get();
    if (n + 1 > s.cap) {
        size_t cap = std::max<size_t>(s.cap, 32);
        while (cap < n + 1)
            cap *= 2;
        if (s.text)
            s.outgrown.push_back(std::move(s.text));
        s.text.reset(new char[cap]);
        s.cap = cap;
    }
    memcpy(s.text.get(), v, n);
    s.text[n] = '\0';
    return s.text.get();
}

int store_set(const char *key, const char *value, bool mark)
{
    const char *problem = key && value ? nvram_key_problem(key) : "no key or value";
    if (!problem)
        problem = nvram_value_problem(value);
    if (problem) {
        last_error = problem;
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> g(store_lock);
    if (!open_store() || !begin())
        return -1;
    bool ok = put(key, value) && (!mark || set_meta("modified", "1"));
    return finish(ok) ? 0 : -1;
}

bool sync_path(const std::string &path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

/* Every commit holds the store's write lock while its temporary file exists,
 * so one found by a commit was left by a commit that died. */
void remove_stale_temporaries()
{
    std::string dir = store_dir();
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d))
        if (!strncmp(e->d_name, temp_prefix, sizeof temp_prefix - 1))
            unlinkat(dirfd(d), e->d_name, 0);
    closedir(d);
}

/* Writes the last committed state of the run-time store into a new file. A
 * connection of its own does it: VACUUM INTO is refused inside the
 * transaction that the commit holds open on the main one. */
bool snapshot_into(const std::string &file)
{
    if (!precreate_private(file)) {
        fail(file, strerror(errno));
        return false;
    }
    sqlite3 *snap = nullptr;
    bool ok = sqlite3_open_v2(runtime_file().c_str(), &snap,
                              SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(snap, 30000);
        char *q = sqlite3_mprintf("VACUUM INTO %Q", file.c_str());
        char *err = nullptr;
        ok = sqlite3_exec(snap, q, nullptr, nullptr, &err) == SQLITE_OK;
        if (!ok)
            fail("commit", err ? err : sqlite3_errmsg(snap));
        sqlite3_free(err);
        sqlite3_free(q);
    } else {
        fail("commit", sqlite3_errmsg(snap));
    }
    sqlite3_close(snap);
    if (ok && !sync_path(file, O_RDONLY)) {
        fail("commit", strerror(errno));
        ok = false;
    }
    return ok;
}

bool valid_key_char(unsigned char c)
{
    return c > ' ' && c != '=' && c != 0x7f;
}

} // namespace

const char *nvram_key_problem(const char *key)
{
    if (!key || !*key)
        return "refused key: a key is not empty";
    for (const char *p = key; *p; p++)
        if (!valid_key_char((unsigned char)*p))
            return "refused key: a key holds no '=', white space or control characters";
    return nullptr;
}

const char *nvram_value_problem(const char *value)
{
    if (!value)
        return "refused value: no value";
    size_t n = strlen(value);
    if (n > nvram_value_max)
        return "refused value: a value is at most 4096 bytes";
    if (strpbrk(value, "\r\n"))
        return "refused value: a value holds no line end";
    return nullptr;
}

const std::string &nvram_error()
{
    return last_error;
}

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
        cam_syslog(LOG_ERR, "nvram: cannot read %s", path);
        return -1;
    }
    std::string line;
    bool image = false;
    for (int number = 1; std::getline(in, line); number++) {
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
        out.push_back({key, line.substr(eq + 1), image, number});
    }
    return 0;
}

int nvram_list(std::vector<std::pair<std::string, std::string>> &out)
{
    std::lock_guard<std::mutex> g(store_lock);
    if (!open_store())
        return -1;
    Query q(LIST);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
        out.emplace_back(q.text(0), q.text(1));
    return rc == SQLITE_DONE ? 0 : -1;
}

int nvram_import(const char *path)
{
    std::vector<nvram_default_entry> entries;
    if (nvram_read_defaults(path, entries) < 0) {
        fail(path, "cannot be read");
        return -1;
    }
    for (auto &e : entries) {
        const char *problem = nvram_key_problem(e.key.c_str());
        if (!problem)
            problem = nvram_value_problem(e.value.c_str());
        if (problem) {
            last_error = std::string(path) + " line " + std::to_string(e.line) + ": " + problem;
            return -1;
        }
    }
    std::lock_guard<std::mutex> g(store_lock);
    if (!open_store() || !begin())
        return -1;
    bool ok = true;
    for (auto &e : entries)
        ok = ok && put(e.key.c_str(), e.value.c_str());
    ok = ok && set_meta("modified", "1");
    return finish(ok) ? 0 : -1;
}

extern "C" const char *nvram_get(const char *key)
{
    std::lock_guard<std::mutex> g(store_lock);
    const char *out = nullptr;
    with_value(key, [&](const char *v, size_t n) { out = slot_text(key, v, n); });
    return out;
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
    std::lock_guard<std::mutex> g(store_lock);
    if (!with_value(key, [&](const char *v, size_t) { str_copy_to(buf, cap, v); }))
        str_copy_to(buf, cap, def ? def : "");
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
    if (!open_store())
        return -1;
    return Query(DEL).bind(1, key).run() ? 0 : -1;
}

extern "C" int nvram_modified(void)
{
    std::lock_guard<std::mutex> g(store_lock);
    if (!open_store())
        return 0;
    Query q(META_GET);
    return q.bind(1, "modified").step() == SQLITE_ROW
               ? (int)cam_parse_int(q.text(0), 0, 1).value_or(0)
               : 0;
}

extern "C" int nvram_commit(void)
{
    std::lock_guard<std::mutex> g(store_lock);
    if (!open_store())
        return -1;
    /* The write lock is held from the snapshot to clearing the flag: a set
     * lands either before it, and is saved, or after it, and marks the store
     * modified again. Commits of several processes follow one another. */
    if (!begin())
        return -1;
    remove_stale_temporaries();
    /* A consistent snapshot in a new file; the rename makes the saved store
     * change all at once, never half-written. */
    std::string tmp = store_dir() + "/" + temp_prefix + "." + std::to_string(getpid());
    std::string saved = saved_file();
    bool ok = snapshot_into(tmp);
    if (ok && rename(tmp.c_str(), saved.c_str()) != 0) {
        fail("commit", strerror(errno));
        ok = false;
    }
    if (!ok)
        unlink(tmp.c_str());
    else
        sync_path(store_dir(), O_RDONLY | O_DIRECTORY);
    return finish(ok && set_meta("modified", "0")) ? 0 : -1;
}

static int reset_values(bool image_only)
{
    std::lock_guard<std::mutex> g(store_lock);
    if (!open_store() || !begin())
        return -1;
    bool ok = (image_only || exec("DELETE FROM kv")) && import_defaults(image_only) &&
              set_meta("modified", "1");
    return finish(ok) ? 0 : -1;
}

extern "C" void nvram_close(void)
{
    std::lock_guard<std::mutex> g(store_lock);
    close_store();
}

extern "C" int set_image_default(void)
{
    return reset_values(true);
}

extern "C" int nvram_restore_default(void)
{
    return reset_values(false);
}
