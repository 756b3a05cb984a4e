/*
 * Polls StreamBody the way an HTTP client would and checks chunk sizes, final states and pump
 * errors. Most tests feed it a scripted source; the last ones use a real file and a byte string.
 * make_stream_body gives a body and a control: drain polls the body, sleeping on its waker, and
 * take_pump_error then consumes the control to learn why the body ended. Taking the control also
 * cancels a body still running, so the error is asked for after the end, or early only to force a
 * stop.
 */
#include "tovix-api/src/stream/stream_body.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <unistd.h>

using namespace tovix::api;

namespace {

// A source whose reads are scripted: each entry is one read's size (or an
// interruption), then the source ends.
class ScriptedSource final : public BodySource {
public:
    ScriptedSource(uint64_t declared, std::vector<int64_t> reads)
        : m_declared(declared)
        , m_reads(std::move(reads))
    {
    }
    // Negative, so it can't be mistaken for a read size; read must test for it before casting the
    // step to size_t.
    static constexpr int64_t interrupted = -1;

    uint64_t len() const override { return m_declared; }
    IoResult<std::unique_ptr<BodyReader>> open() const override { return std::make_unique<Reader>(*this); }
    // open can't fail here, so its result is used unchecked. The new reader starts the script from
    // its first entry.
    IoResult<Sha256Digest> digest() const override { return sha256_of_reader(*open()); }

    // Counts each call to read, including interrupted ones and those that find the end. It is
    // atomic because the test loads it while the pump may still be reading.
    std::atomic<int> reads_done { 0 };

private:
    struct Reader final : BodyReader {
        explicit Reader(ScriptedSource const& source)
            : source(source)
        {
        }
        IoResult<size_t> read(std::span<uint8_t> buffer) override
        {
            // The reader gets a const source because open is const, yet the counter must change.
            // The cast is valid as long as the source object itself wasn't created const, as in
            // these tests.
            auto& self = const_cast<ScriptedSource&>(source);
            self.reads_done++;
            // The count has already gone up here, so the read that finds the end is included in
            // reads_done.
            if (next >= source.m_reads.size())
                return 0;
            int64_t const step = source.m_reads[next++];
            if (step == interrupted)
                return std::unexpected(IoError { IoError::Category::Interrupted, "interrupted" });
            // A step larger than the buffer is cut to fit and the rest is dropped, since next has
            // already moved on.
            size_t const n = std::min<size_t>(static_cast<size_t>(step), buffer.size());
            std::fill_n(buffer.begin(), n, uint8_t('a'));
            return n;
        }
        // A reference, so the source must outlive its readers.
        ScriptedSource const& source;
        size_t next { 0 };
    };

    // Kept apart from the script so that a test can declare a length the reads don't add up to.
    uint64_t m_declared;
    std::vector<int64_t> m_reads;
};

// Plays the HTTP client: polls the body, sleeping on the waker while pending.
struct Drain {
    std::vector<size_t> chunk_sizes;
    // Matches chunk_sizes by index, but is filled only when drain is given the source.
    std::vector<int> reads_when_received;
    StreamBody::Status last { StreamBody::Status::Pending };
};

// Stops at the first status that is neither Pending nor Data, or once stop_after chunks are in; in
// the latter case last is Data and the body is still running.
Drain drain(StreamBody& body, ScriptedSource const* source = nullptr, size_t stop_after = SIZE_MAX)
{
    std::mutex mutex;
    std::condition_variable woken;
    // Remembers a wake that arrives between next_frame and the wait. Without it that wake would be
    // lost and the loop could sleep forever.
    bool signalled = false;
    body.set_waker([&] {
        std::lock_guard lock(mutex);
        signalled = true;
        woken.notify_all();
    });
    Drain result;
    for (;;) {
        auto frame = body.next_frame();
        if (frame.status == StreamBody::Status::Pending) {
            std::unique_lock lock(mutex);
            woken.wait(lock, [&] { return signalled; });
            // Cleared under the lock and before the next poll, so a wake during that poll still
            // counts.
            signalled = false;
            continue;
        }
        result.last = frame.status;
        if (frame.status != StreamBody::Status::Data)
            break;
        result.chunk_sizes.push_back(frame.chunk->size());
        if (source)
            result.reads_when_received.push_back(source->reads_done.load());
        if (result.chunk_sizes.size() == stop_after)
            break;
    }
    // The waker refers to locals of this function, so it must be removed before they go, above all
    // after an early stop.
    body.set_waker({});
    return result;
}

// Empty text means the pump reported no error.
std::string pump_error_text(BodyControl control)
{
    // The pump reports before the channel reads as closed, so once the body
    // has ended the error is in place.
    auto error = take_pump_error(std::move(control));
    return error ? error->message : "";
}

}

