#pragma once

// Signing for tests: Minisign keys and signatures made with libsodium, in the
// pre-hashed form the updater accepts and the legacy form it refuses, or by
// Debian's minisign program; bundles made by Python's tarfile; and the
// updates tests publish, with the events their downloads send.

#include "updater/hotswap_manifest.h"
#include "updater/tests/test_support.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::updater::testing {

inline std::string base64(std::string_view bytes)
{
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

struct TestKey {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key;
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key;
    std::string key_id;

    explicit TestKey(std::string id)
        : key_id(std::move(id))
    {
        crypto_sign_keypair(public_key.data(), secret_key.data());
    }

    std::string public_text() const
    {
        return base64("Ed" + key_id + std::string(reinterpret_cast<char const*>(public_key.data()), public_key.size()));
    }

    std::string detached(std::string_view message) const
    {
        std::string out(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(out.data()), nullptr, reinterpret_cast<unsigned char const*>(message.data()),
            message.size(), secret_key.data());
        return out;
    }

    // A signature text; `prehashed` false makes the legacy form.
    std::string sign(std::string_view data, bool prehashed = true, std::string const& comment = "seq 7") const
    {
        std::string signature;
        if (prehashed) {
            std::string digest(crypto_generichash_BYTES_MAX, '\0');
            crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                reinterpret_cast<unsigned char const*>(data.data()), data.size(), nullptr, 0);
            signature = detached(digest);
        } else {
            signature = detached(data);
        }
        std::string global = detached(signature + comment);
        return "untrusted comment: test\n" + base64((prehashed ? "ED" : "Ed") + key_id + signature) + "\ntrusted comment: " + comment + "\n"
            + base64(global) + "\n";
    }
};

inline constexpr char s_minisign_missing[] = "minisign was not found when the build was configured: install the Debian "
                                             "package minisign (scripts/setup does) and configure the build again";

// Debian's minisign program, as the build found it, working in `directory`.
class MinisignProgram {
public:
    // None when the build found no minisign program.
    static std::optional<MinisignProgram> find(fs::path directory)
    {
        char const* program = std::getenv("TOVIX_MINISIGN");
        if (program && *program)
            return MinisignProgram(program, std::move(directory));
        return std::nullopt;
    }

    // Makes a key pair without a password; answers the public key text.
    std::optional<std::string> make_key() const
    {
        if (!run("-G -W -p k.pub -s k.sec"))
            return std::nullopt;
        auto file = read_file(m_directory / "k.pub");
        if (!file)
            return std::nullopt;
        auto start = file->find('\n') + 1;
        return file->substr(start, file->find('\n', start) - start);
    }

    // Signs the file `name` (in the directory) with the key of make_key:
    // pre-hashed unless `legacy`. Answers the signature file's text.
    std::optional<std::string> sign(std::string const& name, std::string const& trusted_comment, bool legacy = false) const
    {
        auto signature = name + (legacy ? ".legacy.minisig" : ".minisig");
        if (!run(std::string("-S") + (legacy ? " -l" : "") + " -s k.sec -m '" + name + "' -x '" + signature + "' -t '" + trusted_comment + "'"))
            return std::nullopt;
        return read_file(m_directory / signature);
    }

private:
    MinisignProgram(std::string program, fs::path directory)
        : m_program(std::move(program))
        , m_directory(std::move(directory))
    {
    }

    bool run(std::string const& arguments) const
    {
        auto command = "cd '" + m_directory.string() + "' && '" + m_program + "' " + arguments + " >/dev/null 2>&1 </dev/null";
        return std::system(command.c_str()) == 0;
    }

    std::string m_program;
    fs::path m_directory;
};

// `entries` is Python that adds members to the open tarfile `t`; helpers
// f(name, data) and e(name, type, target) make files and other entries.
inline std::string make_bundle(TempDir const& temp, std::string const& entries)
{
    auto script = temp.path() / "make.py";
    auto out = temp.path() / "bundle.tar.gz";
    write_file(script, "import io, tarfile, sys\n"
                       "t = tarfile.open(sys.argv[1], 'w:gz', format=tarfile.PAX_FORMAT)\n"
                       "def f(name, data=b'x'):\n"
                       "    i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
                       "def e(name, kind, target=''):\n"
                       "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = target; t.addfile(i)\n"
            + entries + "\nt.close()\n");
    EXPECT_EQ(std::system(("python3 '" + script.string() + "' '" + out.string() + "'").c_str()), 0);
    return read_file(out).value();
}

// A pending update as tests publish it: version "1.0.6-ota.<sequence>".
inline HotswapManifest published_manifest(std::uint64_t sequence, std::string url, std::string signature)
{
    HotswapManifest manifest;
    manifest.version = "1.0.6-ota." + std::to_string(sequence);
    manifest.sequence = sequence;
    manifest.url = std::move(url);
    manifest.signature = std::move(signature);
    manifest.min_binary_version = "1.0.0";
    return manifest;
}

// The events a download of that update sends, as "<name> <payload>", written
// out as the page receives them. `error` is JSON: null or a quoted text.
inline std::string lifecycle_line(std::string const& event, std::uint64_t sequence, std::string const& error = "null")
{
    auto number = std::to_string(sequence);
    return "hotswap://lifecycle {\"event\":\"" + event + "\",\"version\":\"1.0.6-ota." + number + "\",\"sequence\":" + number
        + ",\"error\":" + error + "}";
}

inline std::string progress_line(std::string const& downloaded, std::string const& total)
{
    return "hotswap://download-progress {\"downloaded\":" + downloaded + ",\"total\":" + total + "}";
}

// The two ways the update host sends a bundle: with its length, and chunked without one.
struct BundleTransfer {
    char const* query;
    bool announces_length;
};
inline constexpr BundleTransfer s_bundle_transfers[] = { { "", true }, { "?chunked=1", false } };

}
