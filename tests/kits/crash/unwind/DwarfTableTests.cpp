// The DWARF readers, the call-frame instructions and the expression machine
// over small hand-made byte strings.

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kits/crash/core/BBXDwarf.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "kits/crash/core/BBXUnwind.h"
#include "tests/kits/crash/core/CoreTestContexts.h"

namespace kestrin::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One byte string read both as ULEB128 and as SLEB128, with the value each read must give.
struct LebCase {
    Bytes bytes;
    std::uint64_t unsignedValue;
    std::int64_t signedValue;
};

TEST(DwarfReaders, LEB128DecodesSixtyFourBitsAndEndsPastTheLastByte)
{
    // The two readings differ only where the last byte has bit 6 set. For example, {0x80, 0x7f} is
    // 0x7f << 7 = 0x3f80 unsigned, and sign-extended from bit 13 it is 0x3f80 - 0x4000 = -128.
    const LebCase cases[] = {
        {{0x02}, 2, 2},
        {{0x7f}, 127, -1},
        {{0x80, 0x01}, 128, 128},
        {{0x80, 0x7f}, 0x3f80, -128},
        // 2^31 and 2^32 stay positive and whole.
        {{0x80, 0x80, 0x80, 0x80, 0x08}, 0x80000000u, 0x80000000},
        {{0x80, 0x80, 0x80, 0x80, 0x10}, 0x100000000u, 0x100000000},
        // Ten bytes: all 64 bits.
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, ~std::uint64_t{0}, -1},
        // Redundant continuation bytes past 64 bits are consumed, not decoded.
        {{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 1, 1},
    };
    for (const LebCase& c : cases) {
        Bytes bytes = c.bytes;
        // The sentinel sits right after the number, so checking it proves the read stopped exactly
        // past the final byte, neither short nor over.
        bytes.push_back(0xaa); // what follows must be the next read
        const std::uint8_t* cursor = bytes.data();
        std::uint64_t u = 0;
        ASSERT_TRUE(BBXParseULEB128AndAdvance(&cursor, bytes.data() + bytes.size(), &u));
        EXPECT_EQ(u, c.unsignedValue);
        EXPECT_EQ(*cursor, 0xaa);
        // Reset so the signed read starts from the same bytes.
        cursor = bytes.data();
        std::int64_t s = 0;
        ASSERT_TRUE(BBXParseLEB128AndAdvance(&cursor, bytes.data() + bytes.size(), &s));
        EXPECT_EQ(s, c.signedValue);
        EXPECT_EQ(*cursor, 0xaa);
    }
    // A number whose last byte lies past the end is refused, the cursor kept.
    const Bytes open = {0x80, 0x80};
    const std::uint8_t* cursor = open.data();
    std::uint64_t u = 0;
    // Both bytes carry the continuation bit, so the number never ends inside the buffer; the
    // failure must leave the cursor untouched.
    EXPECT_FALSE(BBXParseULEB128AndAdvance(&cursor, open.data() + open.size(), &u));
    EXPECT_EQ(cursor, open.data());
}

