// The build's stack check (tools/stackcheck.cpp): small call graphs in the
// compiler's format, run through the tool as the build runs it, and the
// reports it wrote for the programs of this build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "harness.h"

namespace {

std::string write_text(const std::string& name, const std::string& text)
{
    return test::write_temp(std::vector<uint8_t>(text.begin(), text.end()), name.c_str());
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A node with its frame, as -fcallgraph-info=su writes it.
std::string node(const std::string& name, int bytes, const char* kind = "static")
{
    return "node: { title: \"" + name + "\" label: \"" + name + "\\nx.cpp:1:1\\n" + std::to_string(bytes) + " bytes (" +
           kind + ")\" }\n";
}
std::string edge(const std::string& from, const std::string& to)
{
    return "edge: { sourcename: \"" + from + "\" targetname: \"" + to + "\" label: \"x.cpp:2:2\" }\n";
}

struct Outcome {
    int status;
    std::string report, errors;
};

// stackcheck BUDGET ELF REPORT --entry main FILES, with the graph as one .ci
// file (and each of more_graphs as one of its own: other units of the
// program) and, if given, an assembly source.
Outcome check(int budget, const std::string& elf, const std::string& graph, const std::string& assembly = "",
              const std::string& remove = "", const std::vector<std::string>& more_graphs = {})
{
    std::string ci = write_text("g.ci", "graph: { title: \"x.cpp\"\n" + graph + "}\n");
    for (size_t i = 0; i < more_graphs.size(); ++i)
        ci += " " + write_text("g" + std::to_string(i + 1) + ".ci",
                               "graph: { title: \"u" + std::to_string(i + 1) + ".cpp\"\n" + more_graphs[i] + "}\n");
    std::string report = test::temp_dir() + "report.stack", err = test::temp_dir() + "err.txt";
    std::remove(report.c_str());
    std::string cmd = std::string(test::stackcheck_exe()) + " " + std::to_string(budget) + " " + elf + " " + report +
                      " --entry main " + (remove.empty() ? "" : "--remove " + remove + " ") + ci;
    if (!assembly.empty()) cmd += " " + write_text("a.S", assembly);
    int rc = std::system((cmd + " >/dev/null 2>" + err).c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(report), slurp(err)};
}

const std::string kElf = std::string(TEST_DOS_DIR) + "/kvorta.elf";  // takes no function's address

// A declaration, as a graph names a function defined in another unit: no figure.
std::string declared(const std::string& name)
{
    return "node: { title: \"" + name + "\" label: \"" + name + "\\nx.cpp:1:1\" shape : ellipse }\n";
}

// A small linked ELF (32-bit, with its relocations kept): a code section of
// 256 bytes at address 0, its symbols in the order given, and relocations
// into it, each one's word holding the value given.
struct Symbol {
    std::string name;
    uint32_t value;
    bool function = true;
};
struct Reloc {
    uint32_t type;  // 1 R_386_32, 20 R_386_16, 2 R_386_PC32
    uint32_t at;    // its place in the section
    uint32_t value;
};
std::string elf_file(const std::vector<Symbol>& symbols, const std::vector<Reloc>& relocs)
{
    std::vector<uint8_t> f(52, 0);
    auto put = [](std::vector<uint8_t>& v, size_t at, uint32_t x, int n) {
        for (int i = 0; i < n; ++i) v[at + size_t(i)] = uint8_t(x >> (8 * i));
    };
    auto add = [&](const std::vector<uint8_t>& body) {
        while (f.size() % 4) f.push_back(0);
        uint32_t at = uint32_t(f.size());
        f.insert(f.end(), body.begin(), body.end());
        return at;
    };
    constexpr uint32_t kText = 256;
    std::vector<uint8_t> text(kText, 0x90), symtab(16, 0), strtab(1, 0), rel;
    for (const Reloc& r : relocs) put(text, r.at, r.value, r.type == 20 ? 2 : 4);
    for (const Symbol& s : symbols) {
        std::vector<uint8_t> e(16, 0);
        put(e, 0, uint32_t(strtab.size()), 4);
        put(e, 4, s.value, 4);
        e[12] = s.function ? 0x12 : 0x11;  // global, FUNC or OBJECT
        put(e, 14, 1, 2);
        symtab.insert(symtab.end(), e.begin(), e.end());
        strtab.insert(strtab.end(), s.name.begin(), s.name.end());
        strtab.push_back(0);
    }
    for (const Reloc& r : relocs) {
        std::vector<uint8_t> e(8, 0);
        put(e, 0, r.at, 4);
        put(e, 4, r.type, 4);
        rel.insert(rel.end(), e.begin(), e.end());
    }
    uint32_t text_at = add(text), sym_at = add(symtab), str_at = add(strtab), rel_at = add(rel);
    // Section headers: none, .text, .symtab, .strtab, .rel.text.
    struct Sh {
        uint32_t type, addr, off, size, link, info, entsize;
    };
    const Sh sh[] = {{0, 0, 0, 0, 0, 0, 0},
                     {1, 0, text_at, kText, 0, 0, 0},
                     {2, 0, sym_at, uint32_t(symtab.size()), 3, 1, 16},
                     {3, 0, str_at, uint32_t(strtab.size()), 0, 0, 0},
                     {9, 0, rel_at, uint32_t(rel.size()), 2, 1, 8}};
    while (f.size() % 4) f.push_back(0);
    uint32_t shoff = uint32_t(f.size());
    for (const Sh& h : sh) {
        std::vector<uint8_t> e(40, 0);
        put(e, 4, h.type, 4);
        put(e, 0x0C, h.addr, 4);
        put(e, 0x10, h.off, 4);
        put(e, 0x14, h.size, 4);
        put(e, 0x18, h.link, 4);
        put(e, 0x1C, h.info, 4);
        put(e, 0x24, h.entsize, 4);
        f.insert(f.end(), e.begin(), e.end());
    }
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::copy(std::begin(ident), std::end(ident), f.begin());
    put(f, 0x10, 2, 2);     // executable
    put(f, 0x12, 3, 2);     // i386
    put(f, 0x14, 1, 4);
    put(f, 0x20, shoff, 4);
    put(f, 0x28, 52, 2);
    put(f, 0x2E, 40, 2);
    put(f, 0x30, uint16_t(std::size(sh)), 2);
    return test::write_temp(f, "small.elf");
}

TEST(StackCheck, DeepestPathIsTheLargestSumOfFramesAlongTheCalls)
{
    std::string g = node("main", 36) + node("a", 20) + node("b", 8) + node("c", 50) + edge("main", "a") +
                    edge("a", "b") + edge("main", "c") + edge("a", "c");
    Outcome o = check(512, kElf, g);
    ASSERT_EQ(o.status, 0) << o.errors;
    EXPECT_EQ(o.report.substr(0, o.report.find('\n')),
              "106 bytes on the deepest path (budget 512): main 36 > a 20 > c 50");
}

TEST(StackCheck, AssemblyRoutinesCountWithTheFiguresInTheirSource)
{
    std::string g = node("main", 36) + edge("main", "far_call") + node("leaf", 8);
    Outcome o = check(512, kElf, g, "/* stack-usage: far_call 46 -> leaf */\n");
    ASSERT_EQ(o.status, 0) << o.errors;
    EXPECT_EQ(o.report.substr(0, o.report.find('\n')),
              "90 bytes on the deepest path (budget 512): main 36 > far_call 46 > leaf 8");
}

// An indirect call may reach every function whose address the program
// takes: in the console test program, the console's sink of the format
// engine.
TEST(StackCheck, IndirectCallsReachTheFunctionsWhoseAddressIsTaken)
{
    const std::string sink = "_ZN12_GLOBAL__N_18put_sinkEP8fmt_sinkc";
    std::string g = node("main", 36) + node("engine", 72) + node(sink, 200) + edge("main", "engine") +
                    edge("engine", "__indirect_call");
    Outcome o = check(512, std::string(TEST_DOS_DIR) + "/contest.elf", g);
    ASSERT_EQ(o.status, 0) << o.errors;
    EXPECT_EQ(o.report.substr(0, o.report.find('\n')),
              "308 bytes on the deepest path (budget 512): main 36 > engine 72 > " + sink + " 200");
    // A program that takes no function's address cannot make the call.
    EXPECT_EQ(check(512, kElf, g).status, 1);
}

TEST(StackCheck, WhatCannotBeBoundedFails)
{
    struct Case {
        const char* what;
        std::string graph;
        const char* message;
    };
    const Case cases[] = {
        {"recursion", node("main", 8) + node("a", 8) + edge("main", "a") + edge("a", "main"), "recursion"},
        {"a frame the compiler could not bound", node("main", 8) + node("a", 8, "dynamic") + edge("main", "a"),
         "could not bound"},
        {"a call to a function without a figure", node("main", 8) + edge("main", "elsewhere"), "no stack figure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = check(512, kElf, c.graph);
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.errors.find(c.message), std::string::npos) << o.errors;
    }
}

TEST(StackCheck, APathOverTheBudgetFailsAndTheProgramIsRemoved)
{
    std::string exe = write_text("PROG.EXE", "MZ");
    Outcome o = check(100, kElf, node("main", 36) + node("a", 70) + edge("main", "a"), "", exe);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.errors.find("106 bytes, over the budget of 100"), std::string::npos) << o.errors;
    EXPECT_FALSE(std::ifstream(exe).good()) << "the program stays, and the build would take it as made";
}

// Which functions an indirect call may reach: those that an absolute
// relocation (R_386_32 or R_386_16) names by their first byte, wherever
// they stand among the symbols and the relocations.  main calls through a
// pointer; f, g and h have frames of 100, 200 and 300 bytes.
TEST(StackCheck, AddressesTakenByEachRelocationKind)
{
    const std::vector<Symbol> symbols = {{"f", 0x10}, {"data", 0x18, false}, {"h", 0x30}, {"g", 0x20}};  // g last
    struct Case {
        const char* what;
        std::vector<Reloc> relocs;
        const char* reaches;  // the report's line, nullptr: no function taken (the check fails)
    };
    const Case cases[] = {
        {"R_386_32", {{1, 0x80, 0x10}}, "indirect calls may reach: f"},
        {"R_386_16", {{20, 0x80, 0x30}}, "indirect calls may reach: h"},
        {"the last symbol", {{1, 0x80, 0x20}}, "indirect calls may reach: g"},
        {"both kinds", {{20, 0x80, 0x20}, {1, 0x90, 0x10}}, "indirect calls may reach: f g"},
        {"a word at the section's end", {{1, 252, 0x30}, {20, 250, 0x10}}, "indirect calls may reach: f h"},
        {"a relative relocation", {{2, 0x80, 0x10}}, nullptr},
        {"inside a function", {{1, 0x80, 0x11}}, nullptr},
        {"an object", {{1, 0x80, 0x18}}, nullptr},
    };
    std::string g = node("main", 36) + node("f", 100) + node("g", 200) + node("h", 300) + edge("main", "__indirect_call");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = check(1024, elf_file(symbols, c.relocs), g);
        if (!c.reaches) {
            EXPECT_EQ(o.status, 1);
            EXPECT_NE(o.errors.find("no function of the program has its address taken"), std::string::npos) << o.errors;
            continue;
        }
        ASSERT_EQ(o.status, 0) << o.errors;
        EXPECT_NE(o.report.find(std::string(c.reaches) + "\n"), std::string::npos) << o.report;
    }
}

