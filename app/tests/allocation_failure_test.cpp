// Reports too large for memory must end in "Error: Getting data.." (or, when
// only the final joining runs out, in the out-of-memory line), never a crash.
// Memory running out is simulated: this program's operator new refuses any
// block above a limit the test sets, with std::bad_alloc as a full heap does,
// or with std::length_error as a 32-bit build's containers do for sizes beyond
// their address space.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquisition/report_decoding.h"
#include "acquisition/report_load_error.h"
#include "app/console_run.h"
#include "testing/windows_1252.h"

#ifdef _WIN32
#include "acquisition/report_file.h"
#include "testing/scratch_folder_win.h"
#endif

namespace {

enum class Refusal { BadAlloc, LengthError };

std::size_t gLargestAllowed = std::numeric_limits<std::size_t>::max();
Refusal gRefusal = Refusal::BadAlloc;

}  // namespace

void* operator new(std::size_t size) {
    if (size > gLargestAllowed) {
        if (gRefusal == Refusal::LengthError) {
            throw std::length_error("injected: longer than the address space allows");
        }
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
// Blocks from the operator new above come from malloc: free is their match,
// though GCC, seeing both inlined, takes free for a mismatch with new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace activation {
namespace {

// Sets the allocation limit, and how a block above it is refused, for one
// scope.
class MemoryLimit {
public:
    explicit MemoryLimit(std::size_t largest, Refusal refusal = Refusal::BadAlloc) {
        gLargestAllowed = largest;
        gRefusal = refusal;
    }
    ~MemoryLimit() {
        gLargestAllowed = std::numeric_limits<std::size_t>::max();
        gRefusal = Refusal::BadAlloc;
    }
    MemoryLimit(const MemoryLimit&) = delete;
    MemoryLimit& operator=(const MemoryLimit&) = delete;
};

std::vector<std::uint8_t> Bytes(std::string_view prefix, std::size_t size, char fill) {
    std::vector<std::uint8_t> bytes(prefix.begin(), prefix.end());
    bytes.resize(size, static_cast<std::uint8_t>(fill));
    return bytes;
}

constexpr std::size_t kReportBytes = 1 << 20;

struct RefusalCase {
    const char* name;
    Refusal refusal;
};
constexpr RefusalCase kRefusals[] = {
    {"std::bad_alloc", Refusal::BadAlloc},
    {"std::length_error", Refusal::LengthError},
};

TEST(AllocationFailure, DecodingThatRunsOutIsALoadError) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"ANSI", Bytes("License Status: ", kReportBytes, 'x')},
        {"UTF-8", Bytes("\xEF\xBB\xBFLicense Status: ", kReportBytes, 'x')},
        {"UTF-16 LE", Bytes("\xFF\xFE", kReportBytes, 'x')},
    };
    for (const RefusalCase& refusal : kRefusals) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + refusal.name);
            MemoryLimit limit(kReportBytes / 2, refusal.refusal);
            EXPECT_THROW(ReportTextFromBytes(ByteSpan(c.bytes), DecodeWindows1252),
                         ReportLoadError);
        }
    }
}

TEST(AllocationFailure, JoiningThatRunsOutIsNotALoadError) {
    // Every byte a line end: the decoded text fits, the joined one (twice its
    // size) does not.
    const std::vector<std::uint8_t> lineEnds(kReportBytes / 4, '\n');
    {
        MemoryLimit limit(kReportBytes * 3 / 4);
        EXPECT_THROW(ReportTextFromBytes(ByteSpan(lineEnds), DecodeWindows1252), std::bad_alloc);
    }
    {
        MemoryLimit limit(kReportBytes * 3 / 4, Refusal::LengthError);
        EXPECT_THROW(ReportTextFromBytes(ByteSpan(lineEnds), DecodeWindows1252), std::length_error);
    }
}

// Loads the report from bytes through the real decoding, under a limit.
class LargeReportServices final : public RunServices {
public:
    std::vector<std::string> lines;
    std::vector<std::uint8_t> bytes;
    std::size_t largestAllowed = 0;
    Refusal refusal = Refusal::BadAlloc;

    bool RemoveEarlierReport() override { return true; }
    void LaunchLicenseScript() override {}
    ReportText LoadReportText() override {
        MemoryLimit limit(largestAllowed, refusal);
        return ReportTextFromBytes(ByteSpan(bytes), DecodeWindows1252);
    }
    void ConsoleLine(std::u16string_view text) override {
        lines.emplace_back(text.begin(), text.end());
    }
    void WaitForEnter() override {}
    void FlushOutput() override {}
    void ReportFatalError(std::u16string_view) noexcept override {
        try {
            lines.emplace_back("stderr");
        } catch (...) {
            std::abort();  // the test cannot go on without its record
        }
    }
};

TEST(AllocationFailure, TheRunSaysWhatHappenedAndEndsNormally) {
    for (const RefusalCase& refusal : kRefusals) {
        SCOPED_TRACE(refusal.name);
        {
            LargeReportServices services;
            services.bytes = Bytes("License Status: ", kReportBytes, 'x');
            services.largestAllowed = kReportBytes / 2;
            services.refusal = refusal.refusal;
            EXPECT_EQ(RunConsole(services), 0);
            EXPECT_EQ(services.lines, std::vector<std::string>{"Error: Getting data.."});
        }
        {
            LargeReportServices services;
            services.bytes.assign(kReportBytes / 4, '\n');
            services.largestAllowed = kReportBytes * 3 / 4;
            services.refusal = refusal.refusal;
            EXPECT_EQ(RunConsole(services), 0);
            EXPECT_EQ(services.lines, std::vector<std::string>{"EOutOfMemory: Out of memory"});
        }
    }
}

#ifdef _WIN32
TEST(AllocationFailure, AFileTooLargeToReadIsALoadError) {
    testing::ScratchFolder folder;
    folder.Write(L"report.txt", std::string(kReportBytes, 'x'));
    const std::u16string path = FromWide(folder.File(L"report.txt"));
    for (const RefusalCase& refusal : kRefusals) {
        SCOPED_TRACE(refusal.name);
        MemoryLimit limit(kReportBytes / 2, refusal.refusal);
        EXPECT_THROW(LoadReportFile(path), ReportLoadError);
    }
}
#endif

}  // namespace
}  // namespace activation
