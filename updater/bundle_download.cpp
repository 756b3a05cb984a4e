/*
 * Takes the pending front-end update from manifest to installed version directory, and on request
 * activates it. The manifest, headers and channel are gathered and checked before any network use,
 * then the bundle is fetched, its signature verified, and only then is it unpacked. Unpacking
 * happens in a temporary directory that is swapped into place once complete. Both commands share
 * this path and differ only in the activation step; failures travel back as error values.
 */
#include "updater/bundle_download.h"

#include "updater/bundle_extract.h"
#include "updater/bundle_fetch.h"
#include "updater/hotswap_events.h"
#include "updater/hotswap_log.h"
#include "updater/minisign.h"
#include "updater/store_names.h"
#include "updater/version_store.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tovix::updater {

namespace {

// Moves `from` to `to`; when `to` exists the two are exchanged atomically and
// the old tree is left under `from` for the caller to remove.
Result<void, HotswapError> swap_into_place(fs::path const& from, fs::path const& to)
{
    // The exchange needs both paths to exist, so ENOENT normally means a first install of this
    // sequence and leads to the plain rename below. If `from` is the missing one, that rename
    // fails too and reports it. Any other errno, such as EINVAL from a filesystem without exchange
    // support, is returned with nothing moved.
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0)
        return {};
    if (errno != ENOENT)
        return fail(HotswapError::io_from_errno(errno));
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail(HotswapError::io_from_errno(errno));
    return {};
}

bool ends_with_zip(std::string url)
{
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char may hold.
    std::transform(url.begin(), url.end(), url.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return url.ends_with(".zip");
}

struct DownloadInput {
    HotswapManifest manifest;
    HeaderMap headers;
    std::optional<std::string> channel;
};

// Each refusal here comes before the first request, so a missing store or a stale sequence costs
// no download.
Result<DownloadInput, HotswapError> download_input(HotswapState& state)
{
    auto pending = TRY(state.pending.get());
    if (!pending)
        return fail(HotswapError::no_pending_update());
    // `pending` is moved from here; the checks below must read `input.manifest`.
    DownloadInput input { std::move(*pending), TRY(state.headers.get()), TRY(state.channel.get()) };
    if (state.require_https && !input.manifest.url.starts_with("https://"))
        return fail(HotswapError::insecure_url(input.manifest.url));
    if (!state.store())
        return fail(HotswapError::config("no home directory: downloaded front ends are not kept"));
    // A signature does not name the sequence it was published under: refuse
    // an older bundle presented as new on the channel being served.
    auto served = TRY(state.current_sequence.get());
    auto served_channel = TRY(state.current_channel.get());
    // With sequence 7 served on the same channel, 6 and 7 are refused and 8 passes. Two unset
    // channels compare equal, so the rule holds without a channel as well; a different channel
    // skips it.
    if (served_channel == input.channel && input.manifest.sequence <= served)
        return fail(HotswapError::version(fmt::format("sequence {} is not above the served sequence {}", input.manifest.sequence, served)));
    return input;
}

struct Installed {
    HotswapManifest manifest;
    fs::path directory;
};

// `state`, `http` and `clock` are held by reference across the suspension, so they must outlive
// the task.
Task<Result<Installed, HotswapError>> download_and_install(HotswapState& state, api::StreamingHttp& http, Clock& clock)
{
    auto input = download_input(state);
    if (!input)
        co_return fail(input.error());
    auto const& manifest = input->manifest;
    state.emit_lifecycle("download-start", manifest.version, manifest.sequence, std::nullopt);

    FetchSettings settings { state.max_retries, state.max_bundle_size, state.require_https };
    auto bundle = co_await fetch_bundle(http, clock, manifest.url, input->headers, settings,
        [&state](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
            state.emit(s_download_progress_event, download_progress_payload(downloaded, total));
        });
    if (!bundle) {
        state.emit_lifecycle("download-error", manifest.version, manifest.sequence, bundle.error().message());
        co_return fail(bundle.error());
    }
    log(LogLevel::Info, "[hotswap] Downloaded {} bytes, verifying signature...", bundle->size());
    // Checks the complete bundle in memory. Extraction must stay after this, since install_bundle
    // does no signature check of its own.
    auto comment = verify_bundle_signature(*bundle, manifest.signature, state.pubkey);
    if (!comment)
        co_return fail(comment.error());
    log(LogLevel::Info, "[hotswap] Signed bundle, trusted comment: {}", *comment);
    // Sent after verification but before unpacking, so listeners can't take it to mean that the
    // version is installed.
    state.emit_lifecycle("download-complete", manifest.version, manifest.sequence, std::nullopt);

    auto directory = state.store()->base_dir() / version_dir_name(manifest.sequence);
    log(LogLevel::Info, "[hotswap] Signature verified, extracting to: {}", directory.string());
    auto installed = install_bundle(state, manifest, *bundle, input->channel);
    if (!installed)
        co_return fail(installed.error());
    co_return Installed { manifest, std::move(*installed) };
}

}

