/*
 * Checks the parts a request is put together from, without sending one: the client identity and
 * user agent, the device description, the ordered header lists, the addresses and the JSON bodies.
 * The device description feeds both the user agent and the standard headers, so most header tests
 * start from sample_device. Header lists are compared in order, since their order is part of what
 * is promised. The last test runs in a child process because it disables the random source.
 */
#include "tovix-api/src/auth/headers.h"
#include "tovix-api/src/auth/request_bodies.h"
#include "tovix-api/src/client/addresses.h"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <regex>

using namespace tovix::api;

namespace {

// Replaces the two random ids with fixed ones so that whole header values can be compared.
DeviceInfo sample_device()
{
    auto device = default_device_info([] { return std::optional<std::string>("Europe/Berlin"); });
    device.device_id = "00000000000000ab";
    device.advertising_id = "0b7c6a38-5a55-4b3c-9c55-2f4a1c1f2f10";
    return device;
}

// Drops the values for tests that care only about which headers appear and in what order.
std::vector<std::string> names(HeaderList const& list)
{
    std::vector<std::string> out;
    for (auto const& pair : list)
        out.push_back(pair.name);
    return out;
}

}

TEST(ClientIdentity, DefaultsThenFirstValidCallWinsAndBadIdentifiersBecomeTheDefault)
{
    // Runs in its own process (one test per process under CTest), so the
    // identity starts unset.
    auto device = sample_device();
    EXPECT_EQ(build_user_agent(client_identity(), device), "tovix1/0.0.0;0;Free;Linux;PC;unknown");
    // The name is stored in lower case, so "Tovix1" gives "tovix1". The second call below changes
    // nothing.
    init_client_identity("Tovix1", "1.2.3", "45");
    EXPECT_EQ(client_identity(), (ClientIdentity { "tovix1", "1.2.3", "45" }));
    init_client_identity("other", "9", "9");
    EXPECT_EQ(client_identity().version, "1.2.3");
}

