// Tests of console line output (encoding, buffering, checked writes) and of
// the wait for Enter.
#include "app/console_io.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "testing/test_support.h"
#include "testing/windows_1252.h"

namespace activation {
namespace {

using testing::ExpectError;

// Records every write; fails the write numbered `failAt` (0-based) with
// `error`, or takes only `shortBy` fewer bytes than offered.
class RecordingSink final : public ByteSink {
public:
    std::vector<std::string> writes;
    // The default of -1 matches no write, since the count of writes starts at 0.
    int failAt = -1;
    std::uint32_t error = 0;
    std::size_t shortBy = 0;

    std::uint32_t Write(std::string_view bytes, std::size_t& written) override {
        // The count is taken before this write is recorded, so 0 means the first write. A failed
        // write is recorded as well and takes up a number: after a failure at 0, the next attempt
        // is write 1.
        const bool fail = static_cast<int>(writes.size()) == failAt;
        writes.emplace_back(bytes);
        // A short write still returns 0, so the caller can notice it only by comparing `written`
        // with what it offered. `shortBy` must not exceed the size of the write, or the unsigned
        // subtraction wraps.
        written = fail ? 0 : bytes.size() - shortBy;
        return fail ? error : 0;
    }
    std::string All() const {
        std::string all;
        for (const std::string& w : writes)
            all += w;
        return all;
    }
};

TEST(ConsoleOutput, LineByLineWritesEachLineWholeWithCrLf) {
    RecordingSink sink;
    ConsoleOutput out(sink, EncodeWindows1252, ConsoleOutput::Mode::LineByLine);
    out.ConsoleLine(u"You are using \"RETAIL\"");
    out.ConsoleLine(u"");
    // Windows-1252 has é as E9 and the euro sign as 80, while U+4E2D has no place in it and comes
    // out as a question mark.
    out.ConsoleLine(u"Caf\u00e9 \u20ac \u4e2d");
    EXPECT_EQ(sink.writes, (std::vector<std::string>{"You are using \"RETAIL\"\r\n", "\r\n",
                                                     "Caf\xE9 \x80 ?\r\n"}));
    // Each line has already gone out by itself, so the flush must not add a fourth write.
    out.Flush();
    EXPECT_EQ(sink.writes.size(), 3u);
}

TEST(ConsoleOutput, BufferedWritesOutFull128ByteBlocksThenTheRestOnFlush) {
    RecordingSink sink;
    ConsoleOutput out(sink, EncodeWindows1252, ConsoleOutput::Mode::Buffered);
    const std::u16string line(48, u'x');  // 50 bytes with its CR LF
    out.ConsoleLine(line);
    out.ConsoleLine(line);
    EXPECT_TRUE(sink.writes.empty()) << "100 bytes still fit the buffer";
    // The total is now 150 bytes: 128 go out and 22 stay behind, so a block may end in the middle
    // of a line.
    out.ConsoleLine(line);  // crosses 128: the full block goes out at once
    ASSERT_EQ(sink.writes.size(), 1u);
    EXPECT_EQ(sink.writes[0].size(), 128u);
    // With the 22 bytes left over this makes 278: two blocks of 128, and again 22 that wait for
    // the flush.
    out.ConsoleLine(std::u16string(254, u'y'));  // 256 bytes: two more blocks
    EXPECT_EQ(sink.writes.size(), 3u);
    out.Flush();
    ASSERT_EQ(sink.writes.size(), 4u);
    const std::string expected = std::string(48, 'x') + "\r\n" + std::string(48, 'x') + "\r\n" +
                                 std::string(48, 'x') + "\r\n" + std::string(254, 'y') + "\r\n";
    // Joining the writes shows that no byte was lost, repeated or reordered where a block boundary
    // cut a line.
    EXPECT_EQ(sink.All(), expected);
    out.Flush();
    EXPECT_EQ(sink.writes.size(), 4u) << "an empty buffer writes nothing";
}

TEST(ConsoleOutput, FailedWritesRaiseEInOutErrorWithTheirMessage) {
    struct Case {
        const char* name;
        std::uint32_t error;
        std::size_t shortBy;
        const char16_t* message;
    };
    const Case cases[] = {
        {"disk full", kErrorDiskFull, 0, u"Disk full"},
        {"handle disk full", kErrorHandleDiskFull, 0, u"Disk full"},
        {"access denied", kErrorAccessDenied, 0, u"File access denied"},
        {"invalid handle", 6, 0, u"I/O error 6"},
        {"no data", 232, 0, u"I/O error 232"},
        {"short write", 0, 1, u"Disk full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        // The short-write case has no error code, so no write is marked as failed. Of the 10 bytes
        // of "finished" and CR LF the sink takes 9, and that missing byte alone must raise the
        // error.
        sink.failAt = c.error != 0 ? 0 : -1;
        sink.error = c.error;
        sink.shortBy = c.shortBy;
        ConsoleOutput out(sink, EncodeWindows1252, ConsoleOutput::Mode::LineByLine);
        ExpectError<EInOutError>([&] { out.ConsoleLine(u"finished"); }, c.message);
    }
}

TEST(ConsoleOutput, BufferedFailureSurfacesAtTheLineThatFilledTheBuffer) {
    RecordingSink sink;
    sink.failAt = 0;
    sink.error = kErrorDiskFull;
    ConsoleOutput out(sink, EncodeWindows1252, ConsoleOutput::Mode::Buffered);
    // Two such lines make exactly 128 bytes, so the second one must trigger the write by filling
    // the buffer, without a further byte to push it over.
    const std::u16string line(62, u'z');  // 64 bytes with CR LF
    EXPECT_NO_THROW(out.ConsoleLine(line));
    EXPECT_THROW(out.ConsoleLine(line), EInOutError);
    EXPECT_NO_THROW(out.ConsoleLine(u"rest"));
    // The refused block was write 0, so the flush is write 1 only if "rest" stayed in the buffer
    // and caused no write of its own.
    sink.failAt = 1;
    EXPECT_THROW(out.Flush(), EInOutError) << "the write at exit is checked too";
}

// Hands out scripted reads: chunks of bytes, then an error or end of input.
class ScriptedSource final : public ByteSource {
public:
    std::deque<std::string> chunks;
    std::uint32_t errorAfter = 0;  // returned once the chunks are used up
    int reads = 0;

    std::uint32_t Read(char* buffer, std::size_t capacity, std::size_t& received) override {
        ++reads;
        received = 0;
        // With `errorAfter` left at 0 this is success with zero bytes, which is how a source
        // signals the end of input.
        if (chunks.empty()) {
            return errorAfter;
        }
        std::string& chunk = chunks.front();
        // A chunk larger than the caller's buffer is handed out over several reads, with the
        // remainder kept at the front of the queue.
        received = std::min(capacity, chunk.size());
        chunk.copy(buffer, received);
        chunk.erase(0, received);
        // A used-up chunk is dropped at once; left in place, it would give a read of zero bytes
        // and look like the end of input.
        if (chunk.empty())
            chunks.pop_front();
        return 0;
    }
};

TEST(WaitForEnter, ReturnsAtTheLineEndOrTheEndOfInput) {
    struct Case {
        const char* name;
        std::deque<std::string> chunks;
        std::uint32_t errorAfter;
        // The exact count matters because one read too many would leave a real console waiting for
        // a second Enter.
        int expectedReads;
    };
    // Only LF, Ctrl+Z or the end of input finishes the wait, and a broken pipe or end-of-file
    // error counts as the end. The 301-byte line needs three reads, which holds for a read buffer
    // of 101 to 150 bytes.
    const Case cases[] = {
        {"Enter on a console", {"\r\n"}, 0, 1},
        {"a CR alone waits for the LF", {"abc\r", "def\r", "\n"}, 0, 3},
        {"text after the LF is not waited for", {"x\ny"}, 0, 1},
        {"Ctrl+Z ends input", {"ab", "\x1A"}, 0, 2},
        {"end of input", {}, 0, 1},
        {"end of input after a CR", {"\r"}, 0, 2},
        {"broken pipe", {"partial"}, kErrorBrokenPipe, 2},
        {"end of file error", {}, kErrorHandleEof, 1},
        {"a line longer than one read", {std::string(300, 'a') + "\n"}, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSource source;
        source.chunks = c.chunks;
        source.errorAfter = c.errorAfter;
        EXPECT_NO_THROW(WaitForEnter(source));
        EXPECT_EQ(source.reads, c.expectedReads);
    }
}

TEST(WaitForEnter, OtherReadFailuresRaiseEInOutError) {
    ScriptedSource source;
    source.chunks = {"no line end yet"};
    // Unlike the broken pipe and end-of-file codes, this one is not taken for the end of input, so
    // it must reach the caller.
    source.errorAfter = 6;  // invalid handle: a closed standard input
    ExpectError<EInOutError>([&] { WaitForEnter(source); }, u"I/O error 6");
}

}  // namespace
}  // namespace activation
