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
