// Unpacking bundles made at test time by Python's tarfile, including the
// hostile ones: paths that leave the directory, links, devices.

#include "updater/bundle_extract.h"

#include "updater/tests/test_signing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace tovix::updater {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::make_bundle;
using testing::tree;

// Links, devices and fifos are skipped without failing the extraction. A bare directory entry
// creates nothing either, so "empty/" is absent from the expected tree. "dev/" is present although
// dev/null is not, because the parent directory of a skipped entry is still created.
TEST(BundleExtract, WritesOnlyRegularFilesUnderTheDirectory)
{
    TempDir temp;
    auto bundle = make_bundle(temp,
        "e('./', tarfile.DIRTYPE)\n"
        "f('./index.html', b'<html>')\n"
        "f('assets/app.js', b'js')\n"
        "e('empty', tarfile.DIRTYPE)\n"
        "e('link', tarfile.SYMTYPE, '/etc/passwd')\n"
        "e('hard', tarfile.LNKTYPE, 'index.html')\n"
        "e('dev/null', tarfile.CHRTYPE)\n"
        "e('fifo', tarfile.FIFOTYPE)\n"
        "f('deep/' + 'n' * 150 + '/long-name-' + 'x' * 120 + '.txt', b'long')\n");
    auto out = temp.path() / "out";
    fs::create_directory(out);
    auto done = extract_bundle(bundle, out);
    ASSERT_TRUE(done) << done.error().message();
    // The full path is 5 + 150 + 11 + 120 + 4 = 290 characters, more than the 100-byte name and
    // 155-byte prefix of a plain tar header can hold. It arrives through an extension record,
    // which the extractor has to follow.
    auto long_dir = "deep/" + std::string(150, 'n');
    EXPECT_EQ(tree(out), (std::vector<std::string> { "assets/", "assets/app.js", "deep/", long_dir + "/",
                             long_dir + "/long-name-" + std::string(120, 'x') + ".txt", "dev/", "index.html" }));
    EXPECT_EQ(testing::read_file(out / "index.html"), "<html>");
}

TEST(BundleExtract, HostilePathsAreRefused)
{
    // The last row is a symlink, a type that the test above sees skipped. Here it fails the whole
    // extraction, so the path is checked before the type decides whether the entry is written.
    struct Case {
        char const* entries;
        std::string text;
    } const cases[] = {
        { "f('../x')", "extraction failed: unsafe path component in archive: ../x" },
        { "f('a/../../x')", "extraction failed: unsafe path component in archive: a/../../x" },
        { "f('/etc/x')", "extraction failed: absolute path in archive: /etc/x" },
        { "e('../up', tarfile.SYMTYPE, 'x')", "extraction failed: unsafe path component in archive: ../up" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.entries);
        TempDir temp;
        auto bundle = make_bundle(temp, c.entries);
        auto out = temp.path() / "out";
        fs::create_directory(out);
        auto refused = extract_bundle(bundle, out);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), c.text);
        // Seen from out, both ../x and a/../../x resolve to this place. The directory has to stay
        // empty as well: the second path may not leave even its leading "a" behind.
        EXPECT_FALSE(fs::exists(temp.path() / "x"));
        EXPECT_TRUE(fs::is_empty(out));
    }
}

TEST(BundleExtract, SizesEntriesAndDamageAreBounded)
{
    TempDir temp;
    auto bundle = make_bundle(temp, "f('a', b'1234')\nf('b', b'5678')\nf('c', b'9')");
    auto out = temp.path() / "out";
    fs::create_directory(out);
    // The three files hold 4 + 4 + 1 = 9 bytes, so both limits are met exactly and still pass. The
    // calls below lower one limit at a time by one, keeping the other wide enough not to
    // interfere.
    EXPECT_TRUE(extract_bundle(bundle, out, { .max_total_bytes = 9, .max_entries = 3 }));

    auto too_big = extract_bundle(bundle, out, { .max_total_bytes = 8, .max_entries = 3 });
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "extraction failed: archive unpacks to more than 8 bytes");
    auto too_many = extract_bundle(bundle, out, { .max_total_bytes = 100, .max_entries = 2 });
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message(), "extraction failed: too many entries in archive");

    // One input starts as a valid gzip stream and breaks off halfway, the other has no gzip header
    // at all.
    for (auto damaged : { bundle.substr(0, bundle.size() / 2), std::string("not a gzip stream") }) {
        auto refused = extract_bundle(damaged, out);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), HotswapError::Kind::Extraction) << refused.error().message();
    }
}

}
}
