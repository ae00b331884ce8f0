/*
 * Reads DWARF call frame information and uses it to step an x86-64 thread state from one frame to
 * its caller. Byte parsers feed the CIE and FDE parsers; each is bounded by an end pointer and
 * advances its cursor only on success, and BBXDwarfParseFDEAtOffset reads a record's FDE together
 * with the CIE it points back to. BBXDwarfUnwindComputeRegisters then runs the CIE's and the FDE's
 * instructions up to a pc, giving a CFA rule and one rule per tracked register.
 * BBXDwarfUnwindAssignRegisters applies those rules, reading saved values from the stack and
 * evaluating DWARF expressions on a small bounded stack machine. Every failure returns false, most
 * with a warning in sdk.log.
 */
#include "kits/crash/core/BBXDwarf.h"

#include <cstring>

#include "kits/crash/core/BBXMemory.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "kits/crash/core/BBXUnwind.h"

namespace {

// Every instruction and opcode traces at DEBUG: on Linux every frame is
// DWARF, and a deep stack would otherwise fill sdk.log.
#define BBX_TRACE(format, ...)                                                                                  \
    do {                                                                                                        \
        if (BBXSDKLogWants(BBXSDKLogLevelDebug))                                                                \
            BBX_LOG(BBXSDKLogLevelDebug, "DEBUG [%s:%d] " format "\n" __VA_OPT__(, ) __VA_ARGS__);              \
    } while (false)
// __VA_OPT__ drops the comma when a message has no arguments; BBX_WARN has no level check, unlike
// BBX_TRACE.
#define BBX_WARN(format, ...) BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] " format "\n" __VA_OPT__(, ) __VA_ARGS__)

// memcpy reads an unaligned field in host byte order; when fewer than sizeof(T) bytes remain, or
// any pointer is null, the cursor is left where it was.
template <class T>
bool parseFixed(const std::uint8_t** cursor, const std::uint8_t* end, T* out)
{
    if (!cursor || !*cursor || !end || !out || *cursor > end
        || static_cast<std::size_t>(end - *cursor) < sizeof(T))
        return false;
    std::memcpy(out, *cursor, sizeof(T));
    *cursor += sizeof(T);
    return true;
}

// Widens through uintptr_t so that a 64-bit DWARF value becomes a pointer for BBXReadMemory or a
// %p log argument.
void* asPointer(std::uint64_t value)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
}

} // namespace

// Each of these only fixes the type for parseFixed: the same bounds checks and the same cursor
// advance by the type's size.
bool BBXParseUint8AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::uint8_t* out)
{
    return parseFixed(cursor, end, out);
}

bool BBXParseUint16AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::uint16_t* out)
{
    return parseFixed(cursor, end, out);
}

bool BBXParseSInt16AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::int16_t* out)
{
    return parseFixed(cursor, end, out);
}

bool BBXParseUint32AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::uint32_t* out)
{
    return parseFixed(cursor, end, out);
}

bool BBXParseSInt32AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::int32_t* out)
{
    return parseFixed(cursor, end, out);
}

bool BBXParseUint64AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::uint64_t* out)
{
    return parseFixed(cursor, end, out);
}

bool BBXParseSInt64AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::int64_t* out)
{
    return parseFixed(cursor, end, out);
}

namespace {

// Shared by both LEB128 forms: the bits, the shift past the last group and
// the last byte.
bool parseLEB128(const std::uint8_t** cursor, const std::uint8_t* end, std::uint64_t* value, unsigned* shift,
                 std::uint8_t* last)
{
    // Collects 7 bits per byte, low groups first, until a byte without the 0x80 continuation bit;
    // bytes 0xE5 0x8E 0x26 give 0x65 + (0x0E << 7) + (0x26 << 14) = 624485, with shift 21 and last
    // byte 0x26.
    if (!cursor || !*cursor || !end || *cursor >= end)
        return false;
    const std::uint8_t* p = *cursor;
    std::uint64_t result = 0;
    unsigned bits = 0;
    std::uint8_t byte = 0;
    do {
        // Running out of bytes before the final group fails without touching the cursor.
        if (p >= end)
            return false;
        byte = *p++;
        // Groups past bit 63 are still consumed but dropped, as a shift by 64 or more is
        // undefined.
        if (bits < 64)
            result |= static_cast<std::uint64_t>(byte & 0x7f) << bits;
        bits += 7;
    } while (byte & 0x80);
    *cursor = p;
    *value = result;
    *shift = bits;
    *last = byte;
    return true;
}

} // namespace

bool BBXParseULEB128AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::uint64_t* out)
{
    std::uint64_t value = 0;
    unsigned shift = 0;
    std::uint8_t last = 0;
    if (!out || !parseLEB128(cursor, end, &value, &shift, &last))
        return false;
    *out = value;
    return true;
}

bool BBXParseLEB128AndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::int64_t* out)
{
    std::uint64_t value = 0;
    unsigned shift = 0;
    std::uint8_t last = 0;
    if (!out || !parseLEB128(cursor, end, &value, &shift, &last))
        return false;
    // A negative number's last group has bit 0x40 set, so the bits above the shift are filled with
    // ones: the single byte 0x7F gives 127 with shift 7, and filling from bit 7 upward makes it
    // -1.
    if (shift < 64 && (last & 0x40))
        value |= ~std::uint64_t{0} << shift;
    *out = static_cast<std::int64_t>(value);
    return true;
}

// The result points into the buffer itself, with no copy, and is valid only while the buffer is; a
// string without a NUL before end fails. For "zR\0" the cursor ends just past the NUL, three bytes
// on.
bool BBXParseStringAndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, const char** out)
{
    if (!cursor || !*cursor || !end || !out || *cursor >= end)
        return false;
    const void* nul = std::memchr(*cursor, 0, static_cast<std::size_t>(end - *cursor));
    if (!nul)
        return false;
    *out = reinterpret_cast<const char*>(*cursor);
    *cursor = static_cast<const std::uint8_t*>(nul) + 1;
    return true;
}

// A 32-bit length of 0xffffffff escapes to a 64-bit length that follows it; the cursor moves only
// when the whole field was read, by 4 bytes or by 12.
bool BBXParseRecordLengthAndAdvance(const std::uint8_t** cursor, const std::uint8_t* end, std::uint64_t* out)
{
    const std::uint8_t* p = cursor ? *cursor : nullptr;
    std::uint32_t length = 0;
    if (!out || !parseFixed(&p, end, &length))
        return false;
    std::uint64_t result = length;
    if (length == 0xffffffffu && !parseFixed(&p, end, &result))
        return false;
    *cursor = p;
    *out = result;
    return true;
}

