/*
 * Lets a test run an upload command from its own thread and look at what came of it. SetUp
 * registers the commands with a fresh staged folder, a shared lock and a log kept in memory; a
 * test then stages bytes, hands the id to `call`, and that blocks until the reply fulfils a
 * promise. Progress texts are collected on the side and come back with the parsed answer. A test
 * that wants a client has to start it itself before calling, since the commands ask for the client
 * through a callback.
 */
#pragma once

// The upload commands in a real registry, called through the program's
// command dispatcher against the fake service over HTTPS, with the page's
// progress channel recorded and a private staged folder.

#include "src/api/tests/service_fixture.h"
#include "src/media/staged_store.h"
#include "src/media/tests/media_tools.h"
#include "src/upload/tests/mp4_files.h"
#include "src/upload/video_upload.h"
#include "tovix-api/src/signing/base64url.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <mutex>
#include <set>
#include <sstream>

namespace tovix::upload::test {

class UploadTest : public session::test::ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the code below would go on to use a runtime that may not exist.
        if (HasFatalFailure())
            return;
        m_staged = m_dir.path() / "staged-media";
        std::filesystem::create_directories(m_staged);
        UploadCommandContext context {
            .runtime = m_runtime->handle(),
            .staged_dir = [dir = m_staged]() -> Result<std::filesystem::path> { return dir; },
            .client = [this] { return app.client(); },
            .lock = m_lock,
            .log = &m_log,
        };
        EXPECT_TRUE(add_upload_commands(m_registry, std::move(context)).empty());
    }

    // A staged file holding the bytes; answers its id.
    std::string stage(media::Bytes const& bytes)
    {
        // The id is also the file's name in the folder, which lets tests compare `staged_files()`
        // with a set of ids.
        auto id = MUST(media::create_staged_file(m_staged));
        MUST(media::append_staged_file(m_staged, id, bytes));
        return id;
    }
    std::filesystem::path staged_path(std::string const& id) const { return MUST(media::staged_media_path(m_staged, id)); }
    std::set<std::string> staged_files() const
    {
        std::set<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(m_staged))
            names.insert(entry.path().filename());
        return names;
    }

    struct Outcome {
        nlohmann::json answer; // the answer, or {"error": the rejection}
        std::vector<std::string> progress; // each record as the page reads it
    };

    // One call through the dispatcher, its progress channel under "onProgress".
    Outcome call(std::string const& name, nlohmann::json args, std::function<void(std::string const&)> on_record = {})
    {
        // Shared with the channel, so a record that arrives after a timed-out call still has
        // somewhere to go.
        auto records = std::make_shared<Records>();
        records->on_record = std::move(on_record);
        std::promise<std::string> promise;
        auto answer = promise.get_future();
        // The aliasing constructor with an empty owner gives a pointer that owns nothing: the
        // registry belongs to the fixture and outlives this dispatcher.
        app::CommandDispatcher dispatcher(std::shared_ptr<CommandRegistry const>(std::shared_ptr<void>(), &m_registry), m_runtime->handle());
        auto channel = [records](std::string_view key) -> std::optional<framework::ChannelSender> {
            if (key != "onProgress")
                return std::nullopt;
            return framework::ChannelSender(records);
        };
        dispatcher.dispatch({ name, std::move(args), "main", channel }, std::make_unique<session::test::PromisedReply>(std::move(promise)));
        // A hung command ends here after 120 real seconds, with the records so far.
        if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
            return { "no answer", records->taken() };
        return { nlohmann::json::parse(answer.get()), records->taken() };
    }

    // Compared as text, so the key order counts: ("uploading", 0, 5) gives
    // {"phase":"uploading","sent":0,"total":5}.
    static std::string record(std::string_view phase, std::uint64_t sent, std::uint64_t total)
    {
        return "{\"phase\":\"" + std::string(phase) + "\",\"sent\":" + std::to_string(sent) + ",\"total\":" + std::to_string(total) + "}";
    }

    static std::string sha256_base64url(media::ByteView bytes)
    {
        std::uint8_t digest[32];
        SHA256(bytes.data(), bytes.size(), digest);
        return api::base64url_encode(digest);
    }

    std::vector<nlohmann::json> journal_of(std::string const& path) { return journal(path); }

    media::test::FixtureDir m_dir;
    std::filesystem::path m_staged;
    std::shared_ptr<UploadLock> m_lock = std::make_shared<UploadLock>();
    std::ostringstream m_log;

private:
    // The page's end of the channel: records the text it would receive.
    struct Records final : framework::detail::ChannelTarget {
        void send(framework::Json message) override
        {
            // The callback runs on the sending thread, before the text is stored and outside the
            // mutex, so it may take locks of its own or change the staged file.
            auto text = message.dump();
            if (on_record)
                on_record(text);
            std::lock_guard lock(mutex);
            texts.push_back(std::move(text));
        }
        std::uint64_t id() const override { return 1; }
        std::vector<std::string> taken()
        {
            std::lock_guard lock(mutex);
            return texts;
        }
        std::function<void(std::string const&)> on_record;
        std::mutex mutex;
        std::vector<std::string> texts;
    };
};

}
