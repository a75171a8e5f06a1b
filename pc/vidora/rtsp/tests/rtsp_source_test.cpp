/*
 * Tests the RTSP source's pieces that need no camera: key-frame detection inside a frame's bytes,
 * the list of codec names the viewer accepts, the fake source that replays fixture tracks and
 * frames and then ends with a chosen error, fixture files that must load back unchanged and refuse
 * damage, certificate pins parsed from text, a file or a fingerprint, and refusal of control
 * characters before anything is sent. The fake must be opened before it is read, and opening it
 * again replays its fixture from the first frame.
 */
#include <vidora_rtsp/rtsp_source.h>

#include <cam_test/root.h>
#include <gtest/gtest.h>

using namespace vidora;

namespace
{

// Each int is narrowed to uint8_t, so the cases can list bytes as plain literals; a value above
// 255 would wrap.
std::vector<uint8_t> bytes(std::initializer_list<int> v)
{
    std::vector<uint8_t> out;
    for (int b : v)
        out.push_back((uint8_t)b);
    return out;
}

// H.264 frames are key when a NAL of type 5 appears (0x65 & 0x1f = 5); 0x41 and 0x06 give types 1
// and 6. For MPEG-4 the top two bits after the 0xb6 start code give the coding type: 0x10 >> 6 = 0
// is an I-VOP, 0x50 >> 6 = 1 a P-VOP, and a VOP start code with no byte after it counts as not
// key. JPEG and the audio codecs are key on any data.
TEST(RtspSource, KeyFramesAreFoundInsideTheFrame)
{
    struct Case {
        const char *codec;
        std::vector<uint8_t> data;
        bool key;
    } cases[] = {
        /* SPS, PPS, IDR in one access unit. */
        {"H264", bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88}),
         true},
        {"H264", bytes({0, 0, 0, 1, 0x41, 0x9a, 0x22}), false},
        {"H264", bytes({0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x41, 0x9a}), false},
        {"H264", bytes({0, 0, 1}), false},
        /* VOS and VOL headers, then an I-VOP; a P-VOP (coding type 1). */
        {"MP4V-ES", bytes({0, 0, 1, 0xb0, 1, 0, 0, 1, 0xb5, 0, 0, 1, 0xb6, 0x10, 0x20}), true},
        {"MP4V-ES", bytes({0, 0, 1, 0xb6, 0x50, 0x20}), false},
        {"MP4V-ES", bytes({0, 0, 1, 0xb6}), false},
        {"JPEG", bytes({0xff, 0xd8}), true},
        {"PCMU", bytes({0xff}), true},
        {"G726-32", bytes({0x12}), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.codec);
        EXPECT_EQ(rtsp_frame_is_key(c.codec, c.data.data(), c.data.size()), c.key);
    }
}

// Names are matched exactly: "h264" in lower case and "G726-16" are refused while "H264" and
// "G726-32" are accepted, and the empty name is refused.
TEST(RtspSource, OnlyTheViewersFormatsAreSupported)
{
    for (const char *c : {"H264", "MP4V-ES", "JPEG", "G726-32", "PCMU", "MPEG4-GENERIC"})
        EXPECT_TRUE(rtsp_codec_supported(c)) << c;
    for (const char *c : {"AMR", "MPA", "PCMA", "G726-16", "h264", ""})
        EXPECT_FALSE(rtsp_codec_supported(c)) << c;
}

// The audio frame's time_us of -1 lets the round trip check that a negative time survives saving
// and loading.
std::vector<RtspFrame> sample_frames()
{
    RtspFrame v;
    v.codec = "H264";
    v.data = bytes({0, 0, 0, 1, 0x65, 0x88});
    v.time_us = 66666;
    v.key = true;
    RtspFrame a;
    a.media = RtspMedia::audio;
    a.codec = "PCMU";
    a.data = std::vector<uint8_t>(160, 0xff);
    a.time_us = -1;
    a.key = true;
    return {v, a};
}

// The fake records the options it was opened with, returns 1 for each fixture frame and then -1
// with end_error; close is counted only once however often it is called.
TEST(RtspSource, FakeReplaysItsFixtureThenEnds)
{
    FakeRtspSource src;
    src.fixture_tracks = {
        RtspTrack{RtspMedia::video, "H264", 90000, {{"packetization-mode", "1"}}}};
    src.fixture_frames = sample_frames();
    src.end_error = RtspError::timeout;
    std::atomic<bool> stop{false};
    RtspOptions opt;
    opt.url = "rtsp://camera/live";
    opt.transport = RtspTransport::https;
    ASSERT_EQ(src.open(opt, &stop), 0);
    EXPECT_EQ(src.last_options.transport, RtspTransport::https);
    ASSERT_EQ(src.tracks().size(), 1u);
    RtspFrame f;
    ASSERT_EQ(src.read(&f, 100), 1);
    EXPECT_EQ(f.codec, "H264");
    ASSERT_EQ(src.read(&f, 100), 1);
    EXPECT_EQ(f.codec, "PCMU");
    EXPECT_EQ(src.read(&f, 100), -1);
    EXPECT_EQ(src.error(), RtspError::timeout);
    src.close();
    src.close();
    EXPECT_EQ(src.closes, 1);

    /* A fake that fails to open, and one stopped while it waits. */
    src.open_error = RtspError::auth;
    // A set open_error makes open return -1 and error() report that error.
    EXPECT_EQ(src.open(opt, &stop), -1);
    EXPECT_EQ(src.error(), RtspError::auth);
    src.open_error = RtspError::none;
    src.end_error = RtspError::none;
    ASSERT_EQ(src.open(opt, &stop), 0);
    ASSERT_EQ(src.read(&f, 10), 1);
    ASSERT_EQ(src.read(&f, 10), 1);
    // With end_error none, the replayed fixture is followed by reads that return 0 (nothing yet)
    // until stop is set; the next read then returns -1 with RtspError::stopped.
    EXPECT_EQ(src.read(&f, 10), 0);
    stop = true;
    EXPECT_EQ(src.read(&f, 10), -1);
    EXPECT_EQ(src.error(), RtspError::stopped);
}

