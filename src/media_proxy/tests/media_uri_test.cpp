/*
 * Checks how a qvmedia URI is taken apart and how its parts become cache keys, host names and file
 * paths. media_uri_path first cuts the path out of the URI; the local or the remote parser then
 * reads the kind letter and decodes the base64url payload after it. Each parser answers nullopt
 * for input it does not accept, so a caller can try one and then the other.
 */
#include "src/media_proxy/media_uri.h"

#include "tovix-api/src/signing/base64url.h"

#include <gtest/gtest.h>

using namespace tovix::media;
using tovix::api::base64url_encode;

namespace {

// A well-formed key: exactly 32 lower-case hex digits.
std::string const key = "0123456789abcdef0123456789abcdef";

// Builds a path as the parsers expect it: a slash, one kind letter, then the encoded payload with
// no separator between them.
std::string local(char kind, std::string const& payload) { return std::string("/") + kind + base64url_encode(payload); }

}

TEST(MediaUri, PathStopsAtQueryAndFragment)
{
    auto image = "/i" + base64url_encode("https://host/a.png");
    EXPECT_EQ(media_uri_path("qvmedia://localhost" + image + "?x=1#y"), image);
    // The host part is not compared with anything, but the scheme must be in lower case.
    EXPECT_EQ(media_uri_path("qvmedia://anything" + image), image);
    EXPECT_EQ(media_uri_path("qvmedia://localhost"), std::nullopt);
    EXPECT_EQ(media_uri_path("QVMEDIA://localhost" + image), std::nullopt);
    // A lone slash is still a path, unlike a URI that ends after the host. It has no kind letter,
    // so both parsers turn it down.
    EXPECT_EQ(media_uri_path("qvmedia://localhost/"), "/");
    EXPECT_EQ(parse_local_media_path("/"), std::nullopt);
    EXPECT_EQ(parse_remote_media_path("/"), std::nullopt);
}

TEST(MediaUri, LocalTargets)
{
    EXPECT_EQ(parse_local_media_path(local('l', "media/" + key)), (LocalMediaTarget { "media", key, std::nullopt, 'l' }));
    EXPECT_EQ(parse_local_media_path(local('m', "media_x/" + key + "|video/mp4")), (LocalMediaTarget { "media_x", key, "video/mp4", 'm' }));
    // A type with a parameter, or an empty one, is dropped; the target stays.
    EXPECT_EQ(parse_local_media_path(local('l', "media/" + key + "|text/plain;charset=x"))->content_type, std::nullopt);
    EXPECT_EQ(parse_local_media_path(local('l', "media/" + key + "|"))->content_type, std::nullopt);
    EXPECT_EQ(parse_local_media_path(local('l', "media/" + key + "|nosslash"))->content_type, std::nullopt);

    // Each payload breaks one rule. The dir must start with "media" and be at most 80 bytes: 5 +
    // 76 = 81 is refused here, while 5 + 75 = 80 is accepted below.
    struct Case {
        std::string payload;
        char const* why;
    } refused[] = {
        { "medi/" + key, "a dir of 4 bytes" },
        { "media" + std::string(76, 'a') + "/" + key, "a dir of 81 bytes" },
        { "Media/" + key, "an upper-case M" },
        { "media.x/" + key, "a dot in the dir" },
        { "media/" + key.substr(1), "a key of 31" },
        { "media/" + key + "0", "a key of 33" },
        { "media/0123456789ABCDEF0123456789abcdef", "upper-case hex" },
        { "media" + key, "no slash" },
    };
    for (auto const& c : refused)
        EXPECT_EQ(parse_local_media_path(local('l', c.payload)), std::nullopt) << c.why;
    EXPECT_TRUE(parse_local_media_path(local('l', "media" + std::string(75, 'a') + "/" + key))) << "80 bytes";
    EXPECT_EQ(parse_local_media_path(local('x', "media/" + key)), std::nullopt);
}

TEST(MediaUri, RemoteTargetsAndPayloadEncoding)
{
    EXPECT_EQ(parse_remote_media_path("/i" + base64url_encode("https://h/p?q")), (RemoteMediaTarget { "https://h/p?q", false }));
    EXPECT_EQ(parse_remote_media_path("/v" + base64url_encode("https://h/v.mp4")), (RemoteMediaTarget { "https://h/v.mp4", true }));
    EXPECT_EQ(parse_remote_media_path("/i" + base64url_encode("http://h/p")), std::nullopt);
    EXPECT_EQ(parse_remote_media_path("/i" + base64url_encode("HTTPS://h/p")), std::nullopt);
    // Kind letters are case-sensitive, as is the https prefix of the decoded URL.
    EXPECT_EQ(parse_remote_media_path("/I" + base64url_encode("https://h/p")), std::nullopt);
    // "https://h/p>?" encodes with "+" and "/" in standard base64.
    EXPECT_EQ(parse_remote_media_path("/iaHR0cHM6Ly9oL3A+Pw"), std::nullopt);
    EXPECT_EQ(parse_remote_media_path("/iaHR0cHM6Ly9oL3A/Pw"), std::nullopt);
    // Padding is refused, so one URL has a single accepted spelling.
    EXPECT_EQ(parse_remote_media_path("/i" + base64url_encode("https://h/p") + "="), std::nullopt);
    EXPECT_EQ(parse_remote_media_path("/i"), std::nullopt);
    // Decoded bytes that are not UTF-8.
    EXPECT_EQ(parse_remote_media_path("/i" + base64url_encode(std::string("https://h/\xff"))), std::nullopt);
}

TEST(MediaUri, KeysAndHosts)
{
    std::string const cdn = ".cdn.test";
    // The query is dropped only for a host under the CDN suffix and only when it holds a
    // Signature. The same picture signed anew then keeps its key, while on other hosts the query
    // may select different content.
    EXPECT_EQ(remote_media_key("https://a.cdn.test/x.jpg?Expires=1&Signature=abc", cdn), "https://a.cdn.test/x.jpg");
    EXPECT_EQ(remote_media_key("https://a.cdn.test/x.jpg?Expires=1", cdn), "https://a.cdn.test/x.jpg?Expires=1");
    EXPECT_EQ(remote_media_key("https://other/x.jpg?Signature=abc", cdn), "https://other/x.jpg?Signature=abc");
    EXPECT_EQ(remote_media_key("https://a.cdn.test/x.jpg", cdn), "https://a.cdn.test/x.jpg");

    EXPECT_EQ(url_host("https://127.0.0.1:8443/media/x?Signature=s"), "127.0.0.1:8443");
    EXPECT_EQ(url_host("https://user@host"), "user@host");
    EXPECT_EQ(url_host("no scheme"), "unknown");

    EXPECT_EQ(media_file_path("/data", "media", key), std::filesystem::path("/data/media/" + key));
    // Both parts are checked again when the path is built, so neither can climb out of the data
    // folder even if a caller skipped the parser.
    EXPECT_EQ(media_file_path("/data", "media", "../etc"), std::nullopt);
    EXPECT_EQ(media_file_path("/data", "../media", key), std::nullopt);
}