// The low nibble picks how the value is stored, 0x10 in the upper bits adds the field's own
// address, and 0x80 means the result is the address of the real value, which is then read from
// memory.
bool BBXParseAddressWithEncodingAndAdvance(const std::uint8_t** cursor, const std::uint8_t* end,
                                           std::uint8_t encoding, std::uint64_t* out)
{
    if (!cursor || !*cursor || !out)
        return false;
    // Omit yields 0 and consumes no bytes.
    if (encoding == kBBXDwarfEncodingOmit) {
        *out = 0;
        return true;
    }
    const std::uint8_t* p = *cursor;
    // Taken before parsing, since a pc-relative value counts from the start of its own field.
    const auto field = reinterpret_cast<std::uintptr_t>(p);
    std::uint64_t value = 0;
    bool ok = false;
    switch (encoding & 0x0f) {
    // All four are read as 8 raw bytes; on a 64-bit target the signed forms need no extension.
    case 0x00: // absptr
    case 0x04: // udata8
    case 0x08: // signed absptr
    case 0x0c: // sdata8
        ok = parseFixed(&p, end, &value);
        break;
    case 0x01:
        ok = BBXParseULEB128AndAdvance(&p, end, &value);
        break;
    case 0x02: {
        std::uint16_t v = 0;
        ok = parseFixed(&p, end, &v);
        value = v;
        break;
    }
    case 0x03: {
        std::uint32_t v = 0;
        ok = parseFixed(&p, end, &v);
        value = v;
        break;
    }
    case 0x09: {
        std::int64_t v = 0;
        ok = BBXParseLEB128AndAdvance(&p, end, &v);
        value = static_cast<std::uint64_t>(v);
        break;
    }
    // The signed 2- and 4-byte forms are sign-extended to 64 bits, so 0xFFFE reads as -2.
    case 0x0a: {
        std::int16_t v = 0;
        ok = parseFixed(&p, end, &v);
        value = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
        break;
    }
    case 0x0b: {
        std::int32_t v = 0;
        ok = parseFixed(&p, end, &v);
        value = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
        break;
    }
    default:
        BBX_WARN("Unhandled: encoding 0x%x", static_cast<unsigned>(encoding));
        return false;
    }
    if (!ok)
        return false;
    switch (encoding & 0x70) {
    case 0x00:
        break;
    case 0x10: // pcrel
        // With encoding 0x1b, a field at 0x5000 holding -0x100 gives 0x5000 - 0x100 = 0x4F00; the
        // unsigned addition wraps, so negative offsets work.
        value += field;
        break;
    // Any other application rule is refused rather than guessed.
    default:
        BBX_WARN("Unhandled: relative encoding 0x%x", static_cast<unsigned>(encoding));
        return false;
    }
    if (encoding & 0x80) {
        std::uint64_t target = 0;
        // A zero address is refused before the indirect read.
        if (value == 0 || !BBXReadMemory(asPointer(value), &target, sizeof target))
            return false;
        value = target;
    }
    *cursor = p;
    *out = value;
    return true;
}

// Reads one CIE at address, stopping at end: the length, a zero identifier, version 1 or 3, the
// augmentation string, the code and data alignment factors and the return-address register, then
// the 'z' augmentation data; the instructions cover the rest of the record.
bool BBXDwarfParseCIERecord(BBXDwarfCIERecord* cie, const std::uint8_t* address, const std::uint8_t* end)
{
    if (!cie || !BBXIsValidPointer(address) || !end || address >= end)
        return false;
    // Zeroing first means fields a record does not mention read as zero, except the two encodings
    // that default to omit.
    std::memset(cie, 0, sizeof *cie);
    cie->pointerEncoding = 0; // absptr unless "R" says otherwise
    cie->lsdaEncoding = kBBXDwarfEncodingOmit;
    cie->personalityEncoding = kBBXDwarfEncodingOmit;
    const std::uint8_t* p = address;
    std::uint64_t length = 0;
    // A zero length is refused, as is one running past end; recordEnd then bounds every later
    // read, so a bad field cannot read into the next record.
    if (!BBXParseRecordLengthAndAdvance(&p, end, &length) || length == 0
        || length > static_cast<std::uint64_t>(end - p)) {
        BBX_WARN("Error: CIE length invalid");
        return false;
    }
    const std::uint8_t* recordEnd = p + length;
    std::uint32_t identifier = 1;
    if (!parseFixed(&p, recordEnd, &identifier))
        return false;
    // In this layout a CIE's identifier is zero and anything else is an FDE's CIE pointer, so a
    // non-zero value means the address does not start a CIE.
    if (identifier != 0) {
        BBX_WARN("Error: CIE flag not found");
        return false;
    }
    std::uint8_t version = 0;
    const char* augmentation = nullptr;
    if (!parseFixed(&p, recordEnd, &version) || !BBXParseStringAndAdvance(&p, recordEnd, &augmentation)
        || !BBXParseULEB128AndAdvance(&p, recordEnd, &cie->codeAlignment)
        || !BBXParseLEB128AndAdvance(&p, recordEnd, &cie->dataAlignment))
        return false;
    if (version != 1 && version != 3) {
        BBX_WARN("Error: CIE version %u unsupported", static_cast<unsigned>(version));
        return false;
    }
    // Version 1 stores the return-address register in one byte, version 3 as a ULEB128.
    if (version == 1) {
        std::uint8_t returnRegister = 0;
        if (!parseFixed(&p, recordEnd, &returnRegister))
            return false;
        cie->returnAddressRegister = returnRegister;
    } else if (!BBXParseULEB128AndAdvance(&p, recordEnd, &cie->returnAddressRegister)) {
        return false;
    }
    cie->length = length;
    cie->version = version;
    cie->augmentation = augmentation;
    // Only 'z'-prefixed augmentations are read, because the length after 'z' is what bounds the
    // letters' data; an empty string means there is no augmentation data at all.
    if (augmentation[0] != '\0') {
        if (augmentation[0] != 'z') {
            BBX_WARN("Error: Unimplemented: augmentation string %s", augmentation);
            return false;
        }
        cie->hasAugmentationData = true;
        std::uint64_t dataLength = 0;
        if (!BBXParseULEB128AndAdvance(&p, recordEnd, &dataLength)
            || dataLength > static_cast<std::uint64_t>(recordEnd - p))
            return false;
        const std::uint8_t* dataEnd = p + dataLength;
        // Letters are read in string order and their data follows in the same order, so "zPLR"
        // reads the personality encoding and pointer, then the LSDA encoding, then the pointer
        // encoding.
        for (const char* letter = augmentation + 1; *letter; ++letter) {
            switch (*letter) {
            case 'L':
                if (!parseFixed(&p, dataEnd, &cie->lsdaEncoding))
                    return false;
                break;
            case 'P':
                if (!parseFixed(&p, dataEnd, &cie->personalityEncoding)
                    || !BBXParseAddressWithEncodingAndAdvance(&p, dataEnd, cie->personalityEncoding,
                                                              &cie->personality)) {
                    BBX_WARN("Error: Found an invalid start address");
                    return false;
                }
                break;
            case 'R':
                if (!parseFixed(&p, dataEnd, &cie->pointerEncoding))
                    return false;
                break;
            case 'S':
                cie->signalFrame = true;
                break;
            default:
                BBX_WARN("Error: Unhandled augmentation string entry %s", letter);
                return false;
            }
        }
        // Jumping to dataEnd steps over any bytes the letters did not consume.
        p = dataEnd;
    }
    // The instructions run to recordEnd, so trailing padding made of 0x00 bytes runs as nop.
    cie->instructions = p;
    cie->instructionsLength = static_cast<std::uint64_t>(recordEnd - p);
    return true;
}