// Which frame a call reaches: the definition, not a declaration of the same
// name (in the caller's graph or beside the definition); the caller's own
// unit's function first; else of two functions of one name in other units
// the larger frame.
TEST(StackCheck, ACallReachesTheDefinitionWithTheLargestFrame)
{
    struct Case {
        const char* what;
        std::string graph;
        std::vector<std::string> others;
        const char* deepest;  // the report's first line after "(budget 512): "
    };
    const Case cases[] = {
        {"a declaration in the caller's unit", node("main", 36) + declared("f") + edge("main", "f"), {node("f", 40)},
         "main 36 > f 40"},
        {"a declaration before the definition", node("main", 36) + edge("main", "f"), {declared("f") + node("f", 40)},
         "main 36 > f 40"},
        {"a declaration after the definition", node("main", 36) + edge("main", "f"), {node("f", 40) + declared("f")},
         "main 36 > f 40"},
        {"two units' functions of one name", node("main", 36) + edge("main", "f"), {node("f", 10), node("f", 30)},
         "main 36 > f 30"},
        {"the larger one first", node("main", 36) + edge("main", "f"), {node("f", 30), node("f", 10)},
         "main 36 > f 30"},
        {"the caller's own unit's", node("main", 36) + node("f", 10) + edge("main", "f"), {node("f", 30)},
         "main 36 > f 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = check(512, kElf, c.graph, "", "", c.others);
        ASSERT_EQ(o.status, 0) << o.errors;
        std::string first = o.report.substr(0, o.report.find('\n'));
        EXPECT_EQ(first.substr(first.find("): ") + 3), c.deepest) << first;
    }
}

// A function without a figure fails the check: an entry declared only, a
// call to a function declared only, a function whose address is taken and
// that no graph defines.
TEST(StackCheck, AFunctionWithoutAFigureFails)
{
    Outcome call = check(512, kElf, node("main", 36) + declared("f") + edge("main", "f"), "", "", {declared("f")});
    EXPECT_EQ(call.status, 1);
    EXPECT_NE(call.errors.find("main calls f, which has no stack figure"), std::string::npos) << call.errors;
    Outcome entry = check(512, kElf, declared("main") + node("a", 8) + edge("main", "a"));
    EXPECT_EQ(entry.status, 1);
    EXPECT_NE(entry.errors.find("no stack figure for the entry main"), std::string::npos) << entry.errors;
    Outcome taken = check(512, elf_file({{"f", 0x10}, {"g", 0x20}}, {{1, 0x80, 0x10}, {1, 0x84, 0x20}}),
                          node("main", 36) + node("f", 100) + edge("main", "__indirect_call"));
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.errors.find("g (address taken): no stack figure"), std::string::npos) << taken.errors;
}

