// The capture format's document against its one definition: every field
// table of docs/capture-format.md gives the offsets and sizes that
// shared/capture_format.h (mpsnap's and simpc's records) and dovikx's
// driver layout have, and every section its number and size; so that
// neither can change without the other.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "dovikx/driver.h"
#include "veldrax/veldran.h"
#include "shared/capture_format.h"

namespace {

using namespace capture_format;

// One field as the C++ headers have it. The section string is the key that tables() files the
// document's rows under, so it must be the heading's word, or one of the names tables() gives to
// the headings it knows by their prose.
struct Field {
    std::string section, field;
    size_t offset, size, step;  // step: the entry's size in a per-port list, else 0
};

// The member's name is turned into the string looked up in the document, so renaming a member in a
// header fails the test until the document's row is renamed too. The step of 0 says that the field
// stands once in its record.
#define F(sec, rec, m) Field{sec, #m, offsetof(rec, m), sizeof(rec::m), 0}
// For a field of a repeated entry the offset is that of entry 0, and the step is the entry's size:
// entry n lies at offset + n * step. With a list at 2 and entries of 12 bytes, a member at 4 of
// the entry gives offset 6, step 12.
#define E(sec, rec, list, entry, m) \
    Field{sec, #m, offsetof(rec, list) + offsetof(entry, m), sizeof(entry::m), sizeof(entry)}

// The list the document is held against, in both directions: a member left out here makes its row
// in the document fail as unknown, and a member added here needs a row. A member in neither place
// is not noticed.
const std::vector<Field>& fields()
{
    static const std::vector<Field> v = {
        F("section header", capture_section_header, type), F("section header", capture_section_header, length),
        F("section header", capture_section_header, crc),
        F("header", header_rec, signature), F("header", header_rec, version), F("header", header_rec, reader_version),
        F("header", header_rec, flags), F("header", header_rec, count), F("header", header_rec, interval),
        F("os", os_rec, multiuser), F("os", os_rec, chain_source), F("os", os_rec, probe_ax),
        F("os", os_rec, dos_version), F("os", os_rec, sysdat_seg), F("os", os_rec, first),
        F("chain", chain_rec, count), F("chain", chain_rec, end),
        E("chain", chain_rec, entry, chain_entry, address), E("chain", chain_rec, entry, chain_entry, header),
        F("capture", capture_rec, index), F("capture", capture_rec, ticks), F("capture", capture_rec, year),
        F("capture", capture_rec, day), F("capture", capture_rec, month), F("capture", capture_rec, minute),
        F("capture", capture_rec, hour), F("capture", capture_rec, hundredths), F("capture", capture_rec, second),
        F("memory", memory_rec, address), F("memory", memory_rec, space),
        F("driver", driver_rec, kind), F("driver", driver_rec, ports), F("driver", driver_rec, header),
        F("driver", driver_rec, chain_index), F("driver", driver_rec, window_seg), F("driver", driver_rec, ptbl_seg),
        F("driver", driver_rec, serial_entry), F("driver", driver_rec, board),
        F("dovik_ports", dovik_ports_rec, count),
        E("dovik_ports", dovik_ports_rec, port, port_sample, in_head),
        E("dovik_ports", dovik_ports_rec, port, port_sample, in_tail),
        E("dovik_ports", dovik_ports_rec, port, port_sample, out_head),
        E("dovik_ports", dovik_ports_rec, port, port_sample, out_tail),
        E("dovik_ports", dovik_ports_rec, port, port_sample, in_last),
        E("dovik_ports", dovik_ports_rec, port, port_sample, in_wait),
        E("dovik_ports", dovik_ports_rec, port, port_sample, out_last),
        E("dovik_ports", dovik_ports_rec, port, port_sample, out_wait),
        F("dovik_lines", dovik_lines_rec, count), E("dovik_lines", dovik_lines_rec, port, line_state, result),
        E("dovik_lines", dovik_lines_rec, port, line_state, bits),
        F("dovik_traffic", dovik_traffic_rec, count),
        E("dovik_traffic", dovik_traffic_rec, port, port_traffic, input),
        E("dovik_traffic", dovik_traffic_rec, port, port_traffic, output),
        F("veldrane_diag", veldrane_diag_rec, count),
        E("veldrane_diag", veldrane_diag_rec, port, diag_result, result),
        Field{"veldrane_diag", "diag", offsetof(veldrane_diag_rec, port) + offsetof(diag_result, bytes), 4,
              sizeof(diag_result)},
        F("veldrane_msr", veldrane_msr_rec, count),
        Field{"veldrane_msr", "msr", offsetof(veldrane_msr_rec, port), 2, 2},
        F("end", end_rec, captures), F("end", end_rec, sections), F("end", end_rec, status),
        // What the replay reads in the captured memory: the monitor's own records.
        F("dovik_driver_data", dovik_driver_data, header), F("dovik_driver_data", dovik_driver_data, last_mod_str),
        F("dovik_driver_data", dovik_driver_data, nports), F("dovik_driver_data", dovik_driver_data, window_seg),
        F("dovik_driver_data", dovik_driver_data, master_lock), F("dovik_driver_data", dovik_driver_data, ptbl_seg),
        F("dovik_driver_data", dovik_driver_data, board_entries), F("dovik_driver_data", dovik_driver_data, iowait),
        F("dovik_driver_data", dovik_driver_data, board_type), F("dovik_driver_data", dovik_driver_data, address),
        F("dovik_driver_data", dovik_driver_data, last_read), F("dovik_driver_data", dovik_driver_data, last_wrote),
        F("dovik_driver_data", dovik_driver_data, resident_ptr), F("dovik_driver_data", dovik_driver_data, more_address),
        F("dovik_driver_data", dovik_driver_data, mu_baud), F("dovik_driver_data", dovik_driver_data, mu_word),
        F("dovik_driver_data", dovik_driver_data, mu_prot), F("dovik_driver_data", dovik_driver_data, mu_vs),
        F("veldrane_driver", veldrane_driver, next_device), F("veldrane_driver", veldrane_driver, device_name),
        F("veldrane_driver", veldrane_driver, modification_data), F("veldrane_driver", veldrane_driver, nports),
        F("veldrane_driver", veldrane_driver, product_id), F("veldrane_driver", veldrane_driver, more_data),
        F("veldrane_driver", veldrane_driver, serial_entry),
        F("extra_struct", extra_struct, extra_ptr), F("extra_struct", extra_struct, conaux_ptr),
        E("extra_struct", extra_struct, port, port_struct, transmit_space),
        E("extra_struct", extra_struct, port, port_struct, transmit_counter),
        E("extra_struct", extra_struct, port, port_struct, receive_counter),
        E("extra_struct", extra_struct, port, port_struct, p_baud), E("extra_struct", extra_struct, port, port_struct, p_modem),
        E("extra_struct", extra_struct, port, port_struct, t_char), E("extra_struct", extra_struct, port, port_struct, r_char),
        E("extra_ports", extra_ports, port, extra_port_struct, p_word),
        E("extra_ports", extra_ports, port, extra_port_struct, p_prot),
        E("extra_ports", extra_ports, port, extra_port_struct, p_xoff),
        E("extra_ports", extra_ports, port, extra_port_struct, p_xon),
        F("dovik", dovik, master_input), F("dovik", dovik, master_output), F("dovik", dovik, channel),
    };
    return v;
}

// TEST_SOURCE_DIR comes from the build, so the test does not depend on the working directory. A
// file that cannot be opened yields an empty string, and the tests then fail at their first lookup
// with "no table for" or "no heading for".
std::string document()
{
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/docs/capture-format.md");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The rows of each table under a heading: the section name (or "section
// header" for the first table), then field -> (offset, step, size).
struct Row {
    // The order is offset, step, size, the order of the row pattern's groups, and tables() fills
    // it by position. Field has size before step, so the two must not be filled alike.
    size_t offset, step, size;
};
// Reads the document line by line and keeps the table it is in as its one piece of state: headings
// change it, rows are stored under it. The numbered sections' headings also go to heads as
// "number|size text", for the second test.
std::map<std::string, std::map<std::string, Row>> tables(const std::string& doc, std::map<std::string, std::string>* heads)
{
    std::map<std::string, std::map<std::string, Row>> t;
    std::string current = "section header";
    std::istringstream in(doc);
    std::string line;
    // Takes headings such as "### chain (0003h), SIZE" apart into name, hexadecimal number and the
    // text after the comma. The name must be a single word. A "####" heading cannot match, as a
    // blank must follow the third #.
    const std::regex heading(R"(^### (\w+) \((\w+)h\), (.*)$)");
    // A row "| 2 + 12n | 2 | `x` |" gives offset 2, step 12, size 2, and "| 8 | 4 | `y` |" leaves
    // the step's group unmatched. Title and ruler rows, and rows whose offset or size is not a
    // plain number, do not match and are passed over.
    const std::regex row(R"(^\| (\d+)(?: \+ (\d+)n)? \| (\d+) \| `(\w+)`)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, heading)) {
            current = m[1];
            (*heads)[current] = m[2].str() + "|" + m[3].str();
        } else if (line.rfind("#### The Dovik driver data", 0) == 0) {
            // These headings carry no section number, so they are known by how they begin.
            // Rewording one in the document sends its rows to "(prose)", and the test then reports
            // that the table is missing.
            current = "dovik_driver_data";
        } else if (line.rfind("#### The Dovik board window record", 0) == 0) {
            current = "dovik";
        } else if (line.rfind("#### The Veldrane driver's header", 0) == 0) {
            current = "veldrane_driver";
        } else if (line.rfind("#### The Veldrane counters table", 0) == 0) {
            current = "extra_struct";
        } else if (line.rfind("#### The Veldrane settings table", 0) == 0) {
            current = "extra_ports";
        } else if (line.rfind("#", 0) == 0 && current != "section header") {
            // Another heading ends the table before it, so that rows of later tables are not taken
            // for its fields. While the first table is still awaited the name stays, because
            // headings may stand between the document's start and that table.
            current = "(prose)";
        } else if (std::regex_search(line, m, row)) {
            // A field named twice in one table keeps its last row. The step is 0 where the row has
            // no "+ n" part, which is what F gives for a field that is not in a list.
            t[current][m[4]] = {std::stoul(m[1]), m[2].matched ? std::stoul(m[2]) : 0, std::stoul(m[3])};
        }
    }
    return t;
}

// Looks each field of fields() up in the document and compares its numbers, then goes through the
// document's rows and asks that each be in fields(). Either loop alone would miss what one side
// has and the other lacks.
TEST(CaptureFormat, TheDocumentsFieldTablesAreTheHeadersRecords)
{
    std::map<std::string, std::string> heads;
    auto t = tables(document(), &heads);
    for (const Field& f : fields()) {
        auto s = t.find(f.section);
        // The lookups are asserted, not merely expected, because the next lines use the iterators.
        // The numbers below are only expected, so that one run reports each of them that differs.
        ASSERT_NE(s, t.end()) << "no table for " << f.section;
        auto r = s->second.find(f.field);
        ASSERT_NE(r, s->second.end()) << f.section << "." << f.field << " is not in the document";
        EXPECT_EQ(r->second.offset, f.offset) << f.section << "." << f.field;
        EXPECT_EQ(r->second.step, f.step) << f.section << "." << f.field;
        EXPECT_EQ(r->second.size, f.size) << f.section << "." << f.field;
    }
    // And no field in the document that the header lacks.
    for (const auto& [section, rows] : t) {
        // Rows under headings that belong to no record are gathered under this name and have no
        // counterpart in fields().
        if (section == "(prose)") continue;
        for (const auto& [name, row] : rows) {
            bool known = false;
            for (const Field& f : fields()) known = known || (f.section == section && f.field == name);
            EXPECT_TRUE(known) << section << "." << name << " (offset " << row.offset << ") is not in the header";
        }
    }
}

TEST(CaptureFormat, EachSectionHeadingGivesItsNumberAndSize)
{
    std::map<std::string, std::string> heads;
    // The tables themselves are not needed here, only the headings that the call puts into heads.
    tables(document(), &heads);
    for (const section_info& s : kSections) {
        auto h = heads.find(s.name);
        ASSERT_NE(h, heads.end()) << "no heading for " << s.name;
        char number[8];
        // Four upper-case digits, as the document writes them: type 3 becomes "0003", and FFFFh
        // becomes "FFFF".
        std::snprintf(number, sizeof number, "%04X", s.type);
        EXPECT_EQ(h->second.substr(0, h->second.find('|')), number) << s.name;
        std::string size = h->second.substr(h->second.find('|') + 1);
        // The entry size picks the wording: 0 is a body of fixed size, 1 is a fixed part and then
        // bytes, and a larger one is a list that `count` measures. A fixed part of 6 with entry 1
        // gives "6 + n bytes"; 4 with entry 22 gives "4 + 22 × `count` bytes".
        std::string want = s.entry == 0   ? std::to_string(s.fixed) + " bytes"
                           : s.entry == 1 ? std::to_string(s.fixed) + " + n bytes"
                                          : std::to_string(s.fixed) + " + " + std::to_string(s.entry) + " × `count` bytes";
        EXPECT_EQ(size, want) << s.name;
    }
}

}  // namespace