// Reads the FDE at address inside the section that starts at begin. With parseCIE, the CIE is
// found by counting ciePointer bytes back from the pointer field and is parsed into cie. Without
// it, the caller's cie is used as given and is only checked for a length and a version.
bool BBXDwarfParseFDERecord(BBXDwarfFDERecord* fde, bool parseCIE, BBXDwarfCIERecord* cie,
                            const std::uint8_t* begin, const std::uint8_t* address, const std::uint8_t* end)
{
    if (!fde || !cie || !BBXIsValidPointer(begin) || address < begin || !end || address >= end)
        return false;
    std::memset(fde, 0, sizeof *fde);
    const std::uint8_t* p = address;
    std::uint64_t length = 0;
    if (!BBXParseRecordLengthAndAdvance(&p, end, &length) || length == 0
        || length > static_cast<std::uint64_t>(end - p)) {
        BBX_WARN("Error: FDE has zero length");
        return false;
    }
    const std::uint8_t* recordEnd = p + length;
    // Kept because the CIE pointer counts back from this field, not from the record start.
    const std::uint8_t* pointerField = p;
    std::uint32_t ciePointer = 0;
    if (!parseFixed(&p, recordEnd, &ciePointer) || ciePointer == 0) {
        BBX_WARN("Error: CIE offset invalid");
        return false;
    }
    // A pointer field at section offset 0x40 with ciePointer 0x28 puts the CIE at offset 0x18; a
    // ciePointer larger than the field's offset would land before begin and is refused.
    if (parseCIE) {
        // The CIE lies before its FDE, in the same section.
        if (ciePointer > static_cast<std::uint64_t>(pointerField - begin)
            || !BBXDwarfParseCIERecord(cie, pointerField - ciePointer, end)) {
            BBX_WARN("Error: Unable to parse CIE record");
            return false;
        }
    }
    if (cie->length == 0 || (cie->version != 1 && cie->version != 3)) {
        BBX_WARN("Error: CIE invalid");
        return false;
    }
    if (!BBXParseAddressWithEncodingAndAdvance(&p, recordEnd, cie->pointerEncoding, &fde->pcBegin)) {
        BBX_WARN("Error: Found an invalid start address");
        return false;
    }
    // The range is a length, not an address, so only the value format is kept: the pc-relative and
    // indirect bits are masked off.
    if (!BBXParseAddressWithEncodingAndAdvance(&p, recordEnd, cie->pointerEncoding & 0x0f, &fde->pcRange)) {
        BBX_WARN("Error: Found an invalid address range");
        return false;
    }
    // The augmentation data is skipped whole; only its length is checked against the record.
    if (cie->hasAugmentationData) {
        std::uint64_t dataLength = 0;
        if (!BBXParseULEB128AndAdvance(&p, recordEnd, &dataLength)
            || dataLength > static_cast<std::uint64_t>(recordEnd - p))
            return false;
        p += dataLength;
    }
    fde->length = length;
    fde->ciePointer = ciePointer;
    fde->instructions = p;
    fde->instructionsLength = static_cast<std::uint64_t>(recordEnd - p);
    return true;
}

// Offset counts from ehFrame and must fall inside [ehFrame, end); the CIE is always parsed, into
// record->cie.
bool BBXDwarfParseFDEAtOffset(BBXDwarfCFIRecord* record, const std::uint8_t* ehFrame, std::uint64_t offset,
                              const std::uint8_t* end)
{
    if (!record || !BBXIsValidPointer(ehFrame) || !end || ehFrame >= end
        || offset >= static_cast<std::uint64_t>(end - ehFrame))
        return false;
    return BBXDwarfParseFDERecord(&record->fde, true, &record->cie, ehFrame, ehFrame + offset, end);
}

namespace {

// Returns true even for numbers past the table, so such rules can end an && chain without failing
// the walk.
bool setRule(BBXDwarfRegisterState* state, std::uint64_t number, std::uint8_t kind, std::uint64_t value)
{
    // Rules for the vector and other registers the crash path does not
    // restore are dropped.
    if (number < kBBXDwarfRegisterCount)
        state->rules[number] = {kind, value};
    return true;
}

// Skips a ULEB128-prefixed block; its start is the length field.
bool skipBlock(const std::uint8_t** p, const std::uint8_t* end, const std::uint8_t** block)
{
    *block = *p;
    // *block keeps the length field's address, which is what
    // BBXDwarfExpressionMachinePrepareForExecution reads first; the cursor ends after the block,
    // checked against end.
    std::uint64_t length = 0;
    if (!BBXParseULEB128AndAdvance(p, end, &length) || length > static_cast<std::uint64_t>(end - *p))
        return false;
    *p += length;
    return true;
}

// Sets register number back to its rule as it stood after the CIE instructions; numbers past the
// table are ignored.
bool restoreRule(BBXDwarfRegisterState* state, const BBXDwarfRegisterState* initial, std::uint64_t number)
{
    if (number >= kBBXDwarfRegisterCount)
        return true;
    if (!initial) {
        // DW_CFA_restore in a CIE's own instructions: nothing to go back to.
        state->rules[number] = {BBXDwarfRuleUnchanged, 0};
        return true;
    }
    state->rules[number] = initial->rules[number];
    return true;
}

// Locations advance in units of the code alignment factor: with factor 4, a delta of 3 moves the
// location by 12.
bool advance(std::uint64_t* location, std::uint64_t delta, const BBXDwarfCIERecord* cie)
{
    *location += delta * cie->codeAlignment;
    BBX_TRACE("DW_CFA_advance_loc %p", asPointer(delta));
    return true;
}

} // namespace

