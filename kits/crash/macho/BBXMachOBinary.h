#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kits/crash/macho/BBXMachOSlice.h"
#include "kits/crash/macho/TRSMachO.h"

// A file read into memory (TRSMachOOpenFile), with its slices; released when
// destroyed. Null for a file that cannot be read, a fat file whose table is
// malformed, or a Mach-O slice whose header or load commands are malformed.
// A file that is no Mach-O image at all (an ELF executable, any other bytes of
// at least 16) is not refused: it reads as one slice of CPU type 0 with no
// UUID, libraries or versions, as the main executable does on Linux.
class BBXMachOBinary {
public:
    static std::unique_ptr<BBXMachOBinary> MachOBinaryWithPath(const std::string& path);
    // Null when the file cannot be read, or is malformed (see above).
    static std::unique_ptr<BBXMachOBinary> initWithURL(const std::filesystem::path& url);
    ~BBXMachOBinary();
    BBXMachOBinary(const BBXMachOBinary&) = delete;
    BBXMachOBinary& operator=(const BBXMachOBinary&) = delete;

    const std::filesystem::path& URL() const { return url_; }
    std::string path() const { return url_.string(); }
    const std::vector<BBXMachOSlice>& slices() const { return slices_; }
    // SHA-1 (40 lower-case hex digits) of the slices' UUID strings appended in
    // the order of their architecture names.
    const std::string& instanceIdentifier() const { return instanceIdentifier_; }

    // The block gets each slice's UUID and architecture name, in file order.
    void enumerateUUIDs(const std::function<void(const std::string& uuid, const std::string& architecture)>& block) const;
    // The first slice of that architecture name; null when there is none.
    const BBXMachOSlice* sliceForArchitecture(std::string_view architecture) const;

private:
    BBXMachOBinary() = default;

    std::filesystem::path url_;
    BBXMachOFile file_;
    std::vector<BBXMachOSlice> slices_;
    std::string instanceIdentifier_;
};
