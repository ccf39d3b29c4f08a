// Tests of console output and the wait for Enter over real Windows handles.
#include "app/handle_streams.h"

#include <gtest/gtest.h>

#include <string>

#include "app/console_run.h"
#include "testing/scratch_folder_win.h"
#include "testing/test_support.h"
#include "testing/windows_1252.h"

namespace activation {
namespace {

using testing::ExpectError;
using testing::ScratchFolder;

// Both ends of an anonymous pipe, each closed by its own handle. A test writes and reads on one
// thread, so what it writes must fit in the pipe's buffer: a write into a full pipe would wait for
// a reader that never comes.
struct Pipe {
    UniqueHandle read;
    UniqueHandle write;
    Pipe() {
        HANDLE r = nullptr;
        HANDLE w = nullptr;
        ::CreatePipe(&r, &w, nullptr, 4096);
        read.Reset(r);
        write.Reset(w);
    }
    // Peeking leaves the bytes in the pipe, so a test can count them between two writes and still
    // read them all later. A failed peek counts as 0.
    DWORD Available() const {
        DWORD available = 0;
        ::PeekNamedPipe(read.Get(), nullptr, 0, nullptr, &available, nullptr);
        return available;
    }
    // Takes only what is there already. A ReadFile on an empty pipe whose write end is still open
    // would block, hence the size from Available() and no read at all when it is 0.
    std::string ReadAll() const {
        std::string bytes(Available(), '\0');
        DWORD got = 0;
        if (!bytes.empty()) {
            ::ReadFile(read.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
        }
        bytes.resize(got);
        return bytes;
    }
};

TEST(HandleStreams, BufferedOutputReachesAPipeIn128ByteBlocks) {
    Pipe pipe;
    HandleByteSink sink(pipe.write.Get());
    const OutputRules rules = OutputRulesFor(pipe.write.Get());
    ASSERT_EQ(rules.mode, ConsoleOutput::Mode::Buffered);
    ConsoleOutput out(sink, CodePageEncoder(rules.codePage), rules.mode);
    out.ConsoleLine(u"You are using \"RETAIL channel\"");
    out.ConsoleLine(u"");
    EXPECT_EQ(pipe.Available(), 0u) << "short output waits in the buffer";
    out.ConsoleLine(std::u16string(120, u'x'));
    // The lines come to 32, 2 and 122 bytes with their CR LF, 156 in all: one full block of 128
    // goes out and 28 bytes wait for Flush.
    EXPECT_EQ(pipe.Available(), 128u);
    out.Flush();
    EXPECT_EQ(pipe.ReadAll(),
              "You are using \"RETAIL channel\"\r\n\r\n" + std::string(120, 'x') + "\r\n");
}

TEST(HandleStreams, OutputCodePageFollowsWhatTheHandleIs) {
    ScratchFolder folder;
    folder.Write(L"out.txt", "");
    const UniqueHandle file = folder.Open(L"out.txt", GENERIC_WRITE);
    const OutputRules toFile = OutputRulesFor(file.Get());
    EXPECT_EQ(toFile.mode, ConsoleOutput::Mode::Buffered);
    EXPECT_EQ(toFile.codePage, ::GetACP());

    // NUL is a character device, as a console is, so this case needs no console window.
    UniqueHandle device(
        ::CreateFileW(L"NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(device);
    const OutputRules toDevice = OutputRulesFor(device.Get());
    EXPECT_EQ(toDevice.mode, ConsoleOutput::Mode::LineByLine);
    EXPECT_EQ(toDevice.codePage, ::GetConsoleOutputCP());

    // Text outside the code page becomes its default character.
    EXPECT_EQ(CodePageEncoder(1252)(u"Caf\u00e9 \u20ac \u4e2d"), "Caf\xE9 \x80 ?");
}

TEST(HandleStreams, WriteToAHandleWithoutWriteAccessIsAccessDenied) {
    ScratchFolder folder;
    folder.Write(L"out.txt", "");
    const UniqueHandle readOnly = folder.Open(L"out.txt", GENERIC_READ);
    HandleByteSink sink(readOnly.Get());
    // Line by line, so that the failed write shows in ConsoleLine itself and not at a later flush.
    ConsoleOutput out(sink, EncodeWindows1252, ConsoleOutput::Mode::LineByLine);
    ExpectError<EInOutError>([&] { out.ConsoleLine(u"finished"); }, u"File access denied");
}

TEST(HandleStreams, WaitForEnterOnAPipe) {
    {
        Pipe pipe;
        DWORD written = 0;
        ::WriteFile(pipe.write.Get(), "abc\r", 4, &written, nullptr);
        // Without this, a read past the CR would block, as the pipe would be empty but still have
        // a writer.
        pipe.write.Reset(nullptr);  // the writer goes: broken pipe after the CR
        HandleByteSource source(pipe.read.Get());
        EXPECT_NO_THROW(WaitForEnter(source));
    }
    {
        Pipe pipe;
        DWORD written = 0;
        ::WriteFile(pipe.write.Get(), "\r\nmore", 6, &written, nullptr);
        HandleByteSource source(pipe.read.Get());
        EXPECT_NO_THROW(WaitForEnter(source)) << "returns at the LF with the writer still there";
        // The four bytes after the LF have left the pipe too: input behind the Enter is consumed,
        // not kept for a later reader.
        EXPECT_EQ(pipe.Available(), 0u);
    }
}

// The file is empty, so a refused read that was taken for the end of input would pass unnoticed;
// it has to raise the error instead.
TEST(HandleStreams, ReadFromAnUnusableHandleIsAnIoError) {
    ScratchFolder folder;
    folder.Write(L"in.txt", "");
    const UniqueHandle writeOnly = folder.Open(L"in.txt", GENERIC_WRITE);
    HandleByteSource source(writeOnly.Get());
    ExpectError<EInOutError>([&] { WaitForEnter(source); }, u"File access denied");
}

// A code page that nothing converts to, as a console's output code page could
// be: no line may come out as an empty one, and the run must say what failed.
constexpr UINT kUnknownCodePage = 12345;

// The run's services, its output through the unknown code page into `pipe`.
class UnconvertibleOutputServices final : public RunServices {
public:
    // Borrows the pipe's write handle, so the pipe must outlive this object.
    explicit UnconvertibleOutputServices(const Pipe& pipe)
        : sink_(pipe.write.Get()),
          output_(sink_, CodePageEncoder(kUnknownCodePage), ConsoleOutput::Mode::Buffered) {}
    // What the run reported as fatal, kept apart from the output that cannot be written.
    std::u16string fatal;

    bool RemoveEarlierReport() override { return true; }
    void LaunchLicenseScript() override {}
    ReportText LoadReportText() override {
        return u"Operating System, RETAIL\r\nLicense Status: Licensed\r\n";
    }
    void ConsoleLine(std::u16string_view text) override { output_.ConsoleLine(text); }
    void WaitForEnter() override {}
    void FlushOutput() override { output_.Flush(); }
    void ReportFatalError(std::u16string_view text) noexcept override { fatal = text; }

private:
    // Declared before output_, which is built on it: members are constructed in this order and
    // destroyed in reverse.
    HandleByteSink sink_;
    ConsoleOutput output_;
};

TEST(HandleStreams, ALineThatCannotBeConvertedIsAFailedWriteNotAnEmptyLine) {
    ASSERT_FALSE(::IsValidCodePage(kUnknownCodePage));
    for (const ConsoleOutput::Mode mode :
         {ConsoleOutput::Mode::LineByLine, ConsoleOutput::Mode::Buffered}) {
        SCOPED_TRACE(mode == ConsoleOutput::Mode::LineByLine ? "line by line" : "buffered");
        Pipe pipe;
        HandleByteSink sink(pipe.write.Get());
        ConsoleOutput out(sink, CodePageEncoder(kUnknownCodePage), mode);
        ExpectError<EInOutError>([&] { out.ConsoleLine(u"finished"); },
                                 u"I/O error " + DecimalText(ERROR_INVALID_PARAMETER));
        // Shows that the failed line left nothing behind in the buffer, not even its line end.
        out.Flush();
        EXPECT_EQ(pipe.ReadAll(), "");
    }

    Pipe pipe;
    UnconvertibleOutputServices services(pipe);
    // The same failure through a whole run: the error ends it with status 1, and the fatal text
    // carries the error's class name and code.
    EXPECT_EQ(RunConsole(services), 1);
    EXPECT_EQ(pipe.ReadAll(), "") << "nothing written, not even an empty line";
    EXPECT_EQ(testing::Utf8(services.fatal),
              "Fatal error: EInOutError: I/O error " + std::to_string(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace activation
