// --png: the 80x25 text screen drawn as a picture, 8x16 pixels a cell in
// the 16 colours of a VGA text mode, with a PSF console font whose glyphs
// are picked for code page 437 through the font's Unicode table.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "simpc/machine/bios.h"
#include "simpc/machine/vga_palette.h"

namespace simpc {

struct CellFont {
    static constexpr int kWidth = 8, kHeight = 16;
    std::array<std::array<uint8_t, kHeight>, 256> glyph{};  // by CP437 code, one byte a pixel row
    int missing = 0;  // CP437 characters the font has no glyph for (drawn as '?')
};

// Reads PSF (version 1) fonts of 8x16 glyphs, gzip-compressed or not, given
// as a list of paths separated by ':': each character is drawn from the
// first font that has it.  Throws when it cannot.
CellFont load_cell_font(const std::string& paths);

// The screen as a PNG file (indexed colour, 640x400).  Blink is shown as
// its background without the blink bit, as a still picture must.
std::vector<uint8_t> screen_png(const Bios& bios, const CellFont& font);
void write_screen_png(const std::string& path, const Bios& bios, const CellFont& font);

}  // namespace simpc
