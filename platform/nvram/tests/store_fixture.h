// A private root with a small factory file, shared by the store's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sqlite3.h>
#include <string>
#include <vector>

#include <cambase/base.h>
#include <cam_test/root.h>
#include <nvram/nvram.h>

class Store : public ::testing::Test
{
  protected:
    Store()
    {
        // Each test gets a factory file with a [system] and an [image] section, and
        // CAM_NVRAM_DEFAULT is set to its path.
        defaults_ = root.path("/etc/factory.default");
        cam_test::write_file(defaults_, "# factory\n[system]\nNetwork.RTSP.Port=554\n"
                                        "Users.Admin.Password=secret\nEq.Key= a=b \n"
                                        "[image]\nImage.I0.Brightness=50\n");
        setenv("CAM_NVRAM_DEFAULT", defaults_.c_str(), 1);
        // Closing first drops any connection left by an earlier test, so the store opens afresh on
        // this root.
        nvram_close();
    }
    ~Store() override { nvram_close(); }

    SpawnResult cli(std::vector<std::string> args, int timeout_ms = -1)
    {
        // The nvram binary's path is placed before the arguments, and timeout_ms is passed to
        // spawn unchanged.
        args.insert(args.begin(), CAM_BIN_DIR "/nvram");
        SpawnOptions o;
        o.timeout_ms = timeout_ms;
        return spawn(args, o);
    }

    std::string store_file(const char *name) const
    {
        return root.path(std::string("/var/nvram/") + name);
    }

    cam_test::TempRoot root;
    std::string defaults_;
};

/* One value of a database file read by SQLite itself, or "" when it cannot. */
inline std::string sql_value(const std::string &file, const char *sql)
{
    sqlite3 *db = nullptr;
    std::string out;
    // The file is opened read-only without SQLITE_OPEN_CREATE, so nothing is created and a missing
    // file yields "".
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        // Only the first column of the first row is taken, and a NULL value also yields "".
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
            out = (const char *)sqlite3_column_text(st, 0);
        sqlite3_finalize(st);
    }
    // The handle is closed even when the open failed, since SQLite may still return one; closing a
    // null handle does nothing, just as finalizing a null statement does nothing.
    sqlite3_close(db);
    return out;
}
