/*
 * Checks the object layer over the Mach-O reader against the committed fixtures and their JSON
 * facts: BBXMachOBinary's slices, UUIDs, dylibs, versions and instance identifier, and BBXdSYM
 * bundles. Binaries are opened by string path (MachOBinaryWithPath) or by filesystem path
 * (initWithURL). A failed open is always expected to give a null pointer rather than an empty
 * object. dSYM bundles are not named directly but found by scanning the fixture folder for a
 * bundle whose binary carries a given slice UUID. The bundle-layout tests build .dSYM folders in a
 * temporary directory from BBXdSYM::kDWARFDirectory and kInfoPlist.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <utility>

#include "kits/crash/macho/BBXCodeMapping.h"
#include "kits/crash/macho/BBXMachOBinary.h"
#include "kits/crash/macho/BBXdSYM.h"
#include "os/base/Hash.h"
#include "tests/kits/crash/macho/MachOFixtures.h"

using namespace kestrin::testing::macho;
namespace fs = std::filesystem;

// For each well-formed fixture, every slice must match the facts, in the same order in which the
// file lists its slices.
TEST(BBXMachOBinary, SlicesOfEveryFixture) {
    for (const std::string& name : kFixtures) {
        SCOPED_TRACE(name);
        const os::Value expected = facts(name);
        std::unique_ptr<BBXMachOBinary> binary = BBXMachOBinary::MachOBinaryWithPath(fixture(name).string());
        ASSERT_TRUE(binary);
        EXPECT_EQ(binary->path(), fixture(name).string());
        ASSERT_EQ(binary->slices().size(), expected["slices"].count());

        std::vector<std::pair<std::string, std::string>> byArchitecture;
        std::vector<std::pair<std::string, std::string>> enumerated;
        // enumerateUUIDs is expected to report one (uuid, architecture) pair per slice, in slice
        // order, which the loop below checks index by index.
        binary->enumerateUUIDs([&](const std::string& uuid, const std::string& architecture) {
            enumerated.emplace_back(uuid, architecture);
        });
        for (std::size_t i = 0; i < binary->slices().size(); ++i) {
            const BBXMachOSlice& slice = binary->slices()[i];
            const os::Value& facts = expected["slices"][i];
            EXPECT_EQ(slice.architectureName(), text(facts["architecture"]));
            EXPECT_EQ(slice.uuid(), text(facts["uuid"]));
            EXPECT_EQ(slice.linkedDylibs(), strings(facts["dylibs"]));
            const ExpectedVersions versions = expectedVersions(facts);
            EXPECT_EQ(TRSMachOSliceVersionString(slice.minimumOSVersion()), versions.minimumOS);
            EXPECT_EQ(TRSMachOSliceVersionString(slice.linkedSDKVersion()), versions.sdk);
            // Looking a slice up by its own architecture name must give back a slice with the same
            // UUID.
            EXPECT_EQ(binary->sliceForArchitecture(slice.architectureName())->uuid(), slice.uuid());
            byArchitecture.emplace_back(text(facts["architecture"]), text(facts["uuid"]));
            // Guards the index, so too few callbacks fail the test instead of reading past the
            // vector.
            ASSERT_LT(i, enumerated.size());
            EXPECT_EQ(enumerated[i], std::make_pair(slice.uuid(), slice.architectureName()));
        }

        // The instance identifier: SHA-1 of the UUIDs in architecture order.
        std::stable_sort(byArchitecture.begin(), byArchitecture.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string uuids;
        for (const auto& [architecture, uuid] : byArchitecture)
            uuids += uuid;
        // The identifier is the hex SHA-1 of the concatenated UUID strings, not of the raw UUID
        // bytes.
        EXPECT_EQ(binary->instanceIdentifier(), os::hash::hexString(os::hash::sha1(uuids)));
        // No fixture is expected to carry an armv7k slice, so this lookup must miss and answer
        // nullptr.
        EXPECT_EQ(binary->sliceForArchitecture("armv7k"), nullptr);
    }
}

// A universal file's identifier does not depend on the order of its slices:
// "legacy" lists ppc before i386.
TEST(BBXMachOBinary, InstanceIdentifierSortsByArchitecture) {
    std::unique_ptr<BBXMachOBinary> legacy = BBXMachOBinary::initWithURL(fixture("legacy"));
    std::unique_ptr<BBXMachOBinary> i386 = BBXMachOBinary::initWithURL(fixture("i386"));
    std::unique_ptr<BBXMachOBinary> ppc = BBXMachOBinary::initWithURL(fixture("ppc"));
    ASSERT_TRUE(legacy && i386 && ppc);
    ASSERT_EQ(legacy->slices()[0].architectureName(), "ppc");
    EXPECT_EQ(legacy->instanceIdentifier(),
              os::hash::hexString(os::hash::sha1(i386->slices()[0].uuid() + ppc->slices()[0].uuid())));
    // A SHA-1 digest is 20 bytes, so its hex string is 40 characters.
    EXPECT_EQ(legacy->instanceIdentifier().size(), 40u);
}

TEST(BBXMachOBinary, MalformedOrMissingFilesGiveNothing) {
    for (const std::string& name : kMalformed)
        EXPECT_FALSE(BBXMachOBinary::initWithURL(fixture("malformed") / name)) << name;
    EXPECT_FALSE(BBXMachOBinary::initWithURL(fixture("no-such-file")));
    // An empty name resolves to the fixture directory itself, so opening a directory must fail as
    // well.
    EXPECT_FALSE(BBXMachOBinary::initWithURL(fixture("")));
}

// An ELF file is no Mach-O image, but no malformed one either.
TEST(BBXMachOBinary, ElfFileIsOneUnnamedSlice) {
    // The running test binary: the reader is expected to accept a non-Mach-O file as a single
    // slice with no UUID and no dylibs.
    std::unique_ptr<BBXMachOBinary> binary = BBXMachOBinary::initWithURL("/proc/self/exe");
    ASSERT_TRUE(binary);
    ASSERT_EQ(binary->slices().size(), 1u);
    EXPECT_EQ(binary->slices()[0].architectureName(), "unknown");
    EXPECT_EQ(binary->slices()[0].uuid(), "");
    EXPECT_TRUE(binary->slices()[0].linkedDylibs().empty());
}

namespace {

// The dSYM in `folder` whose binary has a slice with this UUID.
std::unique_ptr<BBXdSYM> findDSYM(const fs::path& folder, const std::string& uuid) {
    // Only the folder's top level is scanned, and the order is the filesystem's; if two bundles
    // matched, either could be returned.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".dSYM")
            continue;
        std::unique_ptr<BBXdSYM> dsym = BBXdSYM::dSYMWithURL(entry.path());
        if (!dsym)
            continue;
        bool matches = false;
        // The flag is OR-ed over every reported UUID, so a match in any slice of a universal
        // binary counts.
        dsym->enumerateUUIDs([&](const std::string& candidate, const std::string&) { matches |= candidate == uuid; });
        if (matches)
            return dsym;
    }
    return nullptr;
}

} // namespace

TEST(BBXdSYM, BundlesAreFoundByTheirBinariesUUIDs) {
    for (const char* name : {"hello", "universal"}) {
        SCOPED_TRACE(name);
        const os::Value expected = facts(std::string(name) + ".dSYM");
        std::unique_ptr<BBXMachOBinary> binary = BBXMachOBinary::initWithURL(fixture(name));
        ASSERT_TRUE(binary);
        ASSERT_EQ(binary->slices().size(), expected["uuids"].count());
        for (std::size_t i = 0; i < binary->slices().size(); ++i) {
            const BBXMachOSlice& slice = binary->slices()[i];
            // The dSYM fixture's facts must list the binary's slice UUIDs in slice order, which is
            // what lets each slice's UUID locate its bundle.
            EXPECT_EQ(text(expected["uuids"][i]["uuid"]), slice.uuid()) << "dsymutil kept the binary's UUID";
            std::unique_ptr<BBXdSYM> dsym = findDSYM(fixture(""), slice.uuid());
            ASSERT_TRUE(dsym);
            EXPECT_EQ(dsym->bundleURL().filename(), std::string(name) + ".dSYM");
            EXPECT_EQ(dsym->bundleIdentifier(), name);
            EXPECT_EQ(dsym->bundleVersion(), "1");
            EXPECT_EQ(dsym->shortBundleVersion(), "1.0");
            // The executable sits at the path inside the bundle that the facts' "binary" entry
            // gives.
            EXPECT_EQ(dsym->executableURL(), fixture(std::string(name) + ".dSYM") / text(expected["binary"]));
            // The DWARF binary inside the bundle must have a slice of the same architecture and
            // UUID as the original binary.
            const BBXMachOSlice* dwarf = dsym->binary().sliceForArchitecture(text(expected["uuids"][i]["architecture"]));
            ASSERT_NE(dwarf, nullptr);
            EXPECT_EQ(dwarf->uuid(), slice.uuid());
        }
    }
    EXPECT_FALSE(findDSYM(fixture(""), "00000000000000000000000000000000"));
}

TEST(BBXdSYM, BundlesWithoutAReadableBinaryGiveNothing) {
    const fs::path folder = kestrin::testing::makeTemporaryDirectory();
    const fs::path bundle = folder / "Empty.dSYM";
    // An empty DWARF folder: there is no binary to read.
    fs::create_directories(bundle / BBXdSYM::kDWARFDirectory);
    EXPECT_FALSE(BBXdSYM::initWithURL(bundle)) << "empty DWARF folder";

    // A four-byte text file under a dot-name is not enough to make a dSYM.
    std::ofstream(bundle / BBXdSYM::kDWARFDirectory / ".DS_Store") << "Bud1";
    EXPECT_FALSE(BBXdSYM::initWithURL(bundle)) << "only a hidden file";

    // A malformed Mach-O under the bundle's name is rejected, just as BBXMachOBinary rejects it.
    fs::copy_file(fixture("malformed/cmdsize-zero"), bundle / BBXdSYM::kDWARFDirectory / "Empty");
    EXPECT_FALSE(BBXdSYM::initWithURL(bundle)) << "a malformed binary";

    EXPECT_FALSE(BBXdSYM::initWithURL(folder / "Missing.dSYM"));
    // The path names a regular file, not a bundle directory.
    EXPECT_FALSE(BBXdSYM::initWithURL(fixture("hello"))) << "a file, not a bundle";
    const fs::path noDWARF = folder / "NoDWARF.dSYM";
    // Contents exists but has no DWARF folder under it.
    fs::create_directories(noDWARF / "Contents");
    EXPECT_FALSE(BBXdSYM::initWithURL(noDWARF));
}

// Only the dSYM prefix is taken off an identifier; a bundle without an
// Info.plist has empty values.
TEST(BBXdSYM, BundleIdentifier) {
    const fs::path folder = kestrin::testing::makeTemporaryDirectory();
    // Only a leading "com.apple.xcode.dsym." is stripped; in the third case that text sits after
    // "org.", so the identifier stays unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"com.apple.xcode.dsym.com.vorlane.kestrin", "com.vorlane.kestrin"},
        {"com.vorlane.kestrin", "com.vorlane.kestrin"},
        {"org.com.apple.xcode.dsym.x", "org.com.apple.xcode.dsym.x"},
    };
    int index = 0;
    for (const auto& [identifier, expected] : cases) {
        // Each case gets its own bundle (B0.dSYM, B1.dSYM, and so on) so the Info.plist files do
        // not overwrite each other.
        const fs::path bundle = folder / ("B" + std::to_string(index++) + ".dSYM");
        fs::create_directories(bundle / BBXdSYM::kDWARFDirectory);
        // The DWARF folder needs a readable binary, or initWithURL fails before the plist is read.
        fs::copy_file(fixture("modern"), bundle / BBXdSYM::kDWARFDirectory / "modern");
        os::Value info = os::Value::dictionary({{"CFBundleIdentifier", identifier}});
        std::ofstream(bundle / BBXdSYM::kInfoPlist) << info.toXMLPropertyList().value();
        std::unique_ptr<BBXdSYM> dsym = BBXdSYM::initWithURL(bundle);
        ASSERT_TRUE(dsym);
        EXPECT_EQ(dsym->bundleIdentifier(), expected);
    }
    // Without an Info.plist, opening still succeeds and the bundle values come back empty.
    const fs::path bare = folder / "Bare.dSYM";
    fs::create_directories(bare / BBXdSYM::kDWARFDirectory);
    fs::copy_file(fixture("modern"), bare / BBXdSYM::kDWARFDirectory / "modern");
    std::unique_ptr<BBXdSYM> dsym = BBXdSYM::initWithURL(bare);
    ASSERT_TRUE(dsym);
    EXPECT_EQ(dsym->bundleIdentifier(), "");
    EXPECT_EQ(dsym->bundleVersion(), "");
}

TEST(BBXCodeMapping, KeepsItsURL) {
    // A mapping made from a URL alone reports source 0 and an empty source name.
    std::unique_ptr<BBXCodeMapping> mapping = BBXCodeMapping::mappingWithURL(fixture("hello.dSYM"));
    EXPECT_EQ(mapping->URL(), fixture("hello.dSYM"));
    EXPECT_EQ(mapping->source(), 0);
    EXPECT_EQ(mapping->sourceName(), "");
}