// Runs one instruction stream, updating state row by row from start until the location passes
// target or the stream ends. Initial is the state after the CIE, used by the restore opcodes, and
// is null while the CIE itself runs. An empty stream succeeds and leaves state as it was.
bool BBXDwarfInstructionsEnumerate(BBXDwarfInstructions instructions, const BBXDwarfCIERecord* cie,
                                   BBXDwarfRegisterState* state, std::uint64_t start, std::uint64_t target,
                                   const BBXDwarfRegisterState* initial)
{
    if (!cie || !state) {
        BBX_WARN("Error: inputs invalid");
        return false;
    }
    if (instructions.length == 0 || !instructions.data)
        return true;
    const std::uint8_t* p = instructions.data;
    const std::uint8_t* end = instructions.data + instructions.length;
    // expressionLimit only grows, to the end of the furthest stream run, and becomes the end bound
    // for expressions whose blocks lie inside these instructions.
    if (end > state->expressionLimit)
        state->expressionLimit = end;
    BBX_TRACE("Running instructions from %p to %p", static_cast<const void*>(p), static_cast<const void*>(end));
    std::uint64_t location = start;
    // The remember/restore stack lives on this call's frame, so states pushed while the CIE runs
    // are not visible to the FDE's run.
    BBXDwarfRegisterState remembered[kBBXDwarfStateStackDepth];
    std::uint32_t depth = 0;
    // The check comes before each opcode, so an advance past target stops the walk there: with
    // start 0x1000, target 0x1004 and factor 1, advance_loc 4, then advance_loc 1, then an offset
    // rule leaves that rule unapplied.
    while (p < end && location <= target) {
        std::uint8_t opcode = *p++;
        std::uint64_t number = 0;
        std::uint64_t unsignedOperand = 0;
        std::int64_t signedOperand = 0;
        const std::uint8_t* block = nullptr;
        bool ok = true;
        // The top two bits select the three compact forms, whose low six bits hold a location
        // delta or a register number; an opcode below 0x40 falls through to the extended opcodes
        // below.
        switch (opcode & 0xc0) {
        case 0x40:
            ok = advance(&location, opcode & 0x3f, cie);
            continue;
        case 0x80:
            // The operand is factored: with data alignment -8 and operand 2, the rule is an offset
            // of -16 from the CFA.
            ok = BBXParseULEB128AndAdvance(&p, end, &unsignedOperand)
                && setRule(state, opcode & 0x3f, BBXDwarfRuleOffset,
                           static_cast<std::uint64_t>(static_cast<std::int64_t>(unsignedOperand) * cie->dataAlignment));
            BBX_TRACE("DW_CFA_offset %u", static_cast<unsigned>(opcode & 0x3f));
            if (!ok)
                break;
            continue;
        case 0xc0:
            restoreRule(state, initial, opcode & 0x3f);
            BBX_TRACE("DW_CFA_restore %u", static_cast<unsigned>(opcode & 0x3f));
            continue;
        default:
            break;
        }
        // Reached with ok false only when DW_CFA_offset failed to parse; every other compact form
        // continued above.
        if (!ok) {
            BBX_WARN("Error: Failed to execute dwarf instruction 0x%x", static_cast<unsigned>(opcode));
            return false;
        }
        switch (opcode) {
        case 0x00: // nop
            break;
        case 0x01: // set_loc
            ok = BBXParseAddressWithEncodingAndAdvance(&p, end, cie->pointerEncoding, &location);
            break;
        case 0x02: {
            std::uint8_t delta = 0;
            ok = parseFixed(&p, end, &delta) && advance(&location, delta, cie);
            break;
        }
        case 0x03: {
            std::uint16_t delta = 0;
            ok = parseFixed(&p, end, &delta) && advance(&location, delta, cie);
            break;
        }
        case 0x04: {
            std::uint32_t delta = 0;
            ok = parseFixed(&p, end, &delta) && advance(&location, delta, cie);
            break;
        }
        case 0x05: // offset_extended
            ok = BBXParseULEB128AndAdvance(&p, end, &number) && BBXParseULEB128AndAdvance(&p, end, &unsignedOperand)
                && setRule(state, number, BBXDwarfRuleOffset,
                           static_cast<std::uint64_t>(static_cast<std::int64_t>(unsignedOperand) * cie->dataAlignment));
            break;
        case 0x06: // restore_extended
            ok = BBXParseULEB128AndAdvance(&p, end, &number) && restoreRule(state, initial, number);
            break;
        case 0x07: // undefined
            ok = BBXParseULEB128AndAdvance(&p, end, &number) && setRule(state, number, BBXDwarfRuleUndefined, 0);
            break;
        case 0x08: // same_value
            ok = BBXParseULEB128AndAdvance(&p, end, &number) && setRule(state, number, BBXDwarfRuleUnchanged, 0);
            break;
        case 0x09: // register
            ok = BBXParseULEB128AndAdvance(&p, end, &number) && BBXParseULEB128AndAdvance(&p, end, &unsignedOperand);
            // A tracked register may not take its value from one that
            // BBXDwarfUnwindGetRegisterValue cannot read.
            if (ok && number < kBBXDwarfRegisterCount && unsignedOperand >= kBBXDwarfRegisterCount) {
                BBX_WARN("Error: Found an invalid DW_CFA_register value");
                ok = false;
            }
            ok = ok && setRule(state, number, BBXDwarfRuleRegister, unsignedOperand);
            break;
        case 0x0a: // remember_state
            if (depth >= kBBXDwarfStateStackDepth) {
                ok = false;
                break;
            }
            // A full copy of state; nesting deeper than kBBXDwarfStateStackDepth fails rather than
            // overwriting.
            remembered[depth++] = *state;
            break;
        case 0x0b: { // restore_state: the CFA and the rules come back, not the expression limit
            if (depth == 0) {
                ok = false;
                break;
            }
            // Saved around the copy because a state remembered before later streams ran would
            // carry an older, smaller limit.
            const std::uint8_t* limit = state->expressionLimit;
            *state = remembered[--depth];
            state->expressionLimit = limit;
            break;
        }
        case 0x0c: // def_cfa
        case 0x12: // def_cfa_sf
            // def_cfa takes an unfactored offset, while def_cfa_sf takes a signed one multiplied
            // by the data alignment, so -2 with factor -8 gives 16.
            ok = BBXParseULEB128AndAdvance(&p, end, &number);
            if (opcode == 0x0c) {
                ok = ok && BBXParseULEB128AndAdvance(&p, end, &unsignedOperand);
                signedOperand = static_cast<std::int64_t>(unsignedOperand);
            } else {
                ok = ok && BBXParseLEB128AndAdvance(&p, end, &signedOperand);
                signedOperand *= cie->dataAlignment;
            }
            if (ok && number >= kBBXDwarfRegisterCount) {
                BBX_WARN("Error: Found an invalid DW_CFA_def_cfa register number");
                ok = false;
            }
            if (ok) {
                state->cfaRegister = number;
                state->cfaOffset = signedOperand;
                state->cfaExpression = nullptr;
            }
            break;
        case 0x0d: // def_cfa_register
            ok = BBXParseULEB128AndAdvance(&p, end, &number);
            if (ok && number >= kBBXDwarfRegisterCount) {
                BBX_WARN("Error: Found an invalid DW_CFA_def_cfa_register register number");
                ok = false;
            }
            if (ok) {
                state->cfaRegister = number;
                state->cfaExpression = nullptr;
            }
            break;
        case 0x0e: // def_cfa_offset
            // Only the offset changes; cfaRegister, and with it any CFA expression, is kept.
            ok = BBXParseULEB128AndAdvance(&p, end, &unsignedOperand);
            state->cfaOffset = static_cast<std::int64_t>(unsignedOperand);
            break;
        case 0x13: // def_cfa_offset_sf
            ok = BBXParseLEB128AndAdvance(&p, end, &signedOperand);
            state->cfaOffset = signedOperand * cie->dataAlignment;
            break;
        case 0x0f: // def_cfa_expression
            // The CFA becomes an expression; the special register value tells BBXDwarfGetCFA to
            // evaluate cfaExpression instead of adding an offset.
            ok = skipBlock(&p, end, &block);
            if (ok) {
                state->cfaRegister = kBBXDwarfCFAExpressionRegister;
                state->cfaExpression = block;
            }
            break;
        case 0x10: // expression
        case 0x16: // val_expression
            // The rule's value is the block's address (its length field), later handed to the
            // expression evaluator.
            ok = BBXParseULEB128AndAdvance(&p, end, &number) && skipBlock(&p, end, &block)
                && setRule(state, number, opcode == 0x10 ? BBXDwarfRuleExpression : BBXDwarfRuleValueExpression,
                           reinterpret_cast<std::uintptr_t>(block));
            break;
        case 0x11: // offset_extended_sf
        case 0x15: // val_offset_sf
            ok = BBXParseULEB128AndAdvance(&p, end, &number) && BBXParseLEB128AndAdvance(&p, end, &signedOperand)
                && setRule(state, number, opcode == 0x11 ? BBXDwarfRuleOffset : BBXDwarfRuleValueOffset,
                           static_cast<std::uint64_t>(signedOperand * cie->dataAlignment));
            break;
        case 0x14: // val_offset
            ok = BBXParseULEB128AndAdvance(&p, end, &number) && BBXParseULEB128AndAdvance(&p, end, &unsignedOperand)
                && setRule(state, number, BBXDwarfRuleValueOffset,
                           static_cast<std::uint64_t>(static_cast<std::int64_t>(unsignedOperand) * cie->dataAlignment));
            break;
        // The size is read to keep the cursor in step and is otherwise ignored.
        case 0x2e: // GNU_args_size: only for the personality
            ok = BBXParseULEB128AndAdvance(&p, end, &unsignedOperand);
            break;
        default:
            BBX_WARN("Error: Unrecognized DWARF instruction 0x%x", static_cast<unsigned>(opcode));
            ok = false;
            break;
        }
        BBX_TRACE("DW_CFA 0x%x", static_cast<unsigned>(opcode));
        if (!ok) {
            BBX_WARN("Error: Failed to execute dwarf instruction 0x%x", static_cast<unsigned>(opcode));
            return false;
        }
    }
    return true;
}