// Expects bytes whose signature was already verified. Until the final swap all work stays under
// the temporary name, so a failure before it leaves an existing version of the same sequence
// untouched.
Result<fs::path, HotswapError> install_bundle(HotswapState& state, HotswapManifest const& manifest, std::string_view bundle,
    std::optional<std::string> const& channel)
{
    auto* store = state.store();
    if (!store)
        return fail(HotswapError::config("no home directory: downloaded front ends are not kept"));
    // Held until return, so cleanup, unpacking and the swap all happen under one lock.
    auto guard = store->lock();
    auto base = store->base_dir();
    // A sibling of the target under the same base, because a rename can't cross filesystems.
    auto temp = base / (std::string(s_temp_version_prefix) + std::to_string(manifest.sequence));
    auto target = base / version_dir_name(manifest.sequence);
    std::error_code error;
    // Clears what an interrupted install may have left. A path that doesn't exist is not an error
    // for remove_all.
    fs::remove_all(temp, error);
    if (error)
        return fail(HotswapError::io(error.message()));
    fs::create_directories(temp, error);
    if (error)
        return fail(HotswapError::io(error.message()));
    // Uses its own error code, so a failed cleanup doesn't replace the error being returned.
    auto discard = [&] {
        std::error_code ignored;
        fs::remove_all(temp, ignored);
    };
    if (ends_with_zip(manifest.url)) {
        discard();
        return fail(HotswapError::extraction("bundle is a .zip but the 'zip' feature is not enabled"));
    }
    // Unpacked size is capped at four times the download limit: a 50 MiB limit allows 200 MiB of
    // content.
    if (auto extracted = extract_bundle(bundle, temp, { .max_total_bytes = 4 * state.max_bundle_size }); !extracted) {
        discard();
        return fail(extracted.error());
    }
    HotswapMeta meta;
    meta.version = manifest.version;
    meta.sequence = manifest.sequence;
    meta.min_binary_version = manifest.min_binary_version;
    meta.channel = channel;
    meta.installed_with_binary = state.binary_version;
    // Written before the swap so that the target directory never appears without its metadata.
    if (auto written = write_version_meta(temp, meta, MetaMode::OwnerOnly); !written) {
        discard();
        return fail(written.error());
    }
    if (auto swapped = swap_into_place(temp, target); !swapped) {
        discard();
        return fail(swapped.error());
    }
    // After an exchange the replaced version is under the temporary name.
    discard();
    log(LogLevel::Info, "[hotswap] Extraction complete: {}", target.string());
    return target;
}

// Stops after the install and answers with the version as JSON text; switching to it is left to a
// separate step.
Task<CommandAnswer> hotswap_download(HotswapState& state, api::StreamingHttp& http, Clock& clock)
{
    auto installed = co_await download_and_install(state, http, clock);
    if (!installed)
        co_return fail(installed.error());
    co_return json_text(installed->manifest.version);
}

Task<CommandAnswer> hotswap_apply(HotswapState& state, api::StreamingHttp& http, Clock& clock)
{
    auto installed = co_await download_and_install(state, http, clock);
    if (!installed)
        co_return fail(installed.error());
    // Runs only after the swap has succeeded. If activation fails, its error is returned and this
    // function leaves the installed directory in place.
    if (auto activated = activate_installed_version(state, installed->manifest, installed->directory); !activated)
        co_return fail(activated.error());
    co_return json_text(installed->manifest.version);
}

}
