/*
 * Checks locale normalising and version splitting with tables of inputs, then runs set_api_locale
 * against a real AppState and client. The table tests keep no state, so their cases can be
 * reordered freely. The last test depends on its order: it stores a pair with no client, installs
 * a client, changes both, and then sends unusable input that must leave the earlier values in
 * place.
 */
#include "src/lib/locale.h"

#include <gtest/gtest.h>

namespace {

using tovix::ApiLocale;
using tovix::AppVersion;

TEST(NormalizeLocale, ReducesToLocaleAndLanguageTags)
{
    struct Case {
        std::string input;
        std::optional<ApiLocale> expected;
    };
    // The first tag joins language and region with an underscore and drops the script; the second
    // uses hyphens and keeps it, so "sr-Cyrl-RS" gives "sr_RS" and "sr-Cyrl-RS". Letter case is
    // corrected, empty parts are skipped, and what follows the region is dropped, as in
    // "de-CH-1996".
    std::vector<Case> const cases = {
        { "en", ApiLocale { "en", "en" } },
        { "en-US", ApiLocale { "en_US", "en-US" } },
        { "pt_br", ApiLocale { "pt_BR", "pt-BR" } },
        { "es-419", ApiLocale { "es_419", "es-419" } },
        { "sr-Cyrl-RS", ApiLocale { "sr_RS", "sr-Cyrl-RS" } },
        { "  ZH-hant-tw\t", ApiLocale { "zh_TW", "zh-Hant-TW" } },
        { "\u3000de\u00a0", ApiLocale { "de", "de" } },
        { "sr-Latn", ApiLocale { "sr", "sr-Latn" } },
        { "en--GB", ApiLocale { "en_GB", "en-GB" } },
        { "en-US-GB", ApiLocale { "en_US", "en-US" } },
        { "de-CH-1996", ApiLocale { "de_CH", "de-CH" } },
        { "und", ApiLocale { "und", "und" } },
        { "e", std::nullopt },
        { "english", std::nullopt },
        { "123", std::nullopt },
        { "cimode", std::nullopt },
        { "", std::nullopt },
        { "x-private", std::nullopt },
        { "--", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(tovix::normalize_locale(c.input), c.expected);
    }
}

TEST(SplitAppVersion, TakesTheBuildFromANumericPreRelease)
{
    struct Case {
        std::string input;
        AppVersion expected;
    };
    // The build is the run of digits that opens the pre-release, so "12.3" gives "12", while
    // "rc.1" and an empty pre-release give "0".
    std::vector<Case> const cases = {
        { "1.0.6", { "1.0.6", "0" } },
        { "1.0.6-7", { "1.0.6", "7" } },
        { "1.0.6-rc.1", { "1.0.6", "0" } },
        { "1.0.6+meta", { "1.0.6", "0" } },
        { "1.0.6-", { "1.0.6", "0" } },
        { "1.0.6-12.3", { "1.0.6", "12" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(tovix::split_app_version(c.input), c.expected);
    }
}

}

#include "runtime/runtime.h"
#include "src/lib/shell_registration.h"

namespace {

TEST(SetApiLocale, StoresTheNormalisedPairAndAppliesItToTheClient)
{
    using nlohmann::json;
    tovix::AppState state;
    // Captures state by reference, so each call builds on what the earlier ones stored.
    auto call = [&](json locale) { return tovix::set_api_locale(state, tovix::CommandArgs("set_api_locale", json { { "locale", locale } })); };

    // Without a client the pair is only kept, for the next client.
    ASSERT_TRUE(call("pt-BR"));
    EXPECT_EQ(state.api_locale(), (tovix::ApiLocale { "pt_BR", "pt-BR" }));

    auto runtime = tovix::Runtime::create({ .workers = 1 }).value();
    // From here set_api_locale finds a client, so a call must change the stored pair and the
    // client's device info together.
    state.replace_client(tovix::api::api_client_new(runtime->handle(), tovix::api::default_device_info(), std::nullopt).value());
    ASSERT_TRUE(call("sr-Cyrl-RS"));
    auto device = state.client()->device_info();
    EXPECT_EQ(device.locale, "sr_RS");
    EXPECT_EQ(device.accept_language, "sr-Cyrl-RS");

    // A text that does not normalise changes neither the pair nor the client.
    EXPECT_EQ(call("english")->dump(), "null");
    // The null answer is the same as for success, so only the stored values can show that nothing
    // changed.
    EXPECT_EQ(state.api_locale()->locale_tag, "sr_RS");
    EXPECT_EQ(state.client()->device_info().locale, "sr_RS");

    // Unlike a text that does not normalise, a missing argument rejects the call.
    auto missing = tovix::set_api_locale(state, tovix::CommandArgs("set_api_locale", json::object()));
    EXPECT_EQ(missing.error().get<std::string>(),
        "invalid args `locale` for command `set_api_locale`: command set_api_locale missing required key locale");
    EXPECT_EQ(state.api_locale()->locale_tag, "sr_RS");
}

}
