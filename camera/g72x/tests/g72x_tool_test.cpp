// The g72x command-line tool: file to file, identical to the library calls.
#include <g72x/g72x.h>
#include "g72x_testdata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace g72x_test;

namespace
{

// Each test gets its own temporary directory, made in SetUp and removed with its contents in
// TearDown.
class G72xTool : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so afterwards tmpl holds the created directory's
        // name.
        char tmpl[] = "/tmp/g72x_tool_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Runs the tool with the given arguments; its standard error lands in
    // err(). Paths here are our own temporary names, safe in a shell line.
    int tool(const std::string &args)
    {
        // The tool's standard error is redirected into the "err" file, which each run overwrites.
        std::string cmd = std::string(CAM_BIN_DIR) + "/g72x " + args + " 2>" + path("err");
        int status = std::system(cmd.c_str());
        // Yields the exit code on a normal exit and -1 when the tool was killed by a signal, so a
        // crash never passes as 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string err() const { return read_text(path("err")); }

    static std::vector<unsigned char> read_bytes(const std::string &p)
    {
        std::ifstream f(p, std::ios::binary);
        // Reads the whole file; a file that cannot be opened reads as empty.
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
    }
    static std::string read_text(const std::string &p)
    {
        std::vector<unsigned char> b = read_bytes(p);
        return std::string(b.begin(), b.end());
    }
    static void write_bytes(const std::string &p, const std::vector<unsigned char> &b)
    {
        std::ofstream f(p, std::ios::binary);
        f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    }

    std::string dir_;
};

TEST_F(G72xTool, G726FilesMatchTheLibrary)
{
    // An odd number of samples: at 24 and 40 kbit/s the last byte is padded.
    std::vector<unsigned char> pcm = to_le_bytes(speech_like(2.0005));
    write_bytes(path("in.raw"), pcm);
    // For each rate, the tool's file is compared byte for byte with the library calls on the same
    // input.
    for (int rate : {16000, 24000, 32000, 40000}) {
        SCOPED_TRACE(rate);
        const std::string r = std::to_string(rate);
        ASSERT_EQ(tool("encode " + r + " " + path("in.raw") + " " + path("out.g726")), 0) << err();

        g726_state st;
        ASSERT_EQ(g726_setup(&st, rate), 0);
        // pcm.size() bytes is more than enough: even 40 kbit/s needs 5 bits per 16-bit sample.
        std::vector<unsigned char> codes(pcm.size());
        int n = g726_encode_block(&st, pcm.data(), static_cast<int>(pcm.size()), codes.data());
        // The flush appends the bits still pending in a last partial code byte.
        n += g726_encode_flush(&st, codes.data() + n);
        codes.resize(static_cast<size_t>(n));
        EXPECT_EQ(read_bytes(path("out.g726")), codes);

        ASSERT_EQ(tool("decode " + r + " " + path("out.g726") + " " + path("back.raw")), 0)
            << err();
        ASSERT_EQ(g726_setup(&st, rate), 0);
        // At 16 kbit/s one code byte holds four samples, which is eight PCM bytes.
        std::vector<unsigned char> back(codes.size() * 8);
        int samples =
            g726_decode_block(&st, codes.data(), static_cast<int>(codes.size()), back.data());
        // Decoding returns a sample count; each sample is two bytes.
        back.resize(static_cast<size_t>(samples) * 2);
        EXPECT_EQ(read_bytes(path("back.raw")), back);
        EXPECT_GE(back.size(), pcm.size()); // padding bits may add a sample
    }
}

TEST_F(G72xTool, UlawThroughStandardInputAndOutput)
{
    std::vector<unsigned char> pcm = to_le_bytes(speech_like(1.0));
    pcm.push_back(0x12); // a stray odd byte is reported and left out
    write_bytes(path("in.raw"), pcm);
    // "-" for both paths makes the tool use standard input and output through the shell
    // redirections.
    ASSERT_EQ(tool("encode ulaw - - <" + path("in.raw") + " >" + path("out.ulaw")), 0);
    EXPECT_NE(err().find("odd byte"), std::string::npos);
    // One µ-law code per whole sample; the odd byte adds none.
    std::vector<unsigned char> codes(pcm.size() / 2);
    ulaw_encode_block(pcm.data(), static_cast<int>(pcm.size()), codes.data());
    EXPECT_EQ(read_bytes(path("out.ulaw")), codes);

    ASSERT_EQ(tool("decode ulaw " + path("out.ulaw") + " " + path("back.raw")), 0) << err();
    std::vector<unsigned char> back(codes.size() * 2);
    ulaw_decode_block(codes.data(), static_cast<int>(codes.size()), back.data());
    EXPECT_EQ(read_bytes(path("back.raw")), back);
}

TEST_F(G72xTool, RefusesBadCommandLines)
{
    // The input exists, so each failure comes only from the arguments under test.
    write_bytes(path("in.raw"), {0, 0});
    const std::string io = " " + path("in.raw") + " " + path("out");
    struct {
        std::string args, message;
    } cases[] = {
        {"", "usage"},
        {"encode 32000", "usage"},
        {"squash 32000" + io, "usage"},
        {"encode 32k" + io, "usage"},
        {"encode 8000" + io, "[G726] unsupported bit-rate\n"},
        {"decode 48000" + io, "[G726] unsupported bit-rate\n"},
        {"encode ulaw " + path("missing.raw") + " " + path("out"), "cannot open"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        // Only a nonzero status is required, not a particular code.
        EXPECT_NE(tool(c.args), 0);
        EXPECT_NE(err().find(c.message), std::string::npos) << err();
    }
}

} // namespace
