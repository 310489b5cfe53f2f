// Checks a linked DOS executable: MZ header fields consistent with the file,
// the tiny model (no relocations, CS = SS = 0 relative), the stack inside
// the segment, and the file no larger than its size budget.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: mzcheck FILE.EXE [MAX_BYTES]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<unsigned char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reads a little-endian word without a bounds check, so it may be called only once the file is
    // known to hold the 32 header bytes.
    auto w = [&](size_t o) { return unsigned(f[o] | f[o + 1] << 8); };
    auto fail = [&](const char* why) {
        std::fprintf(stderr, "mzcheck: %s: %s\n", argv[1], why);
        // Every failed check deletes the file it was given, whatever that file is.
        std::remove(argv[1]);
        return 1;
    };
    if (f.size() < 32 || f[0] != 'M' || f[1] != 'Z') return fail("no MZ signature");
    unsigned pages = w(4), last = w(2);
    // A last-page count of 0 means the last page is full; 3 pages with 100 give 1536 - 412 = 1124
    // bytes.
    size_t size = pages * 512u - (last ? 512u - last : 0u);
    if (size != f.size()) return fail("page count and last-page bytes do not match the file size");
    if (w(6) != 0) return fail("relocations present");
    if (w(8) != 2) return fail("header is not 2 paragraphs");
    if (w(0x0A) != w(0x0C)) return fail("maximum allocation differs from minimum");
    if (w(0x0E) != 0 || w(0x16) != 0) return fail("not the tiny model (CS or SS not at the load segment)");
    size_t image = f.size() - 32;
    // The image is rounded up to paragraphs before the allocation is added: 1000 bytes and 100
    // paragraphs give (63 + 100) * 16 = 2608.
    size_t need = ((image + 15) / 16 + w(0x0A)) * 16;
    if (need > 0x10000) return fail("image, data and stack exceed 64 KB");
    // SP may equal the end of the allocation, since a push decrements it before storing.
    if (w(0x10) > need || w(0x10) <= image) return fail("initial SP outside the allocated memory");
    // Base 0 also accepts a hexadecimal budget, 0x2000 being 8192; the header counts towards it.
    if (argc > 2 && f.size() > std::strtoul(argv[2], nullptr, 0)) {
        std::fprintf(stderr, "mzcheck: %s: %zu bytes exceeds the budget of %s\n", argv[1], f.size(), argv[2]);
        std::remove(argv[1]);
        return 1;
    }
    std::printf("%s: %zu bytes, %u paragraphs of data and stack, SP %04X\n", argv[1], f.size(), w(0x0A), w(0x10));
    return 0;
}