TEST(StreamBody, ExactLengthSourceDeliversFullChunksAndHoldsTheLastBackUntilTheEnd)
{
    // The two reads add up to the declared 131072 bytes; a third read returns 0.
    auto source = std::make_shared<ScriptedSource>(131072, std::vector<int64_t> { 65536, 65536 });
    auto progress = std::make_shared<std::atomic<uint64_t>>(0);
    auto [body, control] = make_stream_body(source, progress);
    EXPECT_EQ(body.length_hint(), 131072u);
    Drain got = drain(body, source.get());
    EXPECT_EQ(got.chunk_sizes, (std::vector<size_t> { 65536, 65536 }));
    // The second chunk left only after the third read found the end.
    EXPECT_GE(got.reads_when_received.at(1), 3);
    EXPECT_EQ(got.last, StreamBody::Status::End);
    EXPECT_TRUE(body.at_end());
    EXPECT_EQ(progress->load(), 131072u);
}

TEST(StreamBody, WrongLengthSourcesNeverCompleteTheBodyAndSayWhy)
{
    struct Case {
        char const* name;
        uint64_t declared;
        std::vector<int64_t> reads;
        std::vector<size_t> delivered;
        std::string error;
    };
    for (auto const& c : {
             // In the longer case two reads reach 131072 and the third returns 10 instead of 0, so
             // the held second chunk is never delivered. In the shorter one 65536 + 34454 = 99990,
             // ten short of 100000; neither chunk completes the length, so both go out before the
             // end is found.
             Case { "ten bytes longer", 131072, { 65536, 65536, 10 }, { 65536 }, "the body source is longer than its size" },
             Case { "ten bytes shorter", 100000, { 65536, 34454 }, { 65536, 34454 }, "the body source ended early" },
         }) {
        auto source = std::make_shared<ScriptedSource>(c.declared, c.reads);
        auto [body, control] = make_stream_body(source, std::make_shared<std::atomic<uint64_t>>(0));
        Drain got = drain(body);
        EXPECT_EQ(got.chunk_sizes, c.delivered) << c.name;
        EXPECT_EQ(got.last, StreamBody::Status::Cancelled) << c.name;
        EXPECT_FALSE(body.at_end()) << c.name;
        EXPECT_EQ(pump_error_text(std::move(control)), c.error) << c.name;
    }
}

TEST(StreamBody, ShortReadsStayTheirOwnChunksAndInterruptionsAreRepeated)
{
    // The sizes add up to 30; the two interruptions produce neither a chunk nor an error.
    auto source = std::make_shared<ScriptedSource>(30, std::vector<int64_t> { 10, ScriptedSource::interrupted, 5, ScriptedSource::interrupted, 15 });
    auto [body, control] = make_stream_body(source, std::make_shared<std::atomic<uint64_t>>(0));
    Drain got = drain(body);
    EXPECT_EQ(got.chunk_sizes, (std::vector<size_t> { 10, 5, 15 }));
    EXPECT_EQ(got.last, StreamBody::Status::End);
    EXPECT_EQ(pump_error_text(std::move(control)), "");
}

