/*
 * Tests the field cache that sits in front of the configuration store, with each table entry run
 * as one `Behaves` test. `Behaves` writes a defaults file, points `CAM_NVRAM_DEFAULT` at it,
 * closes the store and empties the cache before the case, then empties and closes again
 * afterwards. Cases change values behind the cache with `nvram_set` and read them back through
 * `db_get_field` and `db_get_int`. `db_store_reads` counts real store reads, which tells a cached
 * answer from a fresh one. Flushes by group prefix decide which cached groups pick up the new
 * values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <avparam/dbcache.h>
#include <cam_test/root.h>
#include <nvram/nvram.h>

namespace
{

/* Each case starts from an empty cache over a store holding these values. */
struct CacheCase {
    // Printed by `PrintTo` and turned into the gtest name, so it must stay readable and distinct.
    const char *name;
    // The case body; it runs between the two whole-cache flushes in `Behaves`, so it may leave any
    // state behind.
    std::function<void()> run;
};

// Without this gtest would print a failing parameter as raw bytes.
void PrintTo(const CacheCase &c, std::ostream *os)
{
    *os << c.name;
}

// Take `base` before the steps being measured; the difference counts only the store reads those
// steps caused.
unsigned long reads_since(unsigned long base)
{
    return db_store_reads() - base;
}

// Gives every call a fresh zeroed buffer, so each value lands at the buffer start. A null result
// becomes "(null)" so that it cannot be mistaken for an empty value.
std::string get(const char *field, const char *group)
{
    char buf[DB_BUF_SIZE] = {0};
    const char *v = db_get_field(buf, field, group);
    return v ? v : "(null)";
}

