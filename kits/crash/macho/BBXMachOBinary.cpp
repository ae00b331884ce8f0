/*
 * Loads a file into memory, splits it into slices and parses each slice into a BBXMachOSlice. It
 * then derives one identifier for the whole binary from the slices' UUIDs. Construction is
 * all-or-nothing: a read failure, a malformed fat table or any malformed slice yields null. The
 * slices point into the file's memory, which the destructor releases, so they cannot outlive the
 * binary.
 */
#include "kits/crash/macho/BBXMachOBinary.h"

#include <algorithm>

#include "os/base/Hash.h"

std::unique_ptr<BBXMachOBinary> BBXMachOBinary::MachOBinaryWithPath(const std::string& path) {
    return initWithURL(path);
}

std::unique_ptr<BBXMachOBinary> BBXMachOBinary::initWithURL(const std::filesystem::path& url) {
    // A plain new is used because the constructor is private, which make_unique cannot reach.
    std::unique_ptr<BBXMachOBinary> binary(new BBXMachOBinary);
    binary->url_ = url;
    if (!TRSMachOOpenFile(&binary->file_, url.c_str()))
        return nullptr;
    bool malformed = false;
    // The slice walk cannot be stopped early, so a failed slice only sets a flag and the whole
    // binary is refused afterwards.
    const bool enumerated = TRSMachOEnumerateSlices(&binary->file_, [&](BBXMachOSliceStruct slice) {
        if (std::optional<BBXMachOSlice> made = BBXMachOSlice::initWithSlice(slice))
            binary->slices_.push_back(std::move(*made));
        else
            malformed = true;
    });
    if (!enumerated || malformed)
        return nullptr;

    // The pointers stay valid because slices_ gets no more elements after enumeration.
    std::vector<const BBXMachOSlice*> sorted;
    for (const BBXMachOSlice& slice : binary->slices_)
        sorted.push_back(&slice);
    // Sorting by architecture name makes the identifier independent of slice order in the file: a
    // fat file holding slices A and B hashes the same whether A or B comes first. The stable sort
    // keeps file order among slices with equal names.
    std::stable_sort(sorted.begin(), sorted.end(), [](const BBXMachOSlice* a, const BBXMachOSlice* b) {
        return a->architectureName() < b->architectureName();
    });
    std::string uuids;
    for (const BBXMachOSlice* slice : sorted)
        uuids += slice->uuid();
    binary->instanceIdentifier_ = os::hash::hexString(os::hash::sha1(uuids));
    return binary;
}

BBXMachOBinary::~BBXMachOBinary() {
    TRSMachOCloseFile(&file_);
}

void BBXMachOBinary::enumerateUUIDs(
    const std::function<void(const std::string& uuid, const std::string& architecture)>& block) const {
    for (const BBXMachOSlice& slice : slices_)
        block(slice.uuid(), slice.architectureName());
}

const BBXMachOSlice* BBXMachOBinary::sliceForArchitecture(std::string_view architecture) const {
    for (const BBXMachOSlice& slice : slices_) {
        if (slice.architectureName() == architecture)
            return &slice;
    }
    return nullptr;
}