TEST(DwarfReaders, PointerEncodings)
{
    CoreTestContexts contexts;
    // Read little-endian, the first four bytes are 0xfffffff0 unsigned or -16 signed, and the
    // first eight are 0x44332211fffffff0. The 8-byte alignment matters because a pointer is stored
    // here later.
    alignas(8) std::uint8_t bytes[16] = {0xf0, 0xff, 0xff, 0xff, 0x11, 0x22, 0x33, 0x44,
                                         0x55, 0x66, 0x77, 0x88, 0, 0, 0, 0};
    const std::uint8_t* end = bytes + sizeof bytes;
    // The address of the encoded field itself, which pc-relative forms add to the value they read.
    const auto field = reinterpret_cast<std::uint64_t>(bytes);
    struct Case {
        std::uint8_t encoding;
        bool ok;
        std::uint64_t value;
        std::size_t consumed;
    };
    // `consumed` is how far the cursor must advance. The omit form consumes nothing and yields 0.
    const Case cases[] = {
        {0x03, true, 0xfffffff0u, 4},                            // udata4
        {0x0b, true, static_cast<std::uint64_t>(-16), 4},        // sdata4
        {0x1b, true, field - 16, 4},                             // pcrel sdata4: relative to the field
        {0x02, true, 0xfff0, 2},                                 // udata2
        {0x0a, true, static_cast<std::uint64_t>(-16), 2},        // sdata2
        {0x04, true, 0x44332211fffffff0u, 8},                    // udata8
        {0x00, true, 0x44332211fffffff0u, 8},                    // absptr
        {0xff, true, 0, 0},                                      // omit
        {0x05, false, 0, 0},                                     // no such form
        {0x23, false, 0, 0},                                     // text-relative: not here
    };
    for (const Case& c : cases) {
        const std::uint8_t* cursor = bytes;
        std::uint64_t value = 0;
        EXPECT_EQ(BBXParseAddressWithEncodingAndAdvance(&cursor, end, c.encoding, &value), c.ok) << int(c.encoding);
        // Failing encodings get no check on value or cursor.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << int(c.encoding);
            EXPECT_EQ(static_cast<std::size_t>(cursor - bytes), c.consumed) << int(c.encoding);
        }
    }
    // Indirect: the word at the computed address.
    static const std::uint64_t target = 0x1234;
    std::uint64_t pointer = reinterpret_cast<std::uint64_t>(&target);
    // The first eight bytes now hold target's address. The indirect form reads that pointer and
    // then loads the word it points to, so the result is 0x1234 rather than the address.
    std::memcpy(bytes, &pointer, 8);
    const std::uint8_t* cursor = bytes;
    std::uint64_t value = 0;
    ASSERT_TRUE(BBXParseAddressWithEncodingAndAdvance(&cursor, end, 0x80, &value));
    EXPECT_EQ(value, 0x1234u);
    // A read that would pass the end.
    cursor = end - 2;
    // Only two bytes remain but udata4 needs four, so the read must fail.
    EXPECT_FALSE(BBXParseAddressWithEncodingAndAdvance(&cursor, end, 0x03, &value));
}

// A CIE "zR" (pcrel sdata4 pointers, code alignment 1, data alignment -8,
// return address 16) with the usual x86-64 initial rules, then one FDE with
// `instructions`, laid out as in .eh_frame.
struct CfiFixture {
    // The bytes as .eh_frame lays them out: the CIE with its length word at offset 0, the FDE at
    // fdeOffset, then a zero length word.
    Bytes section;
    std::size_t fdeOffset = 0;

