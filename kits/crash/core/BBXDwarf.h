#pragma once

#include <cstddef>
#include <cstdint>

// DWARF call-frame information (.eh_frame) and the expression machine its
// rules use, for the crash path: fixed-size state, nothing allocated, every
// cursor bounded by the end of the readable memory that holds it, and the
// thread's own memory (saved registers, DW_OP_deref) read through
// BBXReadMemory.

struct BBXThreadContext;
struct BBXUnwindContext;

// Cursor readers: each reads little-endian data at *cursor, below `end`, and
// moves the cursor past it. False (cursor unchanged) when the value does not
// fit before `end` or a pointer is null.
bool BBXParseUint8AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::uint8_t* out);
bool BBXParseUint16AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::uint16_t* out);
bool BBXParseSInt16AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::int16_t* out);
bool BBXParseUint32AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::uint32_t* out);
bool BBXParseSInt32AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::int32_t* out);
bool BBXParseUint64AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::uint64_t* out);
bool BBXParseSInt64AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::int64_t* out);
// LEB128 numbers of up to 64 bits; longer ones are consumed to their last
// byte (the bits beyond 64 are dropped). False when the last byte lies at or
// past `end`.
bool BBXParseULEB128AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::uint64_t* out);
bool BBXParseLEB128AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::int64_t* out);
// A NUL-terminated string; *out is its start. False without a NUL before `end`.
bool BBXParseStringAndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, const char** out);
// A 32-bit length, or, when that is 0xffffffff, the 64-bit one that follows.
bool BBXParseRecordLengthAndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::uint64_t* out);
// An address in a DW_EH_PE encoding: forms absptr, uleb128, udata2/4/8,
// sleb128, sdata2/4/8; applications absolute and pc-relative (to the field's
// own address); the indirect bit reads the word at the result through the
// kernel. 0xff (omit) gives 0 and reads nothing. Anything else fails.
bool BBXParseAddressWithEncodingAndAdvance(const std::uint8_t** cursor, const std::uint8_t* end,
                                           std::uint8_t encoding, std::uint64_t* out);

constexpr std::uint8_t kBBXDwarfEncodingOmit = 0xff;

struct BBXDwarfCIERecord {
    std::uint64_t length;
    std::uint8_t version;
    const char* augmentation;
    std::uint8_t pointerEncoding;     // "R"
    std::uint8_t lsdaEncoding;        // "L"
    std::uint8_t personalityEncoding; // "P"
    std::uint64_t personality;
    std::uint64_t codeAlignment;
    std::int64_t dataAlignment;
    std::uint64_t returnAddressRegister;
    bool signalFrame; // "S": the frame was interrupted, its PC is exact
    bool hasAugmentationData; // "z"
    const std::uint8_t* instructions;
    std::uint64_t instructionsLength;
};

struct BBXDwarfFDERecord {
    std::uint64_t length;
    std::uint32_t ciePointer;
    std::uint64_t pcBegin;
    std::uint64_t pcRange;
    const std::uint8_t* instructions;
    std::uint64_t instructionsLength;
};

// A parsed FDE with its CIE.
struct BBXDwarfCFIRecord {
    BBXDwarfCIERecord cie;
    BBXDwarfFDERecord fde;
};

// Parses the CIE whose length field is at `address`, below `end`.
bool BBXDwarfParseCIERecord(BBXDwarfCIERecord* cie, const std::uint8_t* address, const std::uint8_t* end);
// Parses the FDE at `address` and, with `parseCIE`, the CIE it points to;
// the section spans [begin, end).
bool BBXDwarfParseFDERecord(BBXDwarfFDERecord* fde, bool parseCIE, BBXDwarfCIERecord* cie,
                            const std::uint8_t* begin, const std::uint8_t* address, const std::uint8_t* end);
// The FDE at `ehFrame` + `offset` and its CIE; `end` bounds the section.
bool BBXDwarfParseFDEAtOffset(BBXDwarfCFIRecord* record, const std::uint8_t* ehFrame, std::uint64_t offset,
                              const std::uint8_t* end);

// Register rules, per DWARF register 0-16 (16 is the return address).
enum BBXDwarfRuleKind : std::uint8_t {
    BBXDwarfRuleUnchanged = 0,      // also "same value"
    BBXDwarfRuleOffset = 1,         // saved at CFA + value
    BBXDwarfRuleValueOffset = 2,    // is CFA + value
    BBXDwarfRuleRegister = 3,       // in register `value`
    BBXDwarfRuleExpression = 4,     // saved at the address the expression at `value` computes
    BBXDwarfRuleValueExpression = 5, // is what the expression at `value` computes
    BBXDwarfRuleUndefined = 6,      // not recoverable; for the return address: end of stack
};

