/*
 * Turns a page's media URI back into the https URL it encodes and answers with the failure the
 * proxy holds for it, null at each step that finds nothing.
 */
#include "src/media_proxy/media_commands.h"

#include "src/media_proxy/media_uri.h"

namespace tovix::media {

CommandJson media_failure(MediaProxy const& proxy, std::string_view src)
{
    auto path = url_path(src);
    auto target = path ? parse_remote_media_path(*path) : std::nullopt;
    if (!target)
        return nullptr;
    // Failures are stored under key_of's result, so a CDN URL signed anew still finds its record.
    auto report = proxy.find_failure(proxy.key_of(target->url));
    if (!report)
        return nullptr;
    return to_json(*report);
}

void add_media_proxy_commands(CommandRegistry& registry, MediaContext context)
{
    registry.add_async("media_failure", [proxy = context.proxy](CommandCall call) -> Task<CommandReply> {
        auto src = call.args.required<std::string>("src");
        if (!src)
            co_return fail(CommandJson(src.error()));
        co_return CommandAnswer { media_failure(*proxy, *src) };
    });
}

}
