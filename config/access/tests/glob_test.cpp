/*
 * Exercises the two glob matchers behind the scopes, one for plain text and one for paths already
 * split into components, and the question whether a pattern can name something beneath a path. The
 * cases are tables of pattern, input and expected answer, and mostly sit at the edges where one
 * more or one fewer character or component changes the result.
 */
#include <gtest/gtest.h>

#include "config/access/glob.h"

using namespace tovix::access;

namespace {

std::vector<std::string> parts(std::initializer_list<char const*> list)
{
    // Picks the vector's range constructor, which turns the C strings between the two pointers
    // into std::string components.
    return { list.begin(), list.end() };
}

}

TEST(Glob, TextPatterns)
{
    struct Case {
        char const* pattern;
        char const* text;
        bool matches;
    };
    // In text a "*" stands for any run of characters, slashes and the empty run included, and
    // letters must agree in case. For "a*b*c" against "aXbYbZc" the stars can take "X" and "YbZ";
    // without the final "c" no split works.
    Case const cases[] = {
        { "main", "main", true },
        { "main", "main2", false },
        { "main", "Main", false },
        { "https://*", "https://a.test/x/y", true },
        { "https://*", "http://a.test", false },
        { "*", "", true },
        { "a*b*c", "aXbYbZc", true },
        { "a*b*c", "aXbYbZ", false },
        { "https://maps.test/maps/*", "https://maps.test/maps/", true },
        { "https://maps.test/maps/*", "https://maps.test/mapsx", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(text_glob_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

TEST(Glob, PathPatterns)
{
    auto base = parts({ "home", "u" });
    struct Case {
        std::vector<std::string> pattern;
        std::vector<std::string> path;
        bool matches;
    };
    Case const cases[] = {
        { parts({ "home", "u", "**" }), parts({ "home", "u" }), false },
        { parts({ "home", "u", "**" }), parts({ "home", "u", "a" }), true },
        { parts({ "home", "u", "**" }), parts({ "home", "u", "a", "b", ".c" }), true },
        { parts({ "home", "u", "*" }), parts({ "home", "u", "a" }), true },
        { parts({ "home", "u", "*" }), parts({ "home", "u", "a", "b" }), false },
        { parts({ "home", "u", "*" }), parts({ "home", "u" }), false },
        { parts({ "home", "**", "x" }), parts({ "home", "x" }), true },
        { parts({ "home", "**", "x" }), parts({ "home", "a", "b", "x" }), true },
        { parts({ "home", "u", "f*.json" }), parts({ "home", "u", "f.json" }), true },
        { parts({ "home", "u", "f*.json" }), parts({ "home", "u", "g.json" }), false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(path_glob_matches(c.pattern, c.path), c.matches);

    EXPECT_TRUE(path_glob_reaches_into(parts({ "home", "u", "hotswap", "**" }), base));
    EXPECT_TRUE(path_glob_reaches_into(parts({ "home", "u", "hotswap" }), parts({ "home", "u", "hotswap" })));
    EXPECT_FALSE(path_glob_reaches_into(parts({ "home", "u", "hotswap" }), parts({ "home", "u", "other" })));
    // A pattern that ends above the path names only the parent, so it does not reach into the
    // child.
    EXPECT_FALSE(path_glob_reaches_into(parts({ "home", "u" }), parts({ "home", "u", "a" })));
}
