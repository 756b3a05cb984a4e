// The member's provider keys through the program's dispatcher, stored in the
// test's own keyring.

#include "src/api/tests/service_fixture.h"
#include "src/storage/provider_keys.h"

#include <gtest/gtest.h>

using namespace tovix;
using namespace tovix::session::test;
using nlohmann::json;

namespace {

using ProviderKeys = ServiceTest;

std::vector<uint8_t> bytes(std::string_view text) { return { text.begin(), text.end() }; }

TEST_F(ProviderKeys, StoreReadReplaceAndDeleteInTheKeyStore)
{
    for (auto name : storage::provider_key_names) {
        std::string n(name);
        EXPECT_EQ(answer("provider_key_get", { { "name", n } }), json(nullptr)) << n;
        EXPECT_EQ(answer("provider_key_set", { { "name", n }, { "apiKey", "  key-" + n + "\n" } }), json(nullptr));
        // Trimmed, and held by the kernel key store under the entry's own name.
        EXPECT_EQ(keyctl_pipe(storage::provider_key_entry(n)), bytes("key-" + n));
        EXPECT_EQ(answer("provider_key_get", { { "name", n } }), json({ { "apiKey", "key-" + n } }));
    }
    EXPECT_EQ(answer("provider_key_set", { { "name", "qv-gemini-api-key" }, { "apiKey", "second" } }), json(nullptr));
    EXPECT_EQ(answer("provider_key_get", { { "name", "qv-gemini-api-key" } }), json({ { "apiKey", "second" } }));

    // Deleting, or saving an empty key, removes only that entry; deleting twice is fine.
    EXPECT_EQ(answer("provider_key_delete", { { "name", "qv-gemini-api-key" } }), json(nullptr));
    EXPECT_EQ(answer("provider_key_delete", { { "name", "qv-gemini-api-key" } }), json(nullptr));
    EXPECT_EQ(answer("provider_key_set", { { "name", "qv-openai-api-key" }, { "apiKey", " \t" } }), json(nullptr));
    EXPECT_EQ(answer("provider_key_get", { { "name", "qv-gemini-api-key" } }), json(nullptr));
    EXPECT_EQ(answer("provider_key_get", { { "name", "qv-openai-api-key" } }), json(nullptr));
    EXPECT_TRUE(keyctl_pipe(storage::provider_key_entry("qv-openai-api-key")).empty());
    EXPECT_EQ(answer("provider_key_get", { { "name", "qv-anthropic-api-key" } }), json({ { "apiKey", "key-qv-anthropic-api-key" } }));
}

TEST_F(ProviderKeys, NamesOutsideTheListNeverReachTheStore)
{
    // A session record under a name the page might try to reach.
    keyctl_padd("session", bytes("secret-session"));
    keyctl_padd("provider-key:other", bytes("x"));
    for (auto const* name : { "session", "other", "provider-key:qv-gemini-api-key", "qv-gemini-api-key ", "QV-GEMINI-API-KEY", "", "../session" }) {
        for (auto const* command : { "provider_key_get", "provider_key_set", "provider_key_delete" }) {
            auto reply = answer(command, { { "name", name }, { "apiKey", "overwrite" } });
            ASSERT_TRUE(reply.contains("error")) << command << " " << name << " " << reply.dump();
            EXPECT_NE(reply.dump().find("unknown provider key name"), std::string::npos) << reply.dump();
        }
    }
    EXPECT_EQ(keyctl_pipe("session"), bytes("secret-session"));
    EXPECT_EQ(keyctl_pipe("provider-key:other"), bytes("x"));
}

TEST_F(ProviderKeys, RefusesMistypedOversizedAndControlCharacterKeys)
{
    struct Case {
        json args;
        char const* error;
    };
    Case const cases[] = {
        { { { "name", "qv-gemini-api-key" } }, "missing required key apiKey" },
        { { { "name", "qv-gemini-api-key" }, { "apiKey", 5 } }, "expected a string" },
        { { { "apiKey", "k" } }, "missing required key name" },
        { { { "name", "qv-gemini-api-key" }, { "apiKey", std::string(storage::provider_key_max_bytes + 1, 'k') } }, "longer than 4096 bytes" },
        { { { "name", "qv-gemini-api-key" }, { "apiKey", "ab\ncd" } }, "control characters" },
    };
    for (auto const& c : cases) {
        auto reply = answer_text("provider_key_set", c.args);
        EXPECT_NE(reply.find(c.error), std::string::npos) << reply;
        // The refused key is never echoed back (nor logged by the caller).
        EXPECT_EQ(reply.find("kkkkkkkk"), std::string::npos);
        EXPECT_EQ(reply.find("ab\\ncd"), std::string::npos);
    }
    EXPECT_EQ(answer("provider_key_get", { { "name", "qv-gemini-api-key" } }), json(nullptr));
    EXPECT_EQ(answer("provider_key_set", { { "name", "qv-gemini-api-key" }, { "apiKey", std::string(storage::provider_key_max_bytes, 'k') } }), json(nullptr));
}

}