TEST(DeviceInfo, DefaultDescription)
{
    auto device = default_device_info([] { return std::optional<std::string>("America/Argentina/Buenos_Aires"); });
    EXPECT_EQ(device.device_type, 2);
    EXPECT_TRUE(std::regex_match(device.device_id, std::regex("[0-9a-f]{16}")));
    // The fixed 4 and the group [89ab] are the version and variant digits of a random UUID.
    EXPECT_TRUE(std::regex_match(device.advertising_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(device.os, "Linux");
    EXPECT_EQ(device.screen_resolution, "00x00");
    EXPECT_EQ(device.total_ram, "0");
    EXPECT_EQ(device.device_model, "PC");
    EXPECT_EQ(device.manufacturer, "unknown");
    EXPECT_EQ(device.timezone, "America/Argentina/Buenos_Aires");
    EXPECT_EQ(device.locale, "en_US");
    EXPECT_EQ(device.accept_language, "en-US");
    EXPECT_EQ(device.build_id, "");
    EXPECT_NE(default_device_info().device_id, default_device_info().device_id);
    // 171 is 0xab, padded with zeros to 16 hex digits.
    EXPECT_EQ(format_device_id(171), "00000000000000ab");
    // A semicolon separates the fields of l-device-info, so one inside a value becomes a space;
    // outer blanks are trimmed.
    EXPECT_EQ(header_field("  a;b  "), "a b");

    // Plus signs, digits and slashes are accepted in a zone name. A dot, a space, an empty name or
    // no name at all gives UTC.
    std::pair<std::optional<std::string>, std::string> const zones[] = {
        { "Etc/GMT+5", "Etc/GMT+5" }, { "Europe/Kyiv", "Europe/Kyiv" }, { "Europe/Bad.Zone", "UTC" },
        { "Europe/Bad Zone", "UTC" }, { "", "UTC" }, { std::nullopt, "UTC" },
    };
    for (auto const& [name, expected] : zones)
        EXPECT_EQ(checked_time_zone(name), expected) << name.value_or("(none)");
}

TEST(StandardHeaders, ExactOrderWithAndWithoutAToken)
{
    auto device = sample_device();
    std::string agent = "tovix1/1.0;7;Free;Linux;PC;unknown";
    auto anonymous = standard_headers(device, agent, std::nullopt, std::nullopt);
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(*anonymous, (HeaderList {
        { "l-time-zone", "Europe/Berlin" },
        { "l-device-info", "00000000000000ab;GLOBAL;2;0;00x00;0b7c6a38-5a55-4b3c-9c55-2f4a1c1f2f10" },
        { "accept", "application/json" },
        { "user-agent", agent },
        { "l-locale", "en_US" },
        { "accept-language", "en-US" },
        { "accept-encoding", "gzip" },
    }));
    // A token adds authorization at the front, and the roles go between the time zone and the
    // device info.
    auto signed_in = standard_headers(device, agent, "Bearer t", "[FREE]");
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(names(*signed_in), (std::vector<std::string> { "authorization", "l-time-zone", "l-tovix-roles", "l-device-info", "accept",
                                     "user-agent", "l-locale", "accept-language", "accept-encoding" }));
    // Every accept-encoding entry moves behind the other headers, and duplicates are kept: two go
    // in and two come out.
    EXPECT_EQ(names(apply_header_list({ { "accept-encoding", "gzip" }, { "a", "1" }, { "accept-encoding", "br" }, { "b", "2" } })),
        (std::vector<std::string> { "a", "b", "accept-encoding", "accept-encoding" }));
}

TEST(StandardHeaders, ControlBytesAreRefusedTabAndHighBytesPass)
{
    auto device = sample_device();
    // The bad byte sits inside the device description, so it is caught when the header list is
    // built.
    device.locale = "en\rUS";
    auto refused = standard_headers(device, "ua", std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "HTTP error: invalid header value: failed to parse header value");
    // These are the edges of the refused ranges: 0x08 lies just below the permitted tab, 0x1f is
    // the last control byte before the space, and 0x7f is delete. Appending a char keeps the null
    // byte, which a C string would lose.
    for (char bad : { '\0', '\x08', '\n', '\x1f', '\x7f' })
        EXPECT_FALSE(check_header_value(std::string("a") + bad)) << int(bad);
    EXPECT_TRUE(check_header_value("a\tb \xc3\xa9\xff"));
}

TEST(StandardHeaders, DemandAndMediaBuilders)
{
    EXPECT_EQ(device_info_demand(std::nullopt), std::nullopt);
    // The flag means anonymous: true asks for the anonymous header, false for the real one, and no
    // value for neither.
    EXPECT_EQ(device_info_demand(true), (HeaderPair { "requireanondeviceinfo", "true" }));
    EXPECT_EQ(device_info_demand(false), (HeaderPair { "requirerealdeviceinfo", "true" }));
    // A range takes the place of accept-encoding; the two are not sent together.
    EXPECT_EQ(*range_or_encoding_header("bytes=100-"), (HeaderPair { "range", "bytes=100-" }));
    EXPECT_EQ(*media_header_list(std::nullopt), (HeaderList { { "accept-encoding", "gzip" } }));
    EXPECT_FALSE(range_or_encoding_header("bytes=\n1-"));
    auto with_agent = user_agent_header_list(sample_device(), "bytes=0-1");
    ASSERT_TRUE(with_agent);
    EXPECT_EQ(names(*with_agent), (std::vector<std::string> { "user-agent", "range" }));
}

TEST(Addresses, OriginsAreTrimmedAndTheWebSocketAddressFollows)
{
    EXPECT_EQ(normalize_origin(" https://api.example.test// \n"), "https://api.example.test");
    // A blank address becomes the placeholder instead of an empty origin.
    EXPECT_EQ(normalize_origin("  "), placeholder_origin);
    // The scheme follows the origin: https gives wss and http gives ws.
    EXPECT_EQ(websocket_url_for(normalize_origin("https://x.test/ ")), "wss://x.test/api/v1/ws");
    EXPECT_EQ(websocket_url_for("http://127.0.0.1:1"), "ws://127.0.0.1:1/api/v1/ws");
    EXPECT_EQ(api_path("/auth/refresh"), "/api/v1/auth/refresh");
}

TEST(RequestBodies, CompactWithSortedKeys)
{
    // A missing geohash is written as null, not left out.
    EXPECT_EQ(*refresh_request_body({ "rt-1", std::nullopt }), R"({"geohash":null,"refreshToken":"rt-1"})");
    EXPECT_EQ(*refresh_request_body({ "rt\"2", "u33d" }), R"({"geohash":"u33d","refreshToken":"rt\"2"})");
    EXPECT_EQ(*device_key_body("P", "K", "S"), R"({"keyId":"K","publicKey":"P","signature":"S"})");
    auto bad = refresh_request_body({ "\xff", std::nullopt });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ApiError::Kind::InvalidRequest);
}

// Makes every later getrandom call in this process fail with `error`.
void fail_getrandom(int error)
{
    // The filter loads the system call number. If it is getrandom, the next instruction returns
    // the error; otherwise the jump skips one instruction and the call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program { static_cast<unsigned short>(std::size(filter)), filter };
    // An unprivileged process may install a filter only after giving up new privileges. Neither
    // step can be undone, so this must run in a process that is about to end. Exit code 3 without
    // a message keeps a failed setup from passing as the expected death.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        std::_Exit(3);
}

TEST(DeviceInfoDeathTest, AFailingRandomSourceStopsTheProgramInsteadOfSpinning)
{
    // This style runs the death test in a freshly started process, so the filter does not reach
    // the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EINTR normally means try again. Here it comes back on every call, so a loop that retried
    // without limit would never end; ENOSYS stands for a call that does not exist.
    for (int error : { ENOSYS, EINTR }) {
        EXPECT_DEATH(
            {
                fail_getrandom(error);
                random_uuid_v4();
            },
            "random source failed")
            << error;
    }
}