// Builds the row for pc: the CIE instructions run to their end from a zeroed state, that result is
// kept as the restore target, and the FDE's instructions then run from pcBegin up to pc.
bool BBXDwarfComputeRegisterState(const BBXDwarfCFIRecord* record, std::uint64_t pc, BBXDwarfRegisterState* state)
{
    if (!record || !state)
        return false;
    std::memset(state, 0, sizeof *state);
    if (!BBXDwarfInstructionsEnumerate({record->cie.instructions, record->cie.instructionsLength}, &record->cie,
                                       state, 0, ~std::uint64_t{0}, nullptr)) {
        BBX_WARN("Error: Unable to run CIE instructions");
        return false;
    }
    if (pc < record->fde.pcBegin) {
        BBX_WARN("Error: The FDE pcOffset value cannot be negative");
        return false;
    }
    const BBXDwarfRegisterState initial = *state;
    if (!BBXDwarfInstructionsEnumerate({record->fde.instructions, record->fde.instructionsLength}, &record->cie,
                                       state, record->fde.pcBegin, pc, &initial)) {
        BBX_WARN("Error: Unable to run FDE instructions");
        return false;
    }
    return true;
}

// The DWARF x86-64 numbering puts rdx at 1 and rcx at 2, out of encoding order, and 16 is the
// return address, served from rip; any other number fails.
bool BBXDwarfUnwindGetRegisterValue(const BBXThreadContext* registers, std::uint64_t number, std::uint64_t* value)
{
    if (!registers || !value)
        return false;
    const BBXThreadState& s = registers->threadState;
    switch (number) {
    case 0: *value = s.rax; return true;
    case 1: *value = s.rdx; return true;
    case 2: *value = s.rcx; return true;
    case 3: *value = s.rbx; return true;
    case 4: *value = s.rsi; return true;
    case 5: *value = s.rdi; return true;
    case 6: *value = s.rbp; return true;
    case 7: *value = s.rsp; return true;
    case 8: *value = s.r8; return true;
    case 9: *value = s.r9; return true;
    case 10: *value = s.r10; return true;
    case 11: *value = s.r11; return true;
    case 12: *value = s.r12; return true;
    case 13: *value = s.r13; return true;
    case 14: *value = s.r14; return true;
    case 15: *value = s.r15; return true;
    case 16: *value = s.rip; return true;
    default:
        BBX_WARN("Error: Unrecognized get register number %p", asPointer(number));
        return false;
    }
}

bool BBXDwarfUnwindSetRegisterValue(BBXThreadContext* registers, std::uint64_t number, std::uint64_t value)
{
    if (!registers)
        return false;
    BBXThreadState& s = registers->threadState;
    // Must list registers in the same order as the switch in BBXDwarfUnwindGetRegisterValue, so
    // that a number reads and writes the same field.
    std::uint64_t* table[kBBXDwarfRegisterCount] = {&s.rax, &s.rdx, &s.rcx, &s.rbx, &s.rsi, &s.rdi,
                                                    &s.rbp, &s.rsp, &s.r8,  &s.r9,  &s.r10, &s.r11,
                                                    &s.r12, &s.r13, &s.r14, &s.r15, &s.rip};
    if (number >= kBBXDwarfRegisterCount) {
        BBX_WARN("Error: Unrecognized set register number %p", asPointer(number));
        return false;
    }
    *table[number] = value;
    return true;
}

// With a register rule the CFA is that register plus cfaOffset: rsp 0x7ffc0000 and offset 16 give
// 0x7ffc0010. An expression CFA is evaluated with 0 as its initial stack value.
bool BBXDwarfGetCFA(const BBXDwarfRegisterState* state, const BBXThreadContext* registers, std::uint64_t* cfa)
{
    if (!state || !registers || !cfa)
        return false;
    if (state->cfaRegister == kBBXDwarfCFAExpressionRegister) {
        if (!BBXDwarfEvalulateExpression(state->cfaExpression, state->expressionLimit, registers, 0, cfa)) {
            BBX_WARN("Error: failed to compute CFA expression");
            return false;
        }
        return true;
    }
    std::uint64_t base = 0;
    if (!BBXDwarfUnwindGetRegisterValue(registers, state->cfaRegister, &base))
        return false;
    *cfa = base + static_cast<std::uint64_t>(state->cfaOffset);
    return true;
}

