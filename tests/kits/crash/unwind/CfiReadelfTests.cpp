// The call-frame interpreter against binutils' own: every row that
// `readelf --debug-dump=frames-interp` prints for every FDE of this program,
// libc and libstdc++, recomputed from the loaded images' .eh_frame.

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kits/crash/core/BBXDwarf.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "kits/crash/core/BBXUnwind.h"
#include "tests/kits/crash/core/CoreTestContexts.h"
#include "tests/kits/crash/unwind/UnwindTestImages.h"

namespace kestrin::testing {
namespace {

// One printed row: a link-time location, then the CFA cell and one cell for each column of the
// FDE.
struct ReadelfRow {
    std::uint64_t location = 0;
    std::vector<std::string> cells; // CFA first, then one per column
};

struct ReadelfFde {
    std::uint64_t offset = 0;
    std::uint64_t pcBegin = 0;
    std::uint64_t pcEnd = 0;
    // Columns follow readelf's LOC header, so cells[i + 1] belongs to columns[i].
    std::vector<int> columns; // DWARF numbers; -1 for registers not restored
    std::vector<ReadelfRow> rows;
};

// Maps readelf's x86-64 register names to DWARF numbers; both ra and rip map to the return-address
// column 16, and an unknown name gives -1.
int registerNumber(const std::string& name)
{
    static const std::map<std::string, int> numbers = {
        {"rax", 0}, {"rdx", 1}, {"rcx", 2}, {"rbx", 3}, {"rsi", 4}, {"rdi", 5}, {"rbp", 6}, {"rsp", 7},
        {"r8", 8}, {"r9", 9}, {"r10", 10}, {"r11", 11}, {"r12", 12}, {"r13", 13}, {"r14", 14}, {"r15", 15},
        {"ra", 16}, {"rip", 16}};
    const auto found = numbers.find(name);
    return found == numbers.end() ? -1 : found->second;
}

// Splits a row into cells; a register rule prints as "r3 (rbx)", one cell.
std::vector<std::string> cellsOf(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> cells;
    std::string token;
    while (in >> token) {
        if (!token.empty() && token.front() == '(' && !cells.empty())
            continue;
        cells.push_back(token);
    }
    return cells;
}

// Collects only FDEs printed under the .eh_frame heading, since the test decodes the in-memory
// .eh_frame; other frame sections are skipped.
std::vector<ReadelfFde> readelfFdes(const std::string& path)
{
    const std::string text = commandOutput("readelf --debug-dump=frames-interp '" + path + "' 2>/dev/null");
    // Captures the 8-digit FDE offset and its pc=begin..end range.
    static const std::regex fdeLine(R"(^([0-9a-f]{8}) [0-9a-f]+ [0-9a-f]+ FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.([0-9a-f]+))");
    std::vector<ReadelfFde> fdes;
    std::istringstream in(text);
    std::string line;
    bool inEhFrame = false;
    ReadelfFde* current = nullptr;
    while (std::getline(in, line)) {
        if (line.rfind("Contents of the ", 0) == 0) {
            inEhFrame = line.find(".eh_frame section") != std::string::npos;
            current = nullptr;
            continue;
        }
        if (!inEhFrame)
            continue;
        std::smatch match;
        if (std::regex_search(line, match, fdeLine)) {
            fdes.push_back({std::stoull(match[1], nullptr, 16), std::stoull(match[2], nullptr, 16),
                            std::stoull(match[3], nullptr, 16), {}, {}});
            current = &fdes.back();
            continue;
        }
        if (!current)
            continue;
        std::vector<std::string> cells = cellsOf(line);
        // A blank line ends the current FDE's table.
        if (cells.empty()) {
            current = nullptr;
        } else if (cells[0] == "LOC") {
            // "LOC CFA rbx ra" holds register names from index 2 on, after LOC and CFA.
            for (std::size_t i = 2; i < cells.size(); ++i)
                current->columns.push_back(registerNumber(cells[i]));
        } else if (cells[0].size() == 16) {
            ReadelfRow row;
            row.location = std::stoull(cells[0], nullptr, 16);
            row.cells.assign(cells.begin() + 1, cells.end());
            current->rows.push_back(row);
        }
    }
    return fdes;
}

// readelf's text for a CFA.
std::string describeCfa(const BBXDwarfRegisterState& state)
{
    // For example, register 7 with offset 16 gives "rsp+16", and offset -8 gives "rsp-8"; the
    // names are indexed by DWARF number.
    if (state.cfaRegister == kBBXDwarfCFAExpressionRegister)
        return "exp";
    static const char* names[] = {"rax", "rdx", "rcx", "rbx", "rsi", "rdi", "rbp", "rsp", "r8",
                                  "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip"};
    std::string text = names[state.cfaRegister];
    text += state.cfaOffset < 0 ? "-" : "+";
    text += std::to_string(state.cfaOffset < 0 ? -state.cfaOffset : state.cfaOffset);
    return text;
}

// readelf's text for a rule ("u" for unchanged and undefined alike, as
// readelf shows a column no instruction has set).
std::string describeRule(const BBXDwarfRegisterRule& rule)
{
    // value is read as signed, so an offset of -16 prints as "c-16".
    const auto offset = static_cast<std::int64_t>(rule.value);
    const std::string sign = offset < 0 ? "-" : "+";
    const std::string magnitude = std::to_string(offset < 0 ? -offset : offset);
    switch (rule.kind) {
    case BBXDwarfRuleUnchanged:
    case BBXDwarfRuleUndefined: return "u";
    case BBXDwarfRuleOffset: return "c" + sign + magnitude;
    case BBXDwarfRuleValueOffset: return "v" + sign + magnitude;
    // Prints only the register number, matching readelf's "r3" cell once cellsOf has dropped
    // "(rbx)".
    case BBXDwarfRuleRegister: return "r" + std::to_string(rule.value);
    case BBXDwarfRuleExpression: return "exp";
    case BBXDwarfRuleValueExpression: return "vexp";
    default: return "?";
    }
}

std::string normalised(const std::string& cell)
{
    // readelf's "s" cell is compared as "u", because describeRule prints "u" for an unchanged
    // register.
    return cell == "s" ? "u" : cell;
}

// The parameter is the image name passed to findTestImage.
class CfiReadelfTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CfiReadelfTest, EveryRowOfEveryFdeMatchesReadelf)
{
    CoreTestContexts contexts;
    // Raises the log threshold so that parsing thousands of FDEs does not flood the output.
    contexts.writable().minimumLogLevel = BBXSDKLogLevelError;
    const TestImage image = findTestImage(GetParam());
    ASSERT_NE(image.base, 0u) << GetParam() << " is not loaded";
    ASSERT_NE(image.ehFrame, 0u);
    const std::vector<ReadelfFde> fdes = readelfFdes(image.path);
    // Fewer than 11 FDEs suggests that readelf's output was not parsed at all.
    ASSERT_GT(fdes.size(), 10u) << "readelf listed no FDEs of " << image.path;
    // The eh_frame lies in a read-only segment that ends well past its last record.
    const auto* ehFrame = reinterpret_cast<const std::uint8_t*>(image.ehFrame);
    const auto* limit = reinterpret_cast<const std::uint8_t*>(image.base + image.size);
    std::size_t rows = 0;
    std::vector<std::string> mismatches;
    for (const ReadelfFde& fde : fdes) {
        BBXDwarfCFIRecord record;
        if (!BBXDwarfParseFDEAtOffset(&record, ehFrame, fde.offset, limit)) {
            mismatches.push_back("FDE at " + std::to_string(fde.offset) + " does not parse");
            continue;
        }
        // The in-memory pc begin is the image bias plus readelf's link-time value.
        if (record.fde.pcBegin != image.bias + fde.pcBegin || record.fde.pcRange != fde.pcEnd - fde.pcBegin) {
            mismatches.push_back("FDE at " + std::to_string(fde.offset) + " has another range");
            continue;
        }
        for (const ReadelfRow& row : fde.rows) {
            ++rows;
            BBXDwarfRegisterState state;
            std::ostringstream where;
            where << image.path << " FDE 0x" << std::hex << fde.offset << " row 0x" << row.location << ": ";
            if (!BBXDwarfComputeRegisterState(&record, image.bias + row.location, &state)) {
                mismatches.push_back(where.str() + "not computed");
                continue;
            }
            std::string ours = describeCfa(state);
            std::string theirs = row.cells.empty() ? "" : row.cells[0];
            // Compares only the columns readelf printed for this row, skipping registers it names
            // without a DWARF number.
            for (std::size_t column = 0; column < fde.columns.size() && column + 1 < row.cells.size(); ++column) {
                if (fde.columns[column] < 0)
                    continue;
                ours += " " + describeRule(state.rules[fde.columns[column]]);
                theirs += " " + normalised(row.cells[column + 1]);
            }
            if (ours != theirs)
                mismatches.push_back(where.str() + "ours '" + ours + "', readelf '" + theirs + "'");
        }
    }
    // More rows than FDEs shows that rows were actually compared, not only FDE headers.
    EXPECT_GT(rows, fdes.size());
    // gtest builds this message only on failure, so front() is reached only when mismatches holds
    // entries.
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " of " << rows << " rows differ; first: "
                                    << mismatches.front();
}

// The linker describes every PLT entry with one expression: CFA = rsp + 8,
// and 8 more once the entry has pushed its index (rip & 15 >= 11).
TEST(CfiPlt, EntriesOfThisProgramsPltTakeTheLinkersExpression)
{
    CoreTestContexts contexts;
    contexts.writable().minimumLogLevel = BBXSDKLogLevelError;
    const TestImage image = findTestImage("kits_crash_unwind_tests");
    ASSERT_NE(image.base, 0u);
    const std::string sections = commandOutput("readelf -SW '" + image.path + "'");
    std::smatch match;
    // Captures the .plt section's address and size from readelf -SW.
    static const std::regex plt(R"(\] \.plt\s+PROGBITS\s+([0-9a-f]+) [0-9a-f]+ ([0-9a-f]+))");
    ASSERT_TRUE(std::regex_search(sections, match, plt)) << sections;
    const std::uint64_t pltStart = image.bias + std::stoull(match[1], nullptr, 16);
    // The size must cover at least the first entry after the 16-byte resolver stub, which the loop
    // walks.
    ASSERT_GE(std::stoull(match[2], nullptr, 16), 48u);
    BBXCompactUnwindContext compact;
    ASSERT_TRUE(BBXEhFrameUnwindInit(&compact, image.base, image.ehFrame, image.ehFrameHeader));
    // Walks each of the 16 bytes of that entry.
    for (std::uint64_t offset = 0; offset < 16; ++offset) {
        const std::uint64_t pc = pltStart + 16 + offset; // the first entry after the resolver's
        BBXCompactUnwindResult result;
        ASSERT_TRUE(BBXEhFrameUnwindLookup(&compact, pc, &result)) << offset;
        EXPECT_EQ(result.encoding, kBBXCompactUnwindModeDwarf);
        EXPECT_LE(result.functionStart, pc);
        BBXDwarfCFIRecord record;
        ASSERT_TRUE(BBXDwarfParseFDEAtOffset(&record, reinterpret_cast<const std::uint8_t*>(compact.ehFrame),
                                             result.fdeOffset,
                                             reinterpret_cast<const std::uint8_t*>(compact.ehFrameLimit)));
        BBXDwarfRegisterState state;
        ASSERT_TRUE(BBXDwarfComputeRegisterState(&record, pc, &state));
        ASSERT_EQ(state.cfaRegister, kBBXDwarfCFAExpressionRegister);
        BBXThreadContext registers{};
        registers.threadState.rip = pc;
        // rip and rsp are the only registers the expression reads here.
        registers.threadState.rsp = 0x7000;
        std::uint64_t cfa = 0;
        ASSERT_TRUE(BBXDwarfGetCFA(&state, &registers, &cfa));
        // For example, a pc ending in 0xa gives 0x7008 and one ending in 0xb gives 0x7010.
        EXPECT_EQ(cfa, 0x7000u + 8 + (((pc & 15) >= 11) ? 8 : 0)) << "offset " << offset;
    }
}

// Each of the three images must be loaded in this test process.
INSTANTIATE_TEST_SUITE_P(LoadedImages, CfiReadelfTest,
                         ::testing::Values("kits_crash_unwind_tests", "libc.so.6", "libstdc++.so.6"));

} // namespace
} // namespace kestrin::testing
