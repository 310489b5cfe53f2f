/*
 * Turns a text screen into a PNG image, using glyph shapes taken from console font files.
 * load_cell_font runs first: it reads the fonts in its colon-separated list, looks up a glyph for
 * each of the 256 character codes and copies the bitmaps into a CellFont. screen_png then paints
 * characters and attributes from a Bios as palette indices, compresses them and wraps them in PNG
 * chunks, and write_screen_png stores the result. Failures are thrown as std::runtime_error.
 */
#include "simpc/cli/png.h"
#include "simpc/machine/file_reason.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "simpc/machine/cp437.h"
#include "simpc/machine/host_file.h"

namespace simpc {

namespace {

// Code point of one UTF-8 character.
uint32_t code_point(const char* s)
{
    auto u = [&](int i) { return uint32_t(static_cast<unsigned char>(s[i])); };
    if (u(0) < 0x80) return u(0);
    // Example: the bytes C3 A9 give 03h << 6 | 29h = E9h.
    if (u(0) < 0xE0) return (u(0) & 0x1F) << 6 | (u(1) & 0x3F);
    if (u(0) < 0xF0) return (u(0) & 0x0F) << 12 | (u(1) & 0x3F) << 6 | (u(2) & 0x3F);
    return (u(0) & 0x07) << 18 | (u(1) & 0x3F) << 12 | (u(2) & 0x3F) << 6 | (u(3) & 0x3F);
}

// A console font (gzip-compressed or plain) of at most kMaxFont bytes as
// read: the fonts are some 10 KB, and a device named instead must not fill
// the host's memory.
constexpr size_t kMaxFont = 1u << 20;

std::vector<uint8_t> read_gz(const std::string& path)
{
    if (std::string why = path_fault(path); !why.empty())
        throw std::runtime_error("cannot read font " + path_shown(path) + why);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw std::runtime_error("cannot read font " + path + ": a directory");
    // Cleared so that a gzopen failure that sets no errno does not report a stale reason.
    errno = 0;
    gzFile f = gzopen(path.c_str(), "rb");  // reads plain files as they are
    if (!f) throw std::runtime_error("cannot read font " + path + (errno ? std::string(": ") + std::strerror(errno) : ""));
    std::vector<uint8_t> data;
    uint8_t buf[16384];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) {
        data.insert(data.end(), buf, buf + n);
        // Checked after each block, so the vector exceeds the limit by at most one buffer before
        // reading stops.
        if (data.size() > kMaxFont) {
            gzclose(f);
            throw std::runtime_error("font " + path + ": larger than " + size_text(kMaxFont));
        }
    }
    gzclose(f);
    if (n < 0) throw std::runtime_error("cannot read font " + path + ": not a readable font file");
    return data;
}

void put32(std::vector<uint8_t>& v, uint32_t x)
{
    // High byte first, as PNG requires: 640 becomes 00 00 02 80.
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}

void chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data)
{
    put32(png, uint32_t(data.size()));
    // The checksum starts here: it covers the type and the data but not the length before them.
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(png, uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
}

constexpr auto& kPalette = kVgaPalette;

}  // namespace

namespace {

// One PSF font: its glyphs and the glyph index of each code point.
struct Psf {
    std::vector<uint8_t> data;
    std::map<uint32_t, size_t> index;
    // Points bits into data, so the Psf must outlive the pointer. When cp is absent, bits is left
    // unchanged, which lets callers try one font after another.
    bool glyph(uint32_t cp, const uint8_t** bits) const
    {
        auto it = index.find(cp);
        if (it == index.end()) return false;
        *bits = data.data() + 4 + it->second * CellFont::kHeight;
        return true;
    }
};

Psf read_psf(const std::string& path)
{
    Psf f;
    std::vector<uint8_t>& d = f.data;
    d = read_gz(path);
    if (d.size() < 4 || d[0] != 0x36 || d[1] != 0x04)
        throw std::runtime_error("font " + path + " is not a PSF (version 1) font");
    uint8_t mode = d[2], height = d[3];
    if (height != CellFont::kHeight) throw std::runtime_error("font " + path + " is not 8x16");
    size_t count = (mode & 1) ? 512 : 256;
    size_t table = 4 + count * height;
    // With this check, every glyph number below count has its full bitmap in data, which glyph()
    // relies on.
    if (d.size() < table) throw std::runtime_error("font " + path + " is cut short");
    if (mode & 6) {
        // The Unicode table: per glyph its code points, then FFFFh; FFFEh
        // starts sequences of combining characters (not used here).
        size_t g = 0;
        bool sequence = false;
        // Stops at a trailing odd byte, and ignores whatever follows the last glyph's entry.
        for (size_t i = table; i + 1 < d.size() && g < count; i += 2) {
            uint16_t u = uint16_t(d[i] | d[i + 1] << 8);
            if (u == 0xFFFF) {
                ++g;
                sequence = false;
            } else if (u == 0xFFFE) {
                sequence = true;
            } else if (!sequence) {
                // emplace keeps the first glyph that claims a code point; later duplicates are
                // ignored.
                f.index.emplace(u, g);
            }
        }
    } else {
        for (size_t g = 0; g < count; ++g) f.index.emplace(uint32_t(g), g);  // taken as code page 437 itself
    }
    return f;
}

}  // namespace

