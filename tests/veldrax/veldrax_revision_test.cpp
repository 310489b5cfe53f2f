// VELDRAX's overview with a driver revision text that holds control bytes:
// each of its bytes is one cell, a byte below 20h a blank, so the rows below
// it stay where they are and no bell rings.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

std::string row(simpc::Simulation& sim, int r)
{
    std::string s;
    for (int c = 0; c < 80; ++c) s += char(sim.bios().char_at(c, r - 1));
    return s;
}

std::string padded(std::string s)
{
    s.resize(80, ' ');
    return s;
}

class VeldraxRevision : public ::testing::TestWithParam<test::FieldText> {};

TEST_P(VeldraxRevision, EachByteOneCellAndTheRowsStay)
{
    const test::FieldText& c = GetParam();
    nlohmann::json sc = {{"os", nlohmann::json::object()},
                         {"veldrane", {{"revision", c.bytes}, {"nports", 12}}},
                         {"keys", nlohmann::json::array({{{"key", "Esc"}, {"at_ms", 100}}})}};
    auto sim = test::run("VELDRAX", sc);
    ASSERT_TRUE(sim->machine().exited()) << sim->machine().stop_reason();
    EXPECT_EQ(row(*sim, 7).substr(0, 20), "Driver end......... ");
    EXPECT_EQ(row(*sim, 8), padded("Driver revision.... " + c.shown));
    EXPECT_EQ(row(*sim, 9), padded("Supported ports.... 12"));
    EXPECT_EQ(row(*sim, 18).substr(0, 20), "Download version... ");
    EXPECT_EQ(row(*sim, 19), padded(""));
    EXPECT_EQ(sim->bios().bells(), 0);
}

INSTANTIATE_TEST_SUITE_P(Texts, VeldraxRevision, ::testing::ValuesIn(test::kFieldTexts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
