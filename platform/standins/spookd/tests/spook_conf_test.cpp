// The RTSP side's reading of spook.conf and its choice of handler, on the
// configurations castcfg writes (its golden files) and on broken input.
#include <gtest/gtest.h>

#include <string>

#include <cam_test/root.h>
#include "spook_conf.h"

namespace
{

// Loads one of castcfg's golden files from the source tree and expects it to parse with no
// warnings. EXPECT rather than ASSERT lets the calling test go on with whatever the parse left in
// conf.
SpookConf load_golden(const char *name)
{
    SpookConf conf;
    std::string err;
    std::vector<std::string> warnings;
    std::string path =
        std::string(CAM_SOURCE_DIR) + "/camera/tools/castcfg/tests/golden/" + name + ".conf";
    // The stored error text is streamed only when the load does not return 0.
    EXPECT_EQ(spook_conf_load(path, &conf, &err, &warnings), 0) << err;
    // gtest evaluates the streamed message only when the expectation fails, so front() is reached
    // only when warnings has at least one entry.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    return conf;
}

/* the Output name of the video track of the handler chosen */
std::string chosen(const SpookConf &conf, const std::string &path, const std::string &query = "")
{
    // A negative index means no handler matched, and the case tables write this as "none".
    int h = spook_conf_select(conf, path, query);
    if (h < 0)
        return "none";
    // Reads tracks[0] without a size check, relying on a selected handler having at least one
    // track; the test around /b shows that a handler with no track is never selected.
    std::string out = conf.handlers[h].tracks[0];
    // At most two tracks are shown, joined by "+". A handler with tracks profile1 and audio0 gives
    // "profile1+audio0", and one with only profile0 gives "profile0".
    if (conf.handlers[h].tracks.size() > 1)
        out += "+" + conf.handlers[h].tracks[1];
    return out;
}

TEST(SpookConf, ReadsWhatCastcfgWrites)
{
    // The g711 golden file has four inputs: two video inputs, then PCMU on output audio0, then AMR
    // on call number 202.
    SpookConf conf = load_golden("g711");
    EXPECT_EQ(conf.port, 554);
    EXPECT_EQ(conf.rtp_min, 5000);
    EXPECT_EQ(conf.rtp_max, 5999);
    ASSERT_EQ(conf.inputs.size(), 4u);
    EXPECT_EQ(conf.inputs[0].call, 101);
    EXPECT_EQ(conf.inputs[0].codec, SpookCodec::h264);
    EXPECT_EQ(conf.inputs[2].codec, SpookCodec::pcmu);
    EXPECT_EQ(conf.inputs[2].output, "audio0");
    EXPECT_EQ(conf.inputs[3].codec, SpookCodec::amr);
    EXPECT_EQ(conf.inputs[3].call, 202);
    ASSERT_EQ(conf.handlers.size(), 4u);
    // In this file the third handler is the one flagged Default, and it carries the aliases,
    // multicast groups and properties checked below.
    const SpookHandler &def = conf.handlers[2];
    EXPECT_TRUE(def.is_default);
    EXPECT_EQ(def.aliases.size(), 10u);
    ASSERT_EQ(def.multicast.size(), 2u);
    EXPECT_EQ(def.multicast[1].address, "239.0.0.11");
    // The second multicast group is the audio one, with its own address, port and TTL.
    EXPECT_EQ(def.multicast[1].audio, 1);
    EXPECT_EQ(def.multicast[1].port, 5562);
    EXPECT_EQ(def.multicast[1].ttl, 15);
    ASSERT_EQ(def.properties.size(), 3u);
    EXPECT_EQ(def.properties[1].values.size(), 10u);

    // A second golden file checks that a different audio codec and a handler on /3gpp are read as
    // well.
    SpookConf g = load_golden("mpeg4_qcif");
    EXPECT_EQ(g.handlers.back().path, "/3gpp");
    EXPECT_EQ(g.inputs[2].codec, SpookCodec::g726_32);
}

TEST(SpookConf, ChoosesTheHandlerByPathAliasAndProperties)
{
    SpookConf two = load_golden("two_profiles");
    SpookConf g711 = load_golden("g711");
    SpookConf roi = load_golden("roi");
    // The expect field is written in chosen()'s format: the video output, then "+" and the audio
    // output if there is one, or "none".
    struct Case {
        const SpookConf *conf;
        const char *path, *query, *expect;
    } cases[] = {
        /* no property: the Default handler */
        {&two, "/media.amp", "", "profile0"},
        {&g711, "/media.amp", "", "profile0+audio0"},
        /* aliases, with and without the query they are written with */
        {&two, "/mpeg4/media.amp", "", "profile0"},
        {&two, "/mpeg4/1/media.amp", "", "profile0"},
        {&two, "/mjpg/video.mjpg", "resolution=qvga", "profile1"},
        {&two, "/mjpg/video.mjpg", "RESOLUTION=CIF", "profile1"},
        {&two, "/jpqvga", "", "profile1"},
        {&two, "/mp4cif", "", "profile0"},
        {&g711, "/h264/media.amp", "resolution=qvga", "profile1+audio0"},
        {&g711, "/h264/media.amp", "resolution=640x480", "profile0+audio0"},
        /* a size the bare path's handler does not have and no alias carries */
        {&two, "/mpeg4/media.amp", "resolution=qvga", "none"},
        /* properties on /media.amp */
        {&two, "/media.amp", "videocodec=jpeg", "profile1"},
        {&two, "/media.amp", "resolution=qvga", "profile1"},
        {&two, "/media.amp", "videocodec=h264", "none"},
        {&g711, "/media.amp", "audio=0", "profile0"},
        {&g711, "/media.amp", "resolution=cif&audio=0", "profile1"},
        {&g711, "/media.amp", "resolution=cif&audio=1", "profile1+audio0"},
        {&g711, "/media.amp", "resolution=cif&other=x", "profile1+audio0"},
        /* ROI handlers: their alias or the roi property, never a plain request */
        {&roi, "/roi0", "", "profile1"},
        {&roi, "/roi1", "", "profile3"},
        {&roi, "/media.amp", "roi=1", "profile3"},
        {&roi, "/media.amp", "resolution=vga", "profile0"},
        {&roi, "/h264/media.amp", "", "profile0"},
        /* unknown paths */
        {&two, "/nothing", "", "none"},
        {&two, "/media.amp/x", "", "none"},
    };
    // The failure message names the request as path?query, so a failing row can be found in the
    // table.
    for (const Case &c : cases)
        EXPECT_EQ(chosen(*c.conf, c.path, c.query), c.expect) << c.path << "?" << c.query;
}

TEST(SpookConf, RefusesBrokenTextAndDropsUnusableEntries)
{
    const char *broken[] = {
        "Port 554",                             /* no ';' */
        "Input External { Format \"h264\"; ",   /* unterminated block */
        "RTSP-Handler Live { Path \"/a\n\"; }", /* line end inside a text */
        "RTSP-Handler Live { Track \"x\"; }",   /* no path */
        "Auth \"kerberos\";",
    };
    // Each text breaks exactly one rule. The whole parse must fail rather than warn, and the error
    // must give the line where it stopped.
    for (const char *t : broken) {
        SpookConf conf;
        std::string err;
        // Called without a warnings vector, so only the return value and err are observed here.
        EXPECT_EQ(spook_conf_parse(t, &conf, &err), -1) << t;
        EXPECT_NE(err.find("line "), std::string::npos) << t;
    }

    SpookConf conf;
    std::string err;
    std::vector<std::string> warnings;
    // This is the same configuration as the next parse except for the backslash-quote in the first
    // multicast address. The quote ends the text there and leaves stray tokens, which is a syntax
    // error for the whole file, not a dropped entry.
    ASSERT_EQ(spook_conf_parse("# comment\nInput External { Format \"vp8\"; CallNumber 100; "
                               "Output p0; }\n"
                               "Input External { Format \"h264\"; CallNumber 101; Output p1; }\n"
                               "RTSP-Handler Live { Path \"/a\"; Track \"p0\"; Track \"p1\";\n"
                               " Multicast 0 0 \"239.1.1.1\\\" x\" 1 5000; }\n"
                               "RTSP-Handler Live { Path \"/b\"; Track \"p0\"; "
                               "Multicast 0 0 \"224.2.2.2\" 1 6000; }\n"
                               "HttpPort 8080; Auth digest; Realm \"cam\"; User \"u\" \"p w\";\n",
                               &conf, &err, &warnings),
              -1)
        << "a quote inside a multicast address ends the text early";

    warnings.clear();
    conf = SpookConf();
    // Parses cleanly but with unusable entries. The vp8 input is dropped, which removes track p0
    // from both handlers, and the five-part address drops the multicast line. The test expects
    // four warnings in all.
    ASSERT_EQ(spook_conf_parse("Input External { Format \"vp8\"; CallNumber 100; Output p0; }\n"
                               "Input External { Format \"h264\"; CallNumber 101; Output p1; }\n"
                               "RTSP-Handler Live { Path \"/a\"; Track \"p0\"; Track \"p1\";\n"
                               " Multicast 0 0 \"239.1.1.1.1\" 1 5000; }\n"
                               "RTSP-Handler Live { Path \"/b\"; Track \"p0\"; }\n"
                               "HttpPort 8080; Auth digest; Realm \"cam\"; User \"u\" \"p w\";\n",
                               &conf, &err, &warnings),
              0)
        << err;
    EXPECT_EQ(conf.inputs.size(), 1u);
    ASSERT_EQ(conf.handlers.size(), 2u);
    // Handler /a keeps only the h264 track, p1, because p0 named the dropped vp8 input.
    EXPECT_EQ(conf.handlers[0].tracks, std::vector<std::string>{"p1"});
    EXPECT_TRUE(conf.handlers[0].multicast.empty());
    EXPECT_TRUE(conf.handlers[1].tracks.empty());
    EXPECT_EQ(warnings.size(), 4u);
    // Handler /b is still listed, but with its only track gone it cannot be selected.
    EXPECT_EQ(spook_conf_select(conf, "/b", ""), -1) << "a handler with no track serves nothing";
    EXPECT_EQ(conf.http_port, 8080);
    EXPECT_EQ(conf.auth, SpookAuth::digest);
    EXPECT_EQ(conf.realm, "cam");
    ASSERT_EQ(conf.users.size(), 1u);
    // A quoted password keeps its inner space intact.
    EXPECT_EQ(conf.users[0].password, "p w");
}

/* Values out of range drop their own line with a warning; the rest of the
 * file is served as written. */
TEST(SpookConf, DropsAnUnusableLineAndKeepsTheRest)
{
    const std::string rest = "Input External { Format \"h264\"; CallNumber 100; Output p0; }\n"
                             "RTSP-Handler Live { Path \"/a\"; Track \"p0\"; }\n";
    struct Case {
        const char *line;
        // Expected values after the parse: 554 stands for Port left at its default, and 0 for
        // RtpRange and HttpPort left unset.
        int port, rtp_min, rtp_max, http_port;
        size_t inputs, multicast;
    } cases[] = {
        {"Port -5;", 554, 0, 0, 0, 1, 0},
        {"Port 70000;", 554, 0, 0, 0, 1, 0},
        {"Port 1.2.3.4;", 554, 0, 0, 0, 1, 0},
        {"RtpRange 70000 70100;", 554, 0, 0, 0, 1, 0},
        {"RtpRange 6000 5000;", 554, 0, 0, 0, 1, 0},
        {"RtpRange x 5000;", 554, 0, 0, 0, 1, 0},
        {"HttpPort 99999;", 554, 0, 0, 0, 1, 0},
        {"Port 8554; RtpRange 5000 5999; HttpPort 8080;", 8554, 5000, 5999, 8080, 1, 0},
        {"Input External { Format \"h264\"; CallNumber 300; Output p9; }", 554, 0, 0, 0, 1, 0},
        {"RTSP-Handler Live { Path \"/m\"; Track \"p0\"; Multicast 0 0 \"239.1.1.1\" 300 5000; "
         "Multicast 0 0 \"239.1.1.1\" 15 70000; Multicast 0 0 \"239.1.1.1\" 15 5000; }",
         554, 0, 0, 0, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        SpookConf conf;
        std::string err;
        std::vector<std::string> warnings;
        ASSERT_EQ(spook_conf_parse(std::string(c.line) + "\n" + rest, &conf, &err, &warnings), 0)
            << err;
        // A dropped Port line leaves the default, so "Port 70000;" still gives 554.
        EXPECT_EQ(conf.port, c.port);
        EXPECT_EQ(conf.rtp_min, c.rtp_min);
        EXPECT_EQ(conf.rtp_max, c.rtp_max);
        EXPECT_EQ(conf.http_port, c.http_port);
        EXPECT_EQ(conf.inputs.size(), c.inputs);
        int h = spook_conf_select(conf, "/a", "");
        ASSERT_GE(h, 0) << "the rest is served";
        EXPECT_EQ(conf.handlers[h].path, "/a");
        size_t mc = 0;
        for (const SpookHandler &h : conf.handlers)
            mc += h.multicast.size();
        // Only the handler case adds groups. Of its three Multicast entries, the ones with 300 and
        // with 70000 are out of range and dropped, leaving 1.
        EXPECT_EQ(mc, c.multicast);
        // Only the row that sets Port to 8554 is valid throughout, so it alone expects no
        // warnings. Every other row expects at least one.
        bool clean = c.port == 8554;
        EXPECT_EQ(warnings.empty(), clean) << (warnings.empty() ? "" : warnings.front());
        for (const std::string &w : warnings)
            EXPECT_EQ(w.rfind("line 1: ", 0), 0u) << w;
    }
}

} // namespace