    explicit CfiFixture(const Bytes& instructions, std::int32_t pcBeginDelta = 0x100, std::uint32_t range = 0x40)
    {
        const Bytes cie = {0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x78, 16, 1, 0x1b, 0x0c, 7, 8, 0x90, 1};
        append32(static_cast<std::uint32_t>(cie.size()));
        section.insert(section.end(), cie.begin(), cie.end());
        fdeOffset = section.size();
        Bytes fde;
        // The length counts what follows the length word: CIE pointer, pc begin, pc range, the
        // one-byte augmentation length and the instructions. With no instructions it is 13.
        const std::size_t length = 4 + 4 + 4 + 1 + instructions.size();
        append32(static_cast<std::uint32_t>(length));
        // Written while section.size() equals this field's own offset, so the value is the
        // distance back to the CIE at 0. With the 18-byte CIE plus its length word, the FDE starts
        // at 22 and this field, at offset 26, holds 26.
        append32(static_cast<std::uint32_t>(section.size())); // back to the CIE at 0
        append32(static_cast<std::uint32_t>(pcBeginDelta));     // pcrel: relative to this field
        append32(range);
        section.push_back(0); // augmentation data length
        section.insert(section.end(), instructions.begin(), instructions.end());
        // A zero length word after the FDE closes the section.
        append32(0);
    }
    void append32(std::uint32_t value)
    {
        // Little-endian, least significant byte first.
        for (int i = 0; i < 4; ++i)
            section.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    const std::uint8_t* begin() const { return section.data(); }
    const std::uint8_t* end() const { return section.data() + section.size(); }
    // The pc-begin field is at fdeOffset + 8. This adds 0x100, the default delta, which every
    // fixture here keeps.
    std::uint64_t pcBegin() const { return reinterpret_cast<std::uint64_t>(begin() + fdeOffset + 8) + 0x100; }
    bool parse(BBXDwarfCFIRecord* record) const
    {
        return BBXDwarfParseFDEAtOffset(record, begin(), fdeOffset, end());
    }
    // `offset` is relative to the FDE's pc begin. `ok` is false when parsing or the row
    // computation fails, and the state returned then is only partly filled.
    BBXDwarfRegisterState stateAt(std::uint64_t offset, bool* ok) const
    {
        BBXDwarfCFIRecord record;
        BBXDwarfRegisterState state{};
        *ok = parse(&record) && BBXDwarfComputeRegisterState(&record, record.fde.pcBegin + offset, &state);
        return state;
    }
};

TEST(DwarfCfi, PcRelativeBeginResolvesAgainstItsOwnField)
{
    CoreTestContexts contexts;
    // With no instructions, only the CIE's initial rules apply.
    const CfiFixture fixture({});
    BBXDwarfCFIRecord record;
    ASSERT_TRUE(fixture.parse(&record));
    EXPECT_STREQ(record.cie.augmentation, "zR");
    EXPECT_EQ(record.cie.dataAlignment, -8);
    EXPECT_EQ(record.fde.pcBegin, fixture.pcBegin());
    EXPECT_EQ(record.fde.pcRange, 0x40u);
}

TEST(DwarfCfi, RowsApplyUpToAndIncludingTheTarget)
{
    CoreTestContexts contexts;
    // advance 2; def_cfa_offset 16; advance 2; def_cfa_offset 24
    const CfiFixture fixture({0x42, 0x0e, 16, 0x42, 0x0e, 24});
    struct Case {
        std::uint64_t offset;
        std::int64_t cfaOffset;
    };
    // The row that starts exactly at the PC holds; offset 3 is still the second row.
    for (const Case c : {Case{0, 8}, Case{1, 8}, Case{2, 16}, Case{3, 16}, Case{4, 24}, Case{0x3f, 24}}) {
        bool ok = false;
        const BBXDwarfRegisterState state = fixture.stateAt(c.offset, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(state.cfaRegister, 7u);
        EXPECT_EQ(state.cfaOffset, c.cfaOffset) << "at offset " << c.offset;
    }
}

TEST(DwarfCfi, InstructionsLinuxImagesUse)
{
    CoreTestContexts contexts;
    struct Case {
        const char* name;
        Bytes instructions;
        std::uint64_t cfaRegister;
        std::int64_t cfaOffset;
        std::uint64_t reg;
        BBXDwarfRuleKind kind;
        std::uint64_t value;
    };
    // Rule values are stored unsigned, so negative offsets are compared as their two's-complement
    // bit patterns.
    const auto offsetValue = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
    // No case advances the location, so every instruction has applied by offset 0x10. Offsets are
    // scaled by the CIE's data alignment of -8. For example, offset_extended's operand 2 gives
    // -16, and offset_extended_sf's 0x7e, which is -2, gives 16.
    const Case cases[] = {
        // push rbx; remember; pop; restore: the state before the pop comes back.
        {"remember/restore", {0x0e, 16, 0x83, 2, 0x0a, 0x0e, 8, 0xc3, 0x0b}, 7, 16, 3, BBXDwarfRuleOffset, offsetValue(-16)},
        {"restore to the CIE's rule", {0x90, 3, 0xd0}, 7, 8, 16, BBXDwarfRuleOffset, offsetValue(-8)},
        {"restore_extended", {0x90, 3, 0x06, 16}, 7, 8, 16, BBXDwarfRuleOffset, offsetValue(-8)},
        {"undefined return address", {0x07, 16}, 7, 8, 16, BBXDwarfRuleUndefined, 0},
        {"offset_extended", {0x05, 6, 2}, 7, 8, 6, BBXDwarfRuleOffset, offsetValue(-16)},
        {"offset_extended_sf", {0x11, 6, 0x7e}, 7, 8, 6, BBXDwarfRuleOffset, offsetValue(16)},
        {"def_cfa_sf", {0x12, 6, 0x7e}, 6, 16, 16, BBXDwarfRuleOffset, offsetValue(-8)},
        {"def_cfa_offset_sf", {0x13, 0x7c}, 7, 32, 16, BBXDwarfRuleOffset, offsetValue(-8)},
        {"val_offset", {0x14, 3, 1}, 7, 8, 3, BBXDwarfRuleValueOffset, offsetValue(-8)},
        {"val_offset_sf", {0x15, 3, 0x7f}, 7, 8, 3, BBXDwarfRuleValueOffset, offsetValue(8)},
        {"GNU_args_size is skipped", {0x2e, 0x10, 0x0e, 40}, 7, 40, 16, BBXDwarfRuleOffset, offsetValue(-8)},
        {"def_cfa leaves expression mode", {0x0f, 2, 0x77, 8, 0x0c, 6, 16}, 6, 16, 16, BBXDwarfRuleOffset, offsetValue(-8)},
        {"register", {0x09, 3, 12}, 7, 8, 3, BBXDwarfRuleRegister, 12},
        {"rules above 16 are dropped", {0x05, 17, 2, 0x10, 40, 1, 0x30}, 7, 8, 16, BBXDwarfRuleOffset, offsetValue(-8)},
        {"same_value", {0x83, 2, 0x08, 3}, 7, 8, 3, BBXDwarfRuleUnchanged, 0},
    };
    for (const Case& c : cases) {
        const CfiFixture fixture(c.instructions);
        bool ok = false;
        const BBXDwarfRegisterState state = fixture.stateAt(0x10, &ok);
        ASSERT_TRUE(ok) << c.name;
        EXPECT_EQ(state.cfaRegister, c.cfaRegister) << c.name;
        EXPECT_EQ(state.cfaOffset, c.cfaOffset) << c.name;
        // rules is indexed by DWARF register number; 16 is the return-address column the CIE
        // names.
        EXPECT_EQ(state.rules[c.reg].kind, c.kind) << c.name;
        EXPECT_EQ(state.rules[c.reg].value, c.value) << c.name;
    }
}

TEST(DwarfCfi, MalformedInstructionsFailTheFrame)
{
    CoreTestContexts contexts;
    // Nine remember_state instructions in a row.
    const Bytes nineRemembers(9, 0x0a);
    const Bytes failing[] = {
        {0x0b},             // restore_state with nothing remembered
        nineRemembers,      // deeper than the state stack
        {0x0c, 17, 8},      // a CFA register above 16
        {0x0d, 33},
        {0x2d},             // not an instruction of x86-64 CFI
        {0x0e},             // operand missing at the record's end
        {0x10, 3, 20, 1},   // a block running past the record
    };
    // Each of these must fail the whole computation, not merely end the row early.
    for (const Bytes& instructions : failing) {
        const CfiFixture fixture(instructions);
        bool ok = true;
        fixture.stateAt(0x10, &ok);
        // Every failing string is non-empty, so its first byte can be reported.
        EXPECT_FALSE(ok) << "first byte " << int(instructions[0]);
    }
}

TEST(DwarfCfi, CorruptRecordsAreRefused)
{
    CoreTestContexts contexts;
    CfiFixture fixture({});
    BBXDwarfCFIRecord record;
    // An FDE length that runs past the section.
    Bytes longer = fixture.section;
    // Setting the second byte of the little-endian FDE length adds 0x1000 to it, far past the
    // section's end.
    longer[fixture.fdeOffset + 1] = 0x10;
    EXPECT_FALSE(BBXDwarfParseFDEAtOffset(&record, longer.data(), fixture.fdeOffset, longer.data() + longer.size()));
    // A CIE pointer leading before the section.
    Bytes before = fixture.section;
    // Setting the CIE pointer's second byte makes it 0x1000 more than the field's offset, so
    // subtracting it leads before the section start.
    before[fixture.fdeOffset + 5] = 0x10;
    EXPECT_FALSE(BBXDwarfParseFDEAtOffset(&record, before.data(), fixture.fdeOffset, before.data() + before.size()));
    // A CIE pointer that lands on the FDE itself.
    Bytes self = fixture.section;
    // The pointer's low byte becomes 4; the field at fdeOffset + 4 minus 4 is fdeOffset, which is
    // the FDE itself.
    self[fixture.fdeOffset + 4] = 4;
    EXPECT_FALSE(BBXDwarfParseFDEAtOffset(&record, self.data(), fixture.fdeOffset, self.data() + self.size()));
    // An augmentation this reader does not know.
    Bytes augmentation = fixture.section;
    augmentation[6] = 'Q';
    EXPECT_FALSE(BBXDwarfParseFDEAtOffset(&record, augmentation.data(), fixture.fdeOffset,
                                          augmentation.data() + augmentation.size()));
}

// Expressions: the machine over a thread context whose registers are known.
struct ExpressionCase {
    // `result` is compared only when `ok` is true.
    const char* name;
    Bytes expression; // without its length
    bool ok;
    std::uint64_t result;
};

// rsp 0x1000, rbp 0x2000 and r12 0x30; every other register, rip included, is zero.
BBXThreadContext knownRegisters()
{
    BBXThreadContext context{};
    context.threadState.rsp = 0x1000;
    context.threadState.rbp = 0x2000;
    context.threadState.r12 = 0x30;
    return context;
}

// Prefixes the ULEB128 length the evaluator expects and starts it with `initial` as the stack's
// first entry. For example, 99 encodes as 0x63, and 200 as 0xc8 0x01: the low seven bits 0x48 with
// the continuation bit set, then 1.
bool evaluate(const Bytes& expression, std::uint64_t initial, std::uint64_t* result)
{
    Bytes block;
    std::uint64_t length = expression.size();
    do {
        std::uint8_t byte = length & 0x7f;
        length >>= 7;
        block.push_back(length ? byte | 0x80 : byte);
    } while (length);
    block.insert(block.end(), expression.begin(), expression.end());
    const BBXThreadContext registers = knownRegisters();
    return BBXDwarfEvalulateExpression(block.data(), block.data() + block.size(), &registers, initial, result);
}

TEST(DwarfExpressions, Opcodes)
{
    CoreTestContexts contexts;
    // Static so that its address, encoded into the deref expressions, stays valid.
    static const std::uint64_t word = 0x1122334455667788u;
    Bytes deref = {0x03};
    Bytes derefSize = {0x03};
    for (int i = 0; i < 8; ++i) {
        // The eight address bytes follow the 8-byte constant opcode, least significant first.
        deref.push_back(static_cast<std::uint8_t>(reinterpret_cast<std::uint64_t>(&word) >> (8 * i)));
        derefSize.push_back(deref.back());
    }
    deref.push_back(0x06);
    // deref_size 2 reads the word's low two bytes, 0x7788, on little-endian x86-64.
    derefSize.insert(derefSize.end(), {0x94, 2});
    // Every case starts with 7 on the stack. The breg cases read knownRegisters: for example,
    // breg7 adds 16 to rsp 0x1000 for 0x1010, and bregx 12 adds 2 to r12 0x30 for 0x32.
    const ExpressionCase cases[] = {
        {"initial value", {0x96}, true, 7},
        {"lit", {0x3f}, true, 15},
        {"const1s", {0x09, 0xff}, true, ~std::uint64_t{0}},
        {"const2u", {0x0a, 0x34, 0x12}, true, 0x1234},
        {"const4s", {0x0d, 0xfe, 0xff, 0xff, 0xff}, true, static_cast<std::uint64_t>(-2)},
        {"constu", {0x10, 0x80, 0x01}, true, 128},
        {"consts", {0x11, 0x7f}, true, ~std::uint64_t{0}},
        {"plus", {0x35, 0x22}, true, 12},
        {"minus", {0x32, 0x1c}, true, 5},
        {"mul", {0x33, 0x1e}, true, 21},
        {"div by zero", {0x30, 0x1b}, false, 0},
        {"div", {0x32, 0x1b}, true, 3},
        {"mod", {0x34, 0x1d}, true, 3},
        {"and", {0x33, 0x1a}, true, 3},
        {"or", {0x38, 0x21}, true, 15},
        {"xor", {0x33, 0x27}, true, 4},
        {"neg", {0x1f}, true, static_cast<std::uint64_t>(-7)},
        {"not", {0x20}, true, ~std::uint64_t{7}},
        {"abs", {0x1f, 0x19}, true, 7},
        {"shl", {0x33, 0x24}, true, 56},
        {"shr", {0x31, 0x25}, true, 3},
        {"shra", {0x1f, 0x31, 0x26}, true, static_cast<std::uint64_t>(-4)},
        {"plus_uconst", {0x23, 0x10}, true, 23},
        {"ge signed", {0x1f, 0x30, 0x2a}, true, 0},
        {"lt signed", {0x1f, 0x30, 0x2d}, true, 1},
        {"eq", {0x37, 0x29}, true, 1},
        {"ne", {0x37, 0x2e}, true, 0},
        {"gt", {0x30, 0x2b}, true, 1},
        {"le", {0x30, 0x2c}, true, 0},
        {"dup", {0x12, 0x22}, true, 14},
        {"drop", {0x31, 0x13}, true, 7},
        {"over", {0x31, 0x14}, true, 7},
        {"pick", {0x31, 0x32, 0x15, 2}, true, 7},
        {"pick past the bottom", {0x15, 1}, false, 0},
        {"swap", {0x31, 0x16}, true, 7},
        {"rot", {0x31, 0x32, 0x17, 0x13, 0x13}, true, 2},
        {"drop the last entry, then ask", {0x13}, false, 0},
        {"pop from empty", {0x13, 0x22}, false, 0},
        {"breg7", {0x77, 0x10}, true, 0x1010},
        {"breg6 negative", {0x76, 0x70}, true, 0x2000 - 16},
        {"breg above 16", {0x81, 0}, false, 0},
        {"bregx 12", {0x92, 12, 2}, true, 0x32},
        {"bregx 17", {0x92, 17, 0}, false, 0},
        {"deref", deref, true, word},
        {"deref_size 2", derefSize, true, 0x7788},
        {"deref of page zero", {0x30, 0x06}, false, 0},
        {"skip", {0x2f, 1, 0, 0x31}, true, 7},
        {"skip past the end", {0x2f, 9, 0}, false, 0},
        {"skip before the start", {0x2f, 0xf0, 0xff}, false, 0},
        {"bra taken", {0x31, 0x28, 1, 0, 0x32}, true, 7},
        {"bra not taken", {0x30, 0x28, 1, 0, 0x32}, true, 2},
        {"a loop is bounded", {0x2f, 0xfd, 0xff}, false, 0},
        {"unknown opcode", {0xe0}, false, 0},
        {"operand missing", {0x0a, 1}, false, 0},
    };
    for (const ExpressionCase& c : cases) {
        std::uint64_t result = 0;
        EXPECT_EQ(evaluate(c.expression, 7, &result), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(result, c.result) << c.name;
        }
    }
}

TEST(DwarfExpressions, ZeroLengthFailsAndTheStackHoldsAHundred)
{
    CoreTestContexts contexts;
    std::uint64_t result = 0;
    // A zero length fails and also leaves this message in the SDK log.
    EXPECT_FALSE(evaluate({}, 7, &result));
    EXPECT_NE(contexts.sdkLog().find("DWARF expression length is zero"), std::string::npos);

    // The initial value and 99 literals fill the stack; one more poisons it.
    const Bytes full(99, 0x31);
    // The initial value plus 99 literals make 100 entries; the top is the last literal, 1.
    ASSERT_TRUE(evaluate(full, 7, &result));
    EXPECT_EQ(result, 1u);
    Bytes over = full;
    over.push_back(0x31);
    // The 101st entry fails the whole evaluation rather than being dropped.
    EXPECT_FALSE(evaluate(over, 7, &result));

    const BBXThreadContext registers = knownRegisters();
    const Bytes block = {1, 0x96};
    BBXDwarfExpressionMachine machine;
    // The block is a length byte of 1 followed by one opcode. Init places the initial 0, so the
    // loop's 99 pushes reach 100 entries.
    ASSERT_TRUE(BBXDwarfExpressionMachineInit(&machine, block.data(), block.data() + block.size(), &registers, 0));
    for (int i = 1; i < 100; ++i)
        ASSERT_TRUE(BBXDwarfExpressionStackPush(&machine, i));
    EXPECT_FALSE(BBXDwarfExpressionStackPush(&machine, 100));
    // Overflow clears top, and the machine stays unusable afterwards, so even a pop fails.
    EXPECT_EQ(machine.top, nullptr);
    std::uint64_t value = 0;
    EXPECT_FALSE(BBXDwarfExpressionStackPop(&machine, &value)); // poisoned for good
}

// The linker's PLT entries: the CFA is rsp + 8, + 8 more once the entry's
// jump past the push has run (rip & 15 >= 11).
TEST(DwarfExpressions, PltCfaExpressionAtEachPcOfAnEntry)
{
    CoreTestContexts contexts;
    const Bytes expression = {0x77, 8, 0x80, 0, 0x3f, 0x1a, 0x3b, 0x2a, 0x33, 0x24, 0x22};
    // One length byte suffices because the expression is 11 bytes, under 128.
    Bytes block = {static_cast<std::uint8_t>(expression.size())};
    block.insert(block.end(), expression.begin(), expression.end());
    BBXThreadContext registers = knownRegisters();
    for (std::uint64_t low = 0; low < 16; ++low) {
        // Only rip's low four bits vary, and rsp stays 0x1000 from knownRegisters.
        registers.threadState.rip = 0x5000 + low;
        std::uint64_t cfa = 0;
        ASSERT_TRUE(BBXDwarfEvalulateExpression(block.data(), block.data() + block.size(), &registers, 0, &cfa));
        // Offsets 11 through 15 of the 16-byte entry get the extra 8.
        EXPECT_EQ(cfa, 0x1000 + 8 + (low >= 11 ? 8 : 0)) << low;
    }
}

} // namespace
} // namespace kestrin::testing
