// Loads one report file the way the exe does and says how long that took, so
// that its time and peak memory can be measured from outside: the file's size
// and first bytes first, then the whole file read into the block that becomes
// its text and decoded there (or, with --buffer, read into a buffer of its
// own and decoded from it, as the exe does in a multi-byte ANSI code page).
//   load_report_driver [--buffer] FILE
//   load_report_driver --floor FILE
// The last form does the least that loading a single-byte report must do, as
// the first does it: the file read into the upper half of a fresh block of
// its text's size, each byte then written once as a unit from the block's
// start; no table, no line ends. Its time is the floor of the load's.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include "acquisition/report_decoding.h"
#include "testing/windows_1252.h"

namespace {

// Opens `path` and tells its size, the stream back at its start; false (and
// a line on standard error) when it cannot be opened.
bool OpenReport(const char* path, std::ifstream& in, std::size_t& fileSize) {
    in.open(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return false;
    }
    in.seekg(0, std::ios::end);
    fileSize = static_cast<std::size_t>(in.tellg());
    in.seekg(0);
    return true;
}

int MeasureFloor(const char* path) {
    const auto start = std::chrono::steady_clock::now();
    std::ifstream in;
    std::size_t fileSize = 0;
    if (!OpenReport(path, in, fileSize)) {
        return 2;
    }
    const std::unique_ptr<char16_t[]> block = std::make_unique_for_overwrite<char16_t[]>(fileSize);
    auto* bytes = reinterpret_cast<unsigned char*>(block.get()) + fileSize;
    in.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(fileSize));
    // Unit i lies below byte i + 1 and is written after byte i was read.
    for (std::size_t i = 0; i < fileSize; ++i) {
        block[i] = bytes[i];
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::printf("bytes %zu first %d seconds %.6f\n", fileSize, fileSize > 0 ? block[0] : 0,
                seconds.count());
    return 0;
}

// Reads the file in place, as the exe does for every encoding but a
// multi-byte ANSI code page: its first bytes, then the whole file from its
// start.
activation::ReportText LoadInPlace(std::ifstream& in, std::size_t fileSize) {
    const auto readFromStart = [&in](std::span<std::uint8_t> room) noexcept {
        // The stream reports a failure through its state, not by throwing;
        // a short read at the file's end is not one.
        in.clear();
        in.seekg(0);
        in.read(reinterpret_cast<char*>(room.data()), static_cast<std::streamsize>(room.size()));
        return activation::ReportRead{static_cast<std::size_t>(in.gcount()), in.bad()};
    };
    return activation::ReportTextOf(
        activation::ReadReport(fileSize, readFromStart, activation::Windows1252Table()),
        activation::DecodeWindows1252);
}

// Reads the file into a buffer of its own and decodes from there.
activation::ReportText LoadThroughBuffer(std::ifstream& in, std::size_t fileSize) {
    std::vector<std::uint8_t> bytes(fileSize);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(fileSize));
    return activation::ReportTextFromBytes(std::move(bytes), activation::DecodeWindows1252);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--floor") {
        return MeasureFloor(argv[2]);
    }
    const bool buffer = argc == 3 && std::string_view(argv[1]) == "--buffer";
    if (argc != 2 && !buffer) {
        std::fprintf(stderr, "usage: %s [--buffer] FILE\n", argv[0]);
        return 2;
    }
    const char* path = argv[argc - 1];
    const auto start = std::chrono::steady_clock::now();
    std::ifstream in;
    std::size_t fileSize = 0;
    if (!OpenReport(path, in, fileSize)) {
        return 2;
    }
    try {
        const activation::ReportText report =
            buffer ? LoadThroughBuffer(in, fileSize) : LoadInPlace(in, fileSize);
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        std::printf("bytes %zu units %zu seconds %.6f\n", fileSize, report.size(), seconds.count());
    } catch (const activation::Exception&) {
        std::printf("load error\n");
        return 1;
    }
    return 0;
}
