// How large the HTTP clients make libcurl's connection cache: five idle
// connections for each host in use.

#include "tovix-api/src/http/connection_cache.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using tovix::api::ConnectionCacheSize;

TEST(ConnectionCacheSize, GrowsWithTheHostsInUseAndShrinksWhenOneFallsIdle)
{
    ConnectionCacheSize cache(5, 300s);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(cache.size(), 5);
    // One host, however many paths and requests: five.
    EXPECT_EQ(cache.used("https://api.example.com/api/v1/me", start), std::nullopt);
    EXPECT_EQ(cache.used("https://api.example.com/api/v1/x?y=1", start + 1s), std::nullopt);
    // A second and a third host each bring room for five more.
    EXPECT_EQ(cache.used("https://media.example.com/a.jpg", start + 2s), 10);
    EXPECT_EQ(cache.used("https://api.example.com:8443/", start + 3s), 15);
    EXPECT_EQ(cache.used("http://api.example.com/", start + 4s), 20);
    EXPECT_EQ(cache.size(), 20);
    // Hosts unused for longer than the idle time hold no connections any more.
    EXPECT_EQ(cache.used("https://api.example.com/", start + 303s), 15);
    EXPECT_EQ(cache.used("https://api.example.com/", start + 900s), 5);
}
