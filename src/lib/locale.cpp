/*
 * Parses two kinds of short text, a language tag and a program version. normalize_locale() splits
 * its input into pieces, requires a language first, then picks a region and a script out of the
 * rest. split_app_version() cuts the version text apart, and parse_app_version() passes the parts
 * on as the client identity. The character tests cover ASCII only, so neither the process locale
 * nor non-ASCII bytes can pass as letters or digits.
 */
#include "src/lib/locale.h"

#include "tovix-api/src/client/client_identity.h"
#include "tovix-api/src/rest/text.h"

#include <algorithm>
#include <vector>

namespace tovix {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool all_of(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

}

// For example, "zh-hant_tw" gives the locale tag "zh_TW" and the language tag "zh-Hant-TW".
std::optional<ApiLocale> normalize_locale(std::string_view text)
{
    text = api::trim_unicode(text);
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // Runs one step past the end so that the last piece is closed too; the size test comes first,
    // so that step reads no character. Empty pieces are dropped: "en--US" gives "en" and "US".
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '-' || text[i] == '_') {
            if (i > start)
                pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (pieces.empty())
        return std::nullopt;

    std::string language;
    for (char c : pieces[0])
        language += ascii_lower(c);
    if (language.size() < 2 || language.size() > 3 || !all_of(language, is_ascii_alpha))
        return std::nullopt;

    std::optional<std::string> region;
    std::optional<std::string> script;
    for (size_t i = 1; i < pieces.size(); ++i) {
        auto piece = pieces[i];
        // Two letters or three digits, so "es-419" keeps its region. The first match wins,
        // wherever it stands after the language.
        bool is_region = (piece.size() == 2 && all_of(piece, is_ascii_alpha)) || (piece.size() == 3 && all_of(piece, is_ascii_digit));
        if (!region && is_region) {
            region.emplace();
            for (char c : piece)
                *region += ascii_upper(c);
        }
    }
    // Searched separately from the region, so their order is free: "zh_TW_Hant" also gives
    // "zh-Hant-TW". Pieces of other shapes are ignored.
    for (size_t i = 1; i < pieces.size(); ++i) {
        auto piece = pieces[i];
        if (!script && piece.size() == 4 && all_of(piece, is_ascii_alpha)) {
            script.emplace();
            *script += ascii_upper(piece[0]);
            for (char c : piece.substr(1))
                *script += ascii_lower(c);
        }
    }

    ApiLocale out;
    out.locale_tag = region ? language + "_" + *region : language;
    out.language_tag = language;
    if (script)
        out.language_tag += "-" + *script;
    if (region)
        out.language_tag += "-" + *region;
    return out;
}

AppVersion split_app_version(std::string_view text)
{
    // Without a dash, find() gives npos and the whole text is the core. "1.0.6+abc-7.x" gives
    // version "1.0.6" and build "7".
    auto dash = text.find('-');
    auto core = text.substr(0, dash);
    auto pre_release = dash == std::string_view::npos ? std::string_view {} : text.substr(dash + 1);

    AppVersion out;
    out.version = std::string(core.substr(0, core.find('+')));
    auto first = pre_release.substr(0, pre_release.find('.'));
    // The empty test is needed because all_of() is true for empty text. Only the part before the
    // first dot counts, so "beta.3" gives "0".
    out.build = (!first.empty() && all_of(first, is_ascii_digit)) ? std::string(first) : "0";
    return out;
}

void parse_app_version(std::string_view version_text)
{
    auto parsed = split_app_version(version_text);
    api::init_client_identity("tovix1", parsed.version, parsed.build);
}

}