const CacheCase cases[] = {
    {"unset key is cached empty and read from the store once",
     [] {
         auto base = db_store_reads();
         EXPECT_EQ(get("Nothing", "Image.I0.Text"), "");
         EXPECT_EQ(get("Nothing", "Image.I0.Text"), "");
         // Two lookups but one store read: the miss itself is cached as an empty value.
         EXPECT_EQ(reads_since(base), 1u);
         nvram_set("Image.I0.Text.Nothing", "now set");
         // The cached empty answer hides the new store value until the group is flushed.
         EXPECT_EQ(get("Nothing", "Image.I0.Text"), ""); /* not seen before a flush */
         db_flush("*");
         EXPECT_EQ(get("Nothing", "Image.I0.Text"), "now set");
     }},
    {"prefix flush drops only groups that begin with it",
     [] {
         get("Resolution", "Image.I0.Appearance1");
         get("DateEnabled", "Image.I0.Text");
         get("Sensor", "ImageSource.I0");
         // Both stores change only after all three groups are cached, so only a flush can expose
         // the new values.
         nvram_set("Image.I0.Appearance1.Resolution", "320x240");
         nvram_set("ImageSource.I0.Sensor", "tw9910");
         auto base = db_store_reads();
         // "ImageSource.I0" does not begin with "Image.I0", so its cached entry must survive this
         // flush.
         db_flush("Image.I0");
         EXPECT_EQ(get("Resolution", "Image.I0.Appearance1"), "320x240");
         EXPECT_EQ(get("DateEnabled", "Image.I0.Text"), "yes");
         EXPECT_EQ(get("Sensor", "ImageSource.I0"), "ov7725"); /* still cached */
         // Two reads: the `Appearance1` and `Text` groups were dropped and read again, even though
         // `DateEnabled` itself did not change.
         EXPECT_EQ(reads_since(base), 2u);
     }},
    {"star flush empties; star with more characters is a plain prefix",
     [] {
         get("Sensor", "ImageSource.I0");
         get("X", "*Odd.Group");
         nvram_set("ImageSource.I0.Sensor", "tw9910");
         nvram_set("*Odd.Group.X", "odd");
         // A star followed by more characters is matched literally, so only the "*Odd" group is
         // dropped, not the whole cache.
         db_flush("*Odd");
         EXPECT_EQ(get("X", "*Odd.Group"), "odd");
         EXPECT_EQ(get("Sensor", "ImageSource.I0"), "ov7725");
         db_flush("*");
         EXPECT_EQ(get("Sensor", "ImageSource.I0"), "tw9910");
         // A null prefix is accepted and returns 0.
         EXPECT_EQ(db_flush(nullptr), 0);
     }},
    {"group and field compare exactly",
     [] {
         EXPECT_EQ(get("sensor", "ImageSource.I0"), "");
         EXPECT_EQ(get("Sensor", "imagesource.i0"), "");
         EXPECT_EQ(get("Sensor", "ImageSource.I0"), "ov7725");
     }},
    {"db_get_int: digits then letters, unset, null names",
     [] {
         // Parsing stops at the first non-digit, so "12abc" reads as 12; leading blanks and a sign
         // are accepted.
         nvram_set("Int.Test.Mixed", "12abc");
         nvram_set("Int.Test.Neg", "  -7");
         EXPECT_EQ(db_get_int("Mixed", "Int.Test", 5), 12);
         EXPECT_EQ(db_get_int("Neg", "Int.Test", 5), -7);
         // An unset key gives 0, not the default; only a null field name falls back to the
         // default.
         EXPECT_EQ(db_get_int("Unset", "Int.Test", 15), 0);
         EXPECT_EQ(db_get_int(nullptr, "Int.Test", 15), 15);
     }},
    {"reads into one buffer follow each other; an empty value takes no room",
     [] {
         char buf[DB_BUF_SIZE];
         buf_zero(buf, sizeof buf);
         // With no zeroing between reads, each call appends after the previous value in the same
         // buffer.
         char *port = db_get_field(buf, "Port", "Network.RTSP");
         char *unset = db_get_field(buf, "Unset", "Int.Test");
         char *yes = db_get_field(buf, "DateEnabled", "Image.I0.Text");
         EXPECT_STREQ(port, "554");
         // The unset value gives an empty string at the next free position, so the following read
         // starts at that same address.
         EXPECT_EQ(unset, yes);
         EXPECT_STREQ(unset, "yes");
         // "554" plus its terminator takes 4 bytes, so the next value begins at `port + 4`.
         EXPECT_EQ(yes, port + 4);
     }},
    {"a value that no longer fits the buffer gives null, nothing is overrun",
     [] {
         std::string big(1000, 'v');
         nvram_set("Big.Value.V", big.c_str());
         char buf[DB_BUF_SIZE + 16];
         buf_zero(buf, sizeof buf);
         // Guard bytes past `DB_BUF_SIZE` reveal any write beyond the buffer's declared size.
         memset(buf + DB_BUF_SIZE, 0x5A, 16);
         int got = 0;
         for (int i = 0; i < 5; i++)
             got += db_get_field(buf, "V", "Big.Value") != nullptr;
         // Each copy takes 1001 bytes with its terminator; the test expects four to fit and the
         // fifth to return null.
         EXPECT_EQ(got, 4);
         for (int i = 0; i < 16; i++)
             EXPECT_EQ((unsigned char)buf[DB_BUF_SIZE + i], 0x5A);
     }},
};

class CacheTable : public ::testing::TestWithParam<CacheCase>
{
};

TEST_P(CacheTable, Behaves)
{
    cam_test::TempRoot root;
    std::string f = root.path("/etc/test.default");
    // Keys sit under "[system]" and "[image]" section lines, and the cases read across both.
    cam_test::write_file(f, "[system]\nImageSource.I0.Sensor=ov7725\nNetwork.RTSP.Port=554\n"
                            "[image]\nImage.I0.Text.DateEnabled=yes\n");
    setenv("CAM_NVRAM_DEFAULT", f.c_str(), 1);
    // Closing the store makes it reopen with the new defaults file, and the flush clears anything
    // cached by an earlier case.
    nvram_close();
    db_flush("*");
    GetParam().run();
    db_flush("*");
    nvram_close();
}

// Characters other than letters and digits become underscores, because gtest names allow only
// those. Names are cut at 40 characters, so the first 40 of every case name must differ.
INSTANTIATE_TEST_SUITE_P(Cases, CacheTable, ::testing::ValuesIn(cases), [](const auto &info) {
    std::string n;
    for (const char *p = info.param.name; *p && n.size() < 40; p++)
        n += isalnum((unsigned char)*p) ? *p : '_';
    return n;
});

} // namespace