namespace {

// With an unwind context, stack reads go through BBXUnwindReadStackWord; without one, memory is
// read directly.
bool readWord(BBXUnwindContext* context, std::uint64_t address, std::uint64_t* value)
{
    if (context)
        return BBXUnwindReadStackWord(context, static_cast<std::uintptr_t>(address), value);
    return BBXReadMemory(asPointer(address), value, sizeof *value);
}

} // namespace

// Turns one rule into the caller's value. Offset reads the word at CFA + offset, so offset -8 with
// CFA 0x7ffc0010 reads 0x7ffc0008; value-offset returns that address itself; register copies
// another callee register. The expression forms evaluate with the CFA pushed first, then either
// read memory at the result or return the result.
bool BBXDwarfGetSavedRegister(const BBXDwarfRegisterState* state, const BBXDwarfRegisterRule* rule,
                              std::uint64_t cfa, const BBXThreadContext* registers, BBXUnwindContext* context,
                              std::uint64_t* value)
{
    if (!state || !rule || !registers || !value)
        return false;
    std::uint64_t address = 0;
    switch (rule->kind) {
    case BBXDwarfRuleOffset:
        if (!readWord(context, cfa + rule->value, value)) {
            BBX_WARN("Error: Unable to read CFA value");
            return false;
        }
        return true;
    case BBXDwarfRuleValueOffset:
        *value = cfa + rule->value;
        return true;
    case BBXDwarfRuleRegister:
        return BBXDwarfUnwindGetRegisterValue(registers, rule->value, value);
    case BBXDwarfRuleExpression:
        if (!BBXDwarfEvalulateExpression(reinterpret_cast<const std::uint8_t*>(rule->value), state->expressionLimit,
                                         registers, cfa, &address)
            || !readWord(context, address, value)) {
            BBX_WARN("Error: Unable to read memory computed from expression");
            return false;
        }
        return true;
    case BBXDwarfRuleValueExpression:
        return BBXDwarfEvalulateExpression(reinterpret_cast<const std::uint8_t*>(rule->value),
                                           state->expressionLimit, registers, cfa, value);
    default:
        BBX_WARN("Error: Unrecognized register save location 0x%x", static_cast<unsigned>(rule->kind));
        return false;
    }
}

// Steps context->registers one frame up using state. It fails and sets endOfStack when the
// return-address rule is undefined, which marks the outermost frame. Otherwise every rule is read
// against the unmodified callee registers, and the caller's registers are written back only once
// all have succeeded.
bool BBXDwarfUnwindAssignRegisters(const BBXDwarfRegisterState* state, BBXUnwindContext* context,
                                   bool* endOfStack)
{
    if (!state || !context)
        return false;
    const BBXThreadContext& callee = context->registers;
    std::uint64_t cfa = 0;
    if (!BBXDwarfGetCFA(state, &callee, &cfa)) {
        BBX_WARN("Error: failed to get CFA");
        return false;
    }
    if (state->rules[kBBXDwarfReturnAddressRegister].kind == BBXDwarfRuleUndefined) {
        if (endOfStack)
            *endOfStack = true;
        return false;
    }
    // Every rule reads the callee's registers; the caller's are built on a
    // copy of the general registers (the walk changes nothing else).
    BBXThreadState caller = callee.threadState;
    std::uint64_t* const slots[kBBXDwarfRegisterCount] = {
        &caller.rax, &caller.rdx, &caller.rcx, &caller.rbx, &caller.rsi, &caller.rdi, &caller.rbp, &caller.rsp, &caller.r8,
        &caller.r9,  &caller.r10, &caller.r11, &caller.r12, &caller.r13, &caller.r14, &caller.r15, &caller.rip};
    for (std::uint64_t number = 0; number < kBBXDwarfRegisterCount; ++number) {
        const BBXDwarfRegisterRule& rule = state->rules[number];
        // Unchanged and undefined rules both leave the callee's value in the copy.
        if (rule.kind == BBXDwarfRuleUnchanged || rule.kind == BBXDwarfRuleUndefined)
            continue;
        std::uint64_t value = 0;
        if (!BBXDwarfGetSavedRegister(state, &rule, cfa, &callee, context, &value)) {
            BBX_WARN("Error: Unable to restore register value");
            return false;
        }
        *slots[number] = value;
    }
    // The stack pointer is the CFA unless a rule says otherwise.
    if (state->rules[kBBXDwarfStackPointerRegister].kind == BBXDwarfRuleUnchanged)
        caller.rsp = cfa;
    // A step that moves neither the pc nor the stack pointer would repeat forever, so it counts as
    // a failure.
    if (caller.rip == callee.threadState.rip && caller.rsp == callee.threadState.rsp) {
        BBX_WARN("Error: PC hasn't changed");
        return false;
    }
    // Only the general thread state is replaced; other parts of the context are left as they were.
    context->registers.threadState = caller;
    return true;
}

// Combines the two steps for one frame; reaching the outermost frame returns false without the
// error log, so callers tell it apart through endOfStack.
bool BBXDwarfUnwindComputeRegisters(const BBXDwarfCFIRecord* record, BBXUnwindContext* context, std::uint64_t pc,
                                    bool* endOfStack)
{
    if (!record || !context)
        return false;
    BBXDwarfRegisterState state;
    if (!BBXDwarfComputeRegisterState(record, pc, &state))
        return false;
    if (!BBXDwarfUnwindAssignRegisters(&state, context, endOfStack)) {
        if (!endOfStack || !*endOfStack)
            BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: Unable to assign DWARF registers\n");
        return false;
    }
    return true;
}

// The expression machine.

namespace {

// A null top marks a machine poisoned by an earlier overflow or underflow; every later operation
// then fails.
bool machineValid(const BBXDwarfExpressionMachine* machine)
{
    if (!machine || !machine->top) {
        return false;
    }
    if (machine->top < machine->stack || machine->top > machine->stack + kBBXDwarfExpressionStackSize) {
        BBX_WARN("Error: DWARF machine stack invalid");
        return false;
    }
    return true;
}

} // namespace

bool BBXDwarfExpressionStackPush(BBXDwarfExpressionMachine* machine, std::uint64_t value)
{
    if (!machineValid(machine))
        return false;
    // Pushing onto a full stack poisons the machine instead of writing past the array.
    if (machine->top == machine->stack + kBBXDwarfExpressionStackSize) {
        machine->top = nullptr;
        return false;
    }
    *machine->top++ = value;
    return true;
}

bool BBXDwarfExpressionStackPop(BBXDwarfExpressionMachine* machine, std::uint64_t* value)
{
    if (!machineValid(machine) || !value)
        return false;
    // Popping an empty stack poisons the machine in the same way.
    if (machine->top == machine->stack) {
        machine->top = nullptr;
        return false;
    }
    *value = *--machine->top;
    return true;
}

// Peek does not poison; an empty stack just fails.
bool BBXDwarfExpressionStackPeek(const BBXDwarfExpressionMachine* machine, std::uint64_t* value)
{
    if (!machineValid(machine) || !value || machine->top == machine->stack)
        return false;
    *value = machine->top[-1];
    return true;
}