TEST(RtspSource, FixtureFilesRoundTripAndRejectDamage)
{
    cam_test::TempRoot root;
    std::string path = root.path("/fixture.bin");
    std::vector<RtspTrack> tracks = {
        RtspTrack{RtspMedia::video, "H264", 90000, {{"sprop-parameter-sets", "Z0IA,aM4="}}},
        RtspTrack{RtspMedia::audio, "PCMU", 8000, {}}};
    std::vector<RtspFrame> frames = sample_frames();
    ASSERT_EQ(rtsp_fixture_save(path, tracks, frames), 0);

    std::vector<RtspTrack> t2;
    std::vector<RtspFrame> f2;
    ASSERT_EQ(rtsp_fixture_load(path, &t2, &f2), 0);
    ASSERT_EQ(t2.size(), 2u);
    EXPECT_EQ(t2[0].params["sprop-parameter-sets"], "Z0IA,aM4=");
    EXPECT_EQ(t2[1].media, RtspMedia::audio);
    EXPECT_EQ(t2[1].clock_rate, 8000);
    ASSERT_EQ(f2.size(), 2u);
    EXPECT_EQ(f2[0].data, frames[0].data);
    EXPECT_EQ(f2[0].time_us, 66666);
    EXPECT_EQ(f2[1].time_us, -1);
    EXPECT_EQ(f2[1].data.size(), 160u);

    /* Every cut of the file is refused, never read past its end. */
    std::string whole = cam_test::read_file(path);
    // The cut lengths include the empty file and the file short by one byte, so refusal is checked
    // at both ends.
    for (size_t n : {size_t(0), size_t(7), size_t(12), whole.size() / 2, whole.size() - 1}) {
        cam_test::write_file(path, whole.substr(0, n));
        EXPECT_EQ(rtsp_fixture_load(path, &t2, &f2), -1) << n;
    }
    /* A length field claiming more than the file holds. */
    std::string bad = whole;
    // Bytes 8 and 9 are set to 0xff so that, per the comment above, a length field claims more
    // than the file holds.
    bad[8] = (char)0xff;
    bad[9] = (char)0xff;
    cam_test::write_file(path, bad);
    EXPECT_EQ(rtsp_fixture_load(path, &t2, &f2), -1);
}

/* What the talk-back and the HTTPS tunnel compare the camera's certificate
 * with, from each form the user may give it in. */
TEST(RtspSource, PinnedCertificateFromTextFileOrFingerprint)
{
    cam_test::TempRoot root;
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const std::string file = root.path("/cert.pem"), notPem = root.path("/notes.txt");
    cam_test::write_file(file, pem);
    cam_test::write_file(notPem, "hello\n");
    const std::string hex(64, 'a');
    std::string colons;
    for (int i = 0; i < 32; i++)
        colons += std::string(i ? ":" : "") + "AA";
    // Fingerprints come out as 64 lower-case hex digits: the colon form "AA:AA:…" and "AA AA" plus
    // 60 'a' both become 64 'a' once separators are dropped and case is folded. 62 digits, a
    // non-hex digit, a file without a certificate, a missing file, a folder and the empty pin all
    // give empty pem and sha256.
    const struct {
        std::string pin, pem, sha256;
    } cases[] = {
        {pem, pem, ""},
        {file, pem, ""},
        {hex, "", hex},
        {colons, "", hex},
        {"AA AA" + std::string(60, 'a'), "", hex},
        {std::string(62, 'a'), "", ""},       /* too short */
        {std::string(63, 'a') + "g", "", ""}, /* not hex */
        {notPem, "", ""},                     /* a file without a certificate */
        {root.path("/missing.pem"), "", ""},
        {root.dir(), "", ""}, /* a folder */
        {"", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pin);
        const TlsPin p = tls_pin_load(c.pin);
        EXPECT_EQ(p.pem, c.pem);
        EXPECT_EQ(p.sha256, c.sha256);
    }
}

} // namespace

namespace
{

// The source checks again what reaches a request line or a header, whatever
// its caller checked: nothing is sent, the open fails as a bad URL.
TEST(RtspSource, ControlCharactersInTheUrlOrCredentialsAreRefused)
{
    // The last URL carries CR LF percent-encoded in its user part, so the check also applies to
    // what the URL decodes to. Every case must fail as bad_url rather than as a connection error
    // to port 1.
    struct Case {
        const char *url, *user, *password;
    } cases[] = {
        {"rtsp://127.0.0.1:1/live\r\nX-Injected: 1", "", ""},
        {"rtsp://127.0.0.1:1/live", "admin\r\nX-Injected: 1", "pw"},
        {"rtsp://127.0.0.1:1/live", "admin", "pw\n"},
        {"rtsp://admin%0d%0aX:pw@127.0.0.1:1/live", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        auto src = rtsp_source_create();
        RtspOptions opt;
        opt.url = c.url;
        opt.user = c.user;
        opt.password = c.password;
        std::atomic<bool> stop{false};
        EXPECT_EQ(src->open(opt, &stop), -1);
        EXPECT_EQ(src->error(), RtspError::bad_url);
    }
}

} // namespace