TEST(StreamBody, EmptyBodyEndsAtOnce)
{
    auto source = std::make_shared<ScriptedSource>(0, std::vector<int64_t> {});
    auto [body, control] = make_stream_body(source, std::make_shared<std::atomic<uint64_t>>(0));
    EXPECT_EQ(body.next_frame().status, StreamBody::Status::End);
}

TEST(StreamBody, DroppingTheControlStopsBodyAndPumpWithoutAnError)
{
    auto source = std::make_shared<ScriptedSource>(10 * 65536, std::vector<int64_t>(10, 65536));
    auto [body, control] = make_stream_body(source, std::make_shared<std::atomic<uint64_t>>(0));
    Drain first = drain(body, nullptr, 1);
    EXPECT_EQ(first.chunk_sizes.size(), 1u);
    // Consuming the control is what cancels here: the next poll gives Cancelled although most of
    // the ten chunks were never received.
    EXPECT_EQ(take_pump_error(std::move(control)), std::nullopt);
    EXPECT_EQ(body.next_frame().status, StreamBody::Status::Cancelled);
    // The pump is parked at a hand-over: at most the queued chunks, the held
    // one and the one being read were ever taken from the source.
    EXPECT_LE(source->reads_done.load(), 5);
}

namespace {

struct TempFile {
    std::string path;
    explicit TempFile(std::string const& bytes)
    {
        // mkstemp writes the final name into this array, so it can't be a string literal.
        char name[] = "/tmp/tovix-body-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        path = name;
    }
    ~TempFile() { std::remove(path.c_str()); }
    // The temporary stream closes at the end of the statement, so the new bytes are in the file
    // before the next read.
    void rewrite(std::string const& bytes) const { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
};

std::string hex(Sha256Digest const& digest)
{
    std::string out;
    char buf[3];
    for (auto byte : digest) {
        std::snprintf(buf, sizeof buf, "%02x", byte);
        out += buf;
    }
    return out;
}

}

TEST(FileBodySource, ShrunkFileFailsAndGrownFileIsReadToItsRecordedSize)
{
    TempFile file("abc");
    FileBodySource source(file.path, 3);
    EXPECT_EQ(hex(*source.digest()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // The recorded size is still 3, so only "abc" is read and the digest stays the same.
    file.rewrite("abcdef");
    EXPECT_EQ(hex(*source.digest()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    file.rewrite("ab");
    auto shrunk = source.digest();
    ASSERT_FALSE(shrunk);
    EXPECT_EQ(shrunk.error().message, "That file changed while it was uploading");

    // Through the pump, the file source's own message comes out rather than the general one about
    // ending early.
    auto shared = std::make_shared<FileBodySource>(file.path, 3);
    auto [body, control] = make_stream_body(shared, std::make_shared<std::atomic<uint64_t>>(0));
    EXPECT_EQ(drain(body).last, StreamBody::Status::Cancelled);
    EXPECT_EQ(pump_error_text(std::move(control)), "That file changed while it was uploading");
}

TEST(BytesBodySource, ReportsProgressEveryQuarterMebibyteAndAtTheEnd)
{
    std::vector<uint64_t> reports;
    // 600000 bytes pass two multiples of 262144; the remaining 75712 are reported at the end.
    auto bytes = std::make_shared<std::string const>(600000, 'x');
    auto source = std::make_shared<BytesBodySource>(bytes, [&](uint64_t total) { reports.push_back(total); });
    auto [body, control] = make_stream_body(source, std::make_shared<std::atomic<uint64_t>>(0));
    EXPECT_EQ(drain(body).last, StreamBody::Status::End);
    // The last chunk leaves only after the read that found the end, so its
    // report is in by the time the body has ended.
    EXPECT_EQ(reports, (std::vector<uint64_t> { 262144, 524288, 600000 }));
}