// The budget is the most a path may take: a path of 106 bytes passes a
// budget of 106 and 107, and fails one of 105.
TEST(StackCheck, TheBudgetAtItsLimit)
{
    std::string g = node("main", 36) + node("a", 70) + edge("main", "a");
    for (int budget : {105, 106, 107}) {
        SCOPED_TRACE(budget);
        EXPECT_EQ(check(budget, kElf, g).status, budget < 106 ? 1 : 0);
    }
}

// The reports of this build: each program's deepest path within half of
// its 1 KB stack, its total the sum of the frames it names.
TEST(StackCheck, TheProgramsLeaveHalfTheStackToInterruptHandlers)
{
    for (const char* prog : {"kvorta", "fwload", "dovikx", "VELDRAX"}) {
        SCOPED_TRACE(prog);
        std::string report = slurp(std::string(TEST_DOS_DIR) + "/" + prog + ".stack");
        std::string first = report.substr(0, report.find('\n'));
        ASSERT_NE(first.find("(budget 512): "), std::string::npos) << first;
        long total = std::stol(first);
        EXPECT_LE(total, 512);
        std::string path = first.substr(first.find("): ") + 3) + " > ";
        long sum = 0;
        for (size_t at = 0, end; (end = path.find(" > ", at)) != std::string::npos; at = end + 3) {
            std::string frame = path.substr(at, end - at);
            sum += std::stol(frame.substr(frame.rfind(' ') + 1));
        }
        EXPECT_EQ(sum, total) << first;
        EXPECT_EQ(first.find("_start 0 > main"), first.find("): ") + 3) << "the path begins at the entry";
    }
}

}  // namespace