// The expression must start before limit, and the initial value becomes the first stack entry,
// which is how the CFA reaches register-rule expressions.
bool BBXDwarfExpressionMachineInit(BBXDwarfExpressionMachine* machine, const std::uint8_t* expression,
                                   const std::uint8_t* limit, const BBXThreadContext* registers,
                                   std::uint64_t initialValue)
{
    if (!machine || !BBXIsValidPointer(expression) || !limit || expression >= limit || !registers)
        return false;
    machine->top = machine->stack;
    machine->start = expression;
    machine->cursor = expression;
    machine->end = limit;
    machine->registers = registers;
    return BBXDwarfExpressionStackPush(machine, initialValue);
}

// The expression begins with its ULEB128 length; start and end are narrowed to exactly that many
// bytes, so branches and the finish test work within the block. A zero length, or one running past
// the limit, fails.
bool BBXDwarfExpressionMachinePrepareForExecution(BBXDwarfExpressionMachine* machine)
{
    if (!machineValid(machine))
        return false;
    std::uint64_t length = 0;
    if (!BBXParseULEB128AndAdvance(&machine->cursor, machine->end, &length))
        return false;
    if (length == 0) {
        BBX_WARN("Error: DWARF expression length is zero");
        return false;
    }
    if (length > static_cast<std::uint64_t>(machine->end - machine->cursor))
        return false;
    machine->start = machine->cursor;
    machine->end = machine->cursor + length;
    return true;
}

// Finished once the cursor reaches end; a branch to exactly end therefore finishes the expression.
bool BBXDwarfExpressionMachineIsFinished(const BBXDwarfExpressionMachine* machine)
{
    return machine && machine->cursor >= machine->end;
}

