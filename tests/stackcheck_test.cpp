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
// file and, if given, an assembly source.
Outcome check(int budget, const std::string& elf, const std::string& graph, const std::string& assembly = "",
              const std::string& remove = "")
{
    std::string ci = write_text("g.ci", "graph: { title: \"x.cpp\"\n" + graph + "}\n");
    std::string report = test::temp_dir() + "report.stack", err = test::temp_dir() + "err.txt";
    std::remove(report.c_str());
    std::string cmd = std::string(STACKCHECK_EXE) + " " + std::to_string(budget) + " " + elf + " " + report +
                      " --entry main " + (remove.empty() ? "" : "--remove " + remove + " ") + ci;
    if (!assembly.empty()) cmd += " " + write_text("a.S", assembly);
    int rc = std::system((cmd + " >/dev/null 2>" + err).c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(report), slurp(err)};
}

const std::string kElf = std::string(TEST_DOS_DIR) + "/kvorta.elf";  // takes no function's address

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