// Earlier fonts take precedence; later ones fill gaps. Every listed font must load, or the whole
// call throws. A colon always separates, so a path containing one cannot be given.
CellFont load_cell_font(const std::string& paths)
{
    std::vector<Psf> fonts;
    size_t from = 0;
    for (;;) {
        size_t to = paths.find(':', from);
        fonts.push_back(read_psf(paths.substr(from, to == std::string::npos ? std::string::npos : to - from)));
        if (to == std::string::npos) break;
        from = to + 1;
    }
    CellFont f;
    const uint8_t* fallback = nullptr;
    for (const Psf& p : fonts)
        if (!fallback) p.glyph('?', &fallback);
    if (!fallback) throw std::runtime_error("font " + paths + " has no '?'");
    for (int c = 0; c < 256; ++c) {
        uint32_t cp = code_point(cp437_utf8(uint8_t(c)));
        if (c == 0 || c == 0xFF) cp = ' ';  // both blank on a PC
        // The pointers of 10h and 11h: Linux console fonts give them as the
        // triangles U+25B6 and U+25C0.
        uint32_t alt = c == 0x10 ? 0x25B6 : c == 0x11 ? 0x25C0 : cp;
        const uint8_t* bits = nullptr;
        // Both code points are tried in one font before moving to the next, so an earlier font's
        // triangle wins over a later font's exact pointer.
        for (const Psf& p : fonts)
            if (p.glyph(cp, &bits) || p.glyph(alt, &bits)) break;
        if (!bits) {
            bits = fallback;
            ++f.missing;
        }
        // Copied because bits points into fonts, which is gone after the return.
        std::memcpy(f.glyph[size_t(c)].data(), bits, CellFont::kHeight);
    }
    return f;
}

std::vector<uint8_t> screen_png(const Bios& bios, const CellFont& font)
{
    constexpr int W = kCols * CellFont::kWidth, H = kRows * CellFont::kHeight;
    std::vector<uint8_t> raw;
    raw.reserve(size_t(H) * (W + 1));
    for (int y = 0; y < H; ++y) {
        raw.push_back(0);  // filter: none
        int row = y / CellFont::kHeight, line = y % CellFont::kHeight;
        for (int col = 0; col < kCols; ++col) {
            uint8_t a = bios.attr_at(col, row);
            uint8_t bits = font.glyph[bios.char_at(col, row)][size_t(line)];
            // Attribute 1Fh gives foreground 15 on background 1. The top bit is dropped, so 9Fh
            // looks the same.
            uint8_t fg = a & 0x0F, bg = (a >> 4) & 0x07;
            // The leftmost pixel is the high bit.
            for (int x = 0; x < CellFont::kWidth; ++x) raw.push_back((bits & (0x80 >> x)) ? fg : bg);
        }
    }
    // zlen goes in as the buffer's capacity and comes back as the compressed length, hence the
    // resize below.
    uLongf zlen = compressBound(uLong(raw.size()));
    std::vector<uint8_t> z(zlen);
    if (compress2(z.data(), &zlen, raw.data(), uLong(raw.size()), 9) != Z_OK)
        throw std::runtime_error("png: compression failed");
    z.resize(zlen);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    put32(ihdr, W);
    put32(ihdr, H);
    // The zeros are the compression, filter and interlace methods. Indexed colour needs PLTE ahead
    // of IDAT, so the chunk order below matters.
    ihdr.insert(ihdr.end(), {8, 3, 0, 0, 0});  // 8 bits, indexed colour
    chunk(png, "IHDR", ihdr);
    std::vector<uint8_t> plte;
    for (const auto& c : kPalette) plte.insert(plte.end(), c, c + 3);
    chunk(png, "PLTE", plte);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return png;
}

void write_screen_png(const std::string& path, const Bios& bios, const CellFont& font)
{
    // The image is complete before the file is touched, so a compression failure leaves an
    // existing file alone.
    std::vector<uint8_t> png = screen_png(bios, font);
    if (std::string why = write_host_file(path, png.data(), png.size()); !why.empty())
        throw std::runtime_error("cannot write " + path + ": " + why);
}

}  // namespace simpc