namespace {

using Machine = BBXDwarfExpressionMachine;

bool pop2(Machine* m, std::uint64_t* a, std::uint64_t* b)
{
    // b is the top, a the entry below it.
    return BBXDwarfExpressionStackPop(m, b) && BBXDwarfExpressionStackPop(m, a);
}

// Pops the top as b and the entry below it as a, so minus computes a - b: pushing 10 then 3 gives
// 7. Division and the comparisons treat both operands as signed, and mod treats them as unsigned.
bool binary(Machine* m, std::uint8_t opcode)
{
    std::uint64_t a = 0, b = 0;
    if (!pop2(m, &a, &b))
        return false;
    const auto sa = static_cast<std::int64_t>(a);
    const auto sb = static_cast<std::int64_t>(b);
    std::uint64_t r = 0;
    switch (opcode) {
    case 0x1a: r = a & b; break;
    case 0x1b: // div, signed
        // Dividing by zero, or INT64_MIN by -1 (which overflows), fails instead of trapping.
        if (b == 0 || (sa == INT64_MIN && sb == -1))
            return false;
        r = static_cast<std::uint64_t>(sa / sb);
        break;
    case 0x1c: r = a - b; break;
    case 0x1d: // mod
        if (b == 0)
            return false;
        r = a % b;
        break;
    case 0x1e: r = a * b; break;
    case 0x21: r = a | b; break;
    case 0x22: r = a + b; break;
    // Shift amounts of 64 or more, which are undefined in C++, give 0 for the logical shifts and a
    // full sign fill for the arithmetic one.
    case 0x24: r = b >= 64 ? 0 : a << b; break;
    case 0x25: r = b >= 64 ? 0 : a >> b; break;
    case 0x26: r = static_cast<std::uint64_t>(sa >> (b >= 64 ? 63 : b)); break;
    case 0x27: r = a ^ b; break;
    case 0x29: r = sa == sb; break;
    case 0x2a: r = sa >= sb; break;
    case 0x2b: r = sa > sb; break;
    case 0x2c: r = sa <= sb; break;
    case 0x2d: r = sa < sb; break;
    case 0x2e: r = sa != sb; break;
    default: return false;
    }
    return BBXDwarfExpressionStackPush(m, r);
}

// Pushes the register's value plus a signed offset; the addition wraps, so an offset of -8
// subtracts 8.
bool readRegister(Machine* m, std::uint64_t number, std::int64_t offset)
{
    std::uint64_t value = 0;
    if (number >= kBBXDwarfRegisterCount) {
        BBX_WARN("Error: DW_OP_breg invalid register number");
        return false;
    }
    return BBXDwarfUnwindGetRegisterValue(m->registers, number, &value)
        && BBXDwarfExpressionStackPush(m, value + static_cast<std::uint64_t>(offset));
}

// The signed 2-byte offset counts from just after itself: with the cursor at block offset 5 after
// the read, offset -5 goes back to the first opcode. Targets outside [0, length] fail.
bool branch(Machine* m, bool taken)
{
    std::int16_t offset = 0;
    if (!parseFixed(&m->cursor, m->end, &offset))
        return false;
    if (!taken)
        return true;
    const std::ptrdiff_t position = (m->cursor - m->start) + offset;
    if (position < 0 || position > m->end - m->start)
        return false;
    m->cursor = m->start + position;
    return true;
}

// Signed constants shorter than 8 bytes are sign-extended, so const1s 0xFF pushes all ones;
// unsigned ones are zero-extended.
template <class T>
bool pushConstant(Machine* m)
{
    T value{};
    if (!parseFixed(&m->cursor, m->end, &value))
        return false;
    if constexpr (sizeof(T) < 8 && static_cast<T>(-1) < T{0})
        return BBXDwarfExpressionStackPush(m, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
    else
        return BBXDwarfExpressionStackPush(m, static_cast<std::uint64_t>(value));
}

} // namespace

// Runs exactly one opcode at the cursor, advancing past its operands; the cursor must lie inside
// the block.
bool BBXDwarfExpressionMachineExecuteNextOpcode(BBXDwarfExpressionMachine* machine)
{
    if (!machineValid(machine) || machine->cursor < machine->start || machine->cursor >= machine->end) {
        BBX_WARN("Error: DWARF machine pointers invalid");
        return false;
    }
    Machine* m = machine;
    const std::uint8_t opcode = *m->cursor++;
    BBX_TRACE("DW_OP 0x%x", static_cast<unsigned>(opcode));
    std::uint64_t a = 0, b = 0, c = 0;
    std::int64_t s = 0;
    // lit0 to lit31 push the opcode minus 0x30.
    if (opcode >= 0x30 && opcode <= 0x4f)
        return BBXDwarfExpressionStackPush(m, opcode - 0x30u);
    // breg0 to breg31 take a signed LEB128 offset; numbers past the tracked registers fail in
    // readRegister.
    if (opcode >= 0x70 && opcode <= 0x8f) {
        return BBXParseLEB128AndAdvance(&m->cursor, m->end, &s) && readRegister(m, opcode - 0x70u, s);
    }
    switch (opcode) {
    case 0x03: return pushConstant<std::uint64_t>(m); // addr
    // Reads a full 8-byte word at the popped address.
    case 0x06: // deref
        if (!BBXDwarfExpressionStackPop(m, &a))
            return false;
        if (!BBXReadMemory(asPointer(a), &b, sizeof b)) {
            BBX_WARN("Error: DW_OP_deref failed to read memory");
            return false;
        }
        return BBXDwarfExpressionStackPush(m, b);
    case 0x08: return pushConstant<std::uint8_t>(m);
    case 0x09: return pushConstant<std::int8_t>(m);
    case 0x0a: return pushConstant<std::uint16_t>(m);
    case 0x0b: return pushConstant<std::int16_t>(m);
    case 0x0c: return pushConstant<std::uint32_t>(m);
    case 0x0d: return pushConstant<std::int32_t>(m);
    case 0x0e: return pushConstant<std::uint64_t>(m);
    case 0x0f: return pushConstant<std::int64_t>(m);
    case 0x10: return BBXParseULEB128AndAdvance(&m->cursor, m->end, &a) && BBXDwarfExpressionStackPush(m, a);
    case 0x11:
        return BBXParseLEB128AndAdvance(&m->cursor, m->end, &s)
            && BBXDwarfExpressionStackPush(m, static_cast<std::uint64_t>(s));
    case 0x12: return BBXDwarfExpressionStackPeek(m, &a) && BBXDwarfExpressionStackPush(m, a); // dup
    case 0x13: return BBXDwarfExpressionStackPop(m, &a); // drop
    case 0x14: // over
        // Pushes a copy of the second entry, leaving both entries in place.
        if (m->top - m->stack < 2)
            return false;
        return BBXDwarfExpressionStackPush(m, m->top[-2]);
    case 0x15: { // pick
        std::uint8_t index = 0;
        // Index 0 copies the top; the index must be below the current depth.
        if (!parseFixed(&m->cursor, m->end, &index) || m->top - m->stack <= index)
            return false;
        return BBXDwarfExpressionStackPush(m, m->top[-1 - index]);
    }
    case 0x16: // swap
        return pop2(m, &a, &b) && BBXDwarfExpressionStackPush(m, b) && BBXDwarfExpressionStackPush(m, a);
    case 0x17: // rot: the top moves below the next two
        // With a, b, c from bottom to top, the result is c, a, b from bottom to top.
        return BBXDwarfExpressionStackPop(m, &c) && pop2(m, &a, &b) && BBXDwarfExpressionStackPush(m, c)
            && BBXDwarfExpressionStackPush(m, a) && BBXDwarfExpressionStackPush(m, b);
    case 0x19: // abs
        if (!BBXDwarfExpressionStackPop(m, &a))
            return false;
        s = static_cast<std::int64_t>(a);
        // Negating with 0 - a leaves INT64_MIN as it is instead of overflowing.
        return BBXDwarfExpressionStackPush(m, s < 0 ? 0 - a : a);
    case 0x1f: return BBXDwarfExpressionStackPop(m, &a) && BBXDwarfExpressionStackPush(m, 0 - a); // neg
    case 0x20: return BBXDwarfExpressionStackPop(m, &a) && BBXDwarfExpressionStackPush(m, ~a);    // not
    case 0x23: // plus_uconst
        return BBXDwarfExpressionStackPop(m, &a) && BBXParseULEB128AndAdvance(&m->cursor, m->end, &b)
            && BBXDwarfExpressionStackPush(m, a + b);
    case 0x28: // bra
        // Pops the condition and branches only when it is non-zero; the offset is read either way.
        return BBXDwarfExpressionStackPop(m, &a) && branch(m, a != 0);
    case 0x2f: return branch(m, true); // skip
    case 0x1a: case 0x1b: case 0x1c: case 0x1d: case 0x1e: case 0x21: case 0x22: case 0x24: case 0x25:
    case 0x26: case 0x27: case 0x29: case 0x2a: case 0x2b: case 0x2c: case 0x2d: case 0x2e:
        return binary(m, opcode);
    case 0x92: // bregx
        return BBXParseULEB128AndAdvance(&m->cursor, m->end, &a) && BBXParseLEB128AndAdvance(&m->cursor, m->end, &s)
            && readRegister(m, a, s);
    case 0x94: { // deref_size
        std::uint8_t size = 0;
        if (!BBXDwarfExpressionStackPop(m, &a) || !parseFixed(&m->cursor, m->end, &size))
            return false;
        // b is zeroed first and the bytes land in its low end on a little-endian host, so a 4-byte
        // read zero-extends.
        if (size != 1 && size != 2 && size != 4 && size != 8) {
            BBX_WARN("Error: unrecognized DW_OP_deref_size argument %x", static_cast<unsigned>(size));
            return false;
        }
        b = 0;
        if (!BBXReadMemory(asPointer(a), &b, size)) {
            BBX_WARN("Error: DW_OP_deref failed to read memory");
            return false;
        }
        return BBXDwarfExpressionStackPush(m, b);
    }
    case 0x96: return true; // nop
    default:
        BBX_WARN("Error: Unrecognized DWARF expression opcode 0x%x", static_cast<unsigned>(opcode));
        return false;
    }
}

// The result is the top entry and is only available once the cursor has reached end.
bool BBXDwarfExpressionMachineGetResult(const BBXDwarfExpressionMachine* machine, std::uint64_t* result)
{
    if (!BBXDwarfExpressionMachineIsFinished(machine)) {
        BBX_WARN("Error: DWARF expression hasn't completed execution");
        return false;
    }
    return BBXDwarfExpressionStackPeek(machine, result);
}

// Evaluates one expression block starting at its length field, with initialValue pushed first;
// limit bounds the length check.
bool BBXDwarfEvalulateExpression(const std::uint8_t* expression, const std::uint8_t* limit,
                                 const BBXThreadContext* registers, std::uint64_t initialValue,
                                 std::uint64_t* result)
{
    BBX_TRACE("starting at %p with initial value %p", static_cast<const void*>(expression), asPointer(initialValue));
    BBXDwarfExpressionMachine machine;
    if (!BBXDwarfExpressionMachineInit(&machine, expression, limit, registers, initialValue)) {
        BBX_WARN("Error: unable to init DWARF expression machine");
        return false;
    }
    if (!BBXDwarfExpressionMachinePrepareForExecution(&machine)) {
        BBX_WARN("Error: unable to prepare for execution");
        return false;
    }
    // Branches can loop; an expression that runs longer than any real one
    // is refused.
    std::uint32_t steps = 0;
    while (!BBXDwarfExpressionMachineIsFinished(&machine)) {
        if (++steps > 10000 || !BBXDwarfExpressionMachineExecuteNextOpcode(&machine)) {
            BBX_WARN("Error: failed to execute DWARF machine opcode");
            return false;
        }
    }
    if (!BBXDwarfExpressionMachineGetResult(&machine, result)) {
        BBX_WARN("Error: failed to get DWARF expression result");
        return false;
    }
    BBX_TRACE("successfully computed expression result");
    return true;
}