constexpr std::uint32_t kBBXDwarfRegisterCount = 17;
constexpr std::uint64_t kBBXDwarfReturnAddressRegister = 16;
constexpr std::uint64_t kBBXDwarfStackPointerRegister = 7;
constexpr std::uint64_t kBBXDwarfCFAExpressionRegister = 17;
constexpr std::uint32_t kBBXDwarfStateStackDepth = 8;

struct BBXDwarfRegisterRule {
    std::uint8_t kind;
    std::uint64_t value;
};

struct BBXDwarfRegisterState {
    std::uint64_t cfaRegister; // 17: the CFA comes from cfaExpression
    std::int64_t cfaOffset;
    const std::uint8_t* cfaExpression; // a length-prefixed block, null when none
    // Where the expressions' blocks must end: the end of the last record
    // whose instructions ran.
    const std::uint8_t* expressionLimit;
    BBXDwarfRegisterRule rules[kBBXDwarfRegisterCount];
};

// Call-frame instructions, bounded by the end of their record.
struct BBXDwarfInstructions {
    const std::uint8_t* data;
    std::uint64_t length;
};

// Runs `instructions` from location `start` while the location stays at or
// below `target`: every row that begins at or before the target applies.
// `initial` is the state after the CIE's instructions, which
// DW_CFA_restore(_extended) returns a register to (null while running the
// CIE's own instructions). False on an unsupported or malformed instruction.
bool BBXDwarfInstructionsEnumerate(BBXDwarfInstructions instructions, const BBXDwarfCIERecord* cie,
                                   BBXDwarfRegisterState* state, std::uint64_t start, std::uint64_t target,
                                   const BBXDwarfRegisterState* initial);

// The register state at `pc`: the CIE's instructions, then the FDE's up to it.
bool BBXDwarfComputeRegisterState(const BBXDwarfCFIRecord* record, std::uint64_t pc, BBXDwarfRegisterState* state);

// The whole step: computes the caller's registers of the frame at the unwind
// context's PC (`pc`, the address looked up) and stores them in the context.
// On failure the context is unchanged. `*endOfStack` is set when the return
// address is undefined (the outermost frame).
bool BBXDwarfUnwindComputeRegisters(const BBXDwarfCFIRecord* record, BBXUnwindContext* context, std::uint64_t pc,
                                    bool* endOfStack);

bool BBXDwarfGetCFA(const BBXDwarfRegisterState* state, const BBXThreadContext* registers, std::uint64_t* cfa);
// The value a rule gives a register, reading the callee's `registers`.
bool BBXDwarfGetSavedRegister(const BBXDwarfRegisterState* state, const BBXDwarfRegisterRule* rule, std::uint64_t cfa,
                              const BBXThreadContext* registers, BBXUnwindContext* context, std::uint64_t* value);
bool BBXDwarfUnwindAssignRegisters(const BBXDwarfRegisterState* state, BBXUnwindContext* context,
                                   bool* endOfStack);

// DWARF register numbers 0-16 of x86-64 in a thread context.
bool BBXDwarfUnwindGetRegisterValue(const BBXThreadContext* registers, std::uint64_t number, std::uint64_t* value);
bool BBXDwarfUnwindSetRegisterValue(BBXThreadContext* registers, std::uint64_t number, std::uint64_t value);

// The expression machine.
constexpr std::size_t kBBXDwarfExpressionStackSize = 100;

struct BBXDwarfExpressionMachine {
    std::uint64_t stack[kBBXDwarfExpressionStackSize];
    std::uint64_t* top; // one past the top entry; null once the machine has failed
    const std::uint8_t* start;
    const std::uint8_t* cursor;
    const std::uint8_t* end;
    const BBXThreadContext* registers;
};

// `expression` is a ULEB128 length followed by that many bytes, read below
// `limit`. The initial value is pushed.
bool BBXDwarfExpressionMachineInit(BBXDwarfExpressionMachine* machine, const std::uint8_t* expression,
                                   const std::uint8_t* limit, const BBXThreadContext* registers,
                                   std::uint64_t initialValue);
bool BBXDwarfExpressionMachinePrepareForExecution(BBXDwarfExpressionMachine* machine);
bool BBXDwarfExpressionMachineIsFinished(const BBXDwarfExpressionMachine* machine);
bool BBXDwarfExpressionMachineExecuteNextOpcode(BBXDwarfExpressionMachine* machine);
bool BBXDwarfExpressionMachineGetResult(const BBXDwarfExpressionMachine* machine, std::uint64_t* result);
bool BBXDwarfExpressionStackPush(BBXDwarfExpressionMachine* machine, std::uint64_t value);
bool BBXDwarfExpressionStackPop(BBXDwarfExpressionMachine* machine, std::uint64_t* value);
bool BBXDwarfExpressionStackPeek(const BBXDwarfExpressionMachine* machine, std::uint64_t* value);

bool BBXDwarfEvalulateExpression(const std::uint8_t* expression, const std::uint8_t* limit,
                                 const BBXThreadContext* registers, std::uint64_t initialValue,
                                 std::uint64_t* result);
