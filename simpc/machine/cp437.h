// Code page 437 as Unicode, for drawing the text screen in a terminal.
#pragma once
#include <cstdint>
#include <string>

namespace simpc {

// UTF-8 text of one CP437 character (control codes shown as their glyphs).
const char* cp437_utf8(uint8_t c);
std::string cp437_to_utf8(const std::string& bytes);

}  // namespace simpc
