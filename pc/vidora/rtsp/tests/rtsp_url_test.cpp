#include <vidora_rtsp/rtsp_url.h>

#include <gtest/gtest.h>

using namespace vidora;

namespace
{

struct UrlCase {
    const char *url;
    int port;
    int host_result;
    const char *host;
    const char *path;
};

const UrlCase kCases[] = {
    {"rtsp://camera/live", 0, 0, "camera", "/live"},
    {"rtsp://camera:8554/live?x=1", 8554, 0, "camera", "/live?x=1"},
    {"rtsp://camera:/live", -1, 0, "camera", "/live"},
    /* A ':' in the path is no port. */
    {"rtsp://camera/a:b", 0, 0, "camera", "/a:b"},
    {"rtsp://10.1.2.3:554/h264", 554, 0, "10.1.2.3", "/h264"},
    {"rtsp://camera:85x/live", -1, 0, "camera", "/live"},
    {"rtsp://camera:70000/live", -1, 0, "camera", "/live"},
    {"rtsp://camera", 0, 0, "camera", ""},
    {"rtsp://camera:8554", 8554, 0, "camera", ""},
    {"rtsp://camera?x=1", 0, 0, "camera", ""},
    /* The authority ends at '?' too: what follows is no user-info. */
    {"rtsp://cam?x@other:554/", 0, 0, "cam", ""},
    /* User-info is not the host, and its ':' is not the port's. */
    {"rtsp://admin:secret@camera/live", 0, 0, "camera", "/live"},
    {"rtsp://admin:se:cr@et@camera:8554/live", 8554, 0, "camera", "/live"},
    {"http://user@camera:8080/cgi", 8080, 0, "camera", "/cgi"},
    {"HTTPS://camera:443/x", 443, 0, "camera", "/x"},
    {"rtsp://[::1]:8554/live", 8554, 0, "::1", "/live"},
    {"rtsp://[fe80::1]/live", 0, 0, "fe80::1", "/live"},
    /* Unknown scheme: no host; the port and path are still read. */
    {"ftp://camera:21/file", 21, -1, "", "/file"},
    {"camera/live", 0, -1, "", "/live"},
    {"", 0, -1, "", ""},
};

TEST(RtspUrl, SplitsHostPortAndPath)
{
    for (const UrlCase &c : kCases) {
        SCOPED_TRACE(c.url);
        std::string host, path;
        EXPECT_EQ(GetUrlPort(c.url), c.port);
        EXPECT_EQ(GetUrlHost(c.url, &host), c.host_result);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(GetUrlPath(c.url, &path), 0);
        EXPECT_EQ(path, c.path);
    }
}

TEST(RtspUrl, LongUserInfoIsKeptWholeAndNotTakenForTheHost)
{
    std::string user(100, 'u'), password(90, 'p');
    password += "%40%3A"; /* "@:" escaped */
    std::string url = "rtsp://" + user + ":" + password + "@camera:8554/live";
    std::string host, u, p;
    EXPECT_EQ(GetUrlHost(url.c_str(), &host), 0);
    EXPECT_EQ(host, "camera");
    EXPECT_EQ(GetUrlPort(url.c_str()), 8554);
    ASSERT_EQ(GetUrlUserInfo(url.c_str(), &u, &p), 0);
    EXPECT_EQ(u, user);
    EXPECT_EQ(p, std::string(90, 'p') + "@:");
    EXPECT_EQ(GetUrlUserInfo("rtsp://camera/live", &u, &p), -1);
    EXPECT_EQ(GetUrlUserInfo("rtsp://admin@camera/live", &u, &p), 0);
    EXPECT_EQ(u, "admin");
    EXPECT_EQ(p, "");
}

} // namespace
