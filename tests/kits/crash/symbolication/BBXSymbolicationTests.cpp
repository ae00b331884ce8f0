/*
 * Tests the crash symbol resolver and report processing against a small shared object: the suite
 * strips a copy of the fixture, dlopens it, and stores its debug info under a build-id path in a
 * debug root of its own. Each test writes binary-image records, one JSON object per line with
 * path, uuid, base and size, where each base is shifted by kShift. It then asks BBXSymbolResolver
 * to name addresses built from nm's function starts plus that shifted base. The cases cover
 * build-id matching, debug-file lookup, unloads, strict record parsing, fallback to the loader's
 * exports, no debuginfod traffic, demangling, and the .symbolicated file written beside a report's
 * signal record. SetUpTestSuite must run first, because every helper reads the static pointers it
 * fills.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <libelf.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "kits/crash/BBXInternalReport.h"
#include "kits/crash/core/BBXFileReader.h"
#include "kits/crash/symbolication/BBXDemangle.h"
#include "kits/crash/symbolication/BBXProcessReportOperation.h"
#include "kits/crash/symbolication/BBXSymbolResolver.h"
#include "tests/kits/crash/unwind/UnwindTestImages.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;
using kestrin::testing::commandOutput;

namespace {

// Mangled name of the fixture's internal-linkage function: the stripped copy has no .symtab, so
// this name can come only from the debug file.
constexpr const char* kStatic = "_ZL13fixtureStatici";
// extern "C" and default visibility, so the name is unmangled and stays in the stripped copy's
// dynamic symbol table.
constexpr const char* kExported = "fixture_exported";
constexpr const char* kNamespaced = "_ZN7fixture10namespacedEi";
// Recorded bases lie this far from where the images are loaded now, as they
// do from one launch to the next.
constexpr std::uint64_t kShift = 0x7000000;

// Renders bytes as lowercase hex, two digits each; for example {0x0a, 0xff} gives "0aff", the same
// form that record uuids and build-id paths use.
std::string hex(const void* bytes, std::size_t count)
{
    std::ostringstream out;
    for (std::size_t i = 0; i < count; ++i) {
        char pair[3];
        // The cast to unsigned char makes bytes above 0x7f print as two digits, not as a
        // sign-extended value.
        std::snprintf(pair, sizeof pair, "%02x", static_cast<const unsigned char*>(bytes)[i]);
        out << pair;
    }
    return out.str();
}

// Reads the GNU build-id note with libdw's dwelf helper and returns it as hex, or an empty string
// when there is no note or no ELF handle.
std::string buildIdOf(const fs::path& path)
{
    // libelf requires elf_version before elf_begin, or elf_begin fails.
    elf_version(EV_CURRENT);
    const int fd = ::open(path.c_str(), O_RDONLY);
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    const void* bytes = nullptr;
    // count is the note's length in bytes; -1 stands for the case where the file could not be
    // opened as ELF.
    const ssize_t count = elf ? dwelf_elf_gnu_build_id(elf, &bytes) : -1;
    std::string id = count > 0 ? hex(bytes, static_cast<std::size_t>(count)) : "";
    if (elf)
        elf_end(elf);
    ::close(fd);
    return id;
}

// A fatal assertion in a void helper returns only from the helper, so callers keep running after a
// failed command.
void run(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Function starts by name, as binutils nm reads the unstripped object.
std::map<std::string, std::uint64_t> nmStarts(const fs::path& path)
{
    std::map<std::string, std::uint64_t> starts;
    // nm prints "value type name" for each defined symbol, with the value in hex; these link-time
    // values are what recorded() adds to an image base.
    std::istringstream lines(commandOutput("nm --defined-only '" + path.string() + "'"));
    std::string value, type, name;
    while (lines >> value >> type >> name) {
        // Only local (t) and global (T) text symbols count, so data symbols never become function
        // starts.
        if (type == "t" || type == "T")
            starts[name] = std::stoull(value, nullptr, 16);
    }
    return starts;
}

// The function nm lists just before `start`.
std::string precedingFunction(const std::map<std::string, std::uint64_t>& starts, std::uint64_t start)
{
    // Takes the greatest start strictly below `start`. For example, with a at 0x1000, b at 0x1040
    // and c at 0x1080, a start of 0x1080 gives b. Returns an empty string when nothing lies below.
    std::string best;
    std::uint64_t bestStart = 0;
    for (const auto& [name, value] : starts) {
        if (value < start && value >= bestStart) {
            best = name;
            bestStart = value;
        }
    }
    return best;
}

// Builds one record line, for example {"load":{"path":"/x","uuid":"ab…","base":4096,"size":8192}};
// nothing is escaped, so the path must hold no quotes or backslashes.
std::string loadLine(const char* section, const std::string& path, const std::string& uuid, std::uint64_t base,
                     std::uint64_t size)
{
    return std::string("{\"") + section + "\":{\"path\":\"" + path + "\",\"uuid\":\"" + uuid +
           "\",\"base\":" + std::to_string(base) + ",\"size\":" + std::to_string(size) + "}}";
}

void writeLines(const fs::path& path, const std::vector<std::string>& lines)
{
    // Truncating makes a rewritten file hold only the new lines, each ending in a newline.
    std::ofstream out(path, std::ios::trunc);
    for (const auto& line : lines)
        out << line << "\n";
}

// The fixture's stripped copy, loaded, and its debug file under a debug root
// of the test's.
class BBXSymbolicationTests : public ::testing::Test {
protected:
    // These objects are allocated once and never freed, so their paths stay valid for every test
    // in the process.
    static void SetUpTestSuite()
    {
        directory_ = new fs::path(kestrin::testing::makeTemporaryDirectory("symbolication"));
        const fs::path original = SYMBOLICATION_FIXTURE_PATH;
        stripped_ = new fs::path(*directory_ / "libstripped.so");
        // Strips every symbol table except the dynamic one, so only exported names survive in the
        // loaded copy.
        run("objcopy --strip-all '" + original.string() + "' '" + stripped_->string() + "'");
        buildId_ = new std::string(buildIdOf(original));
        // A 20-byte build id gives 40 hex digits; the .build-id path below splits them into the
        // first 2 and the remaining 38.
        ASSERT_EQ(buildId_->size(), 40u);
        debugRoot_ = new fs::path(*directory_ / "debug");
        // For example, an id "ab12…" maps to debug/.build-id/ab/12….debug.
        const fs::path debugFile = *debugRoot_ / ".build-id" / buildId_->substr(0, 2) / (buildId_->substr(2) + ".debug");
        fs::create_directories(debugFile.parent_path());
        run("objcopy --only-keep-debug '" + original.string() + "' '" + debugFile.string() + "'");
        // Starts are read from the unstripped original, because nm finds no symbol table in the
        // stripped copy.
        starts_ = new std::map<std::string, std::uint64_t>(nmStarts(original));
        // The handle is never closed, so the image stays mapped and findTestImage can report its
        // live base and size.
        ASSERT_TRUE(dlopen(stripped_->c_str(), RTLD_NOW | RTLD_LOCAL));
        image_ = new kestrin::testing::TestImage(kestrin::testing::findTestImage("/libstripped.so"));
        ASSERT_NE(image_->base, 0u);
    }

    // Records carry the first 32 hex digits (16 bytes) of the build id, not all 40.
    static std::string uuid() { return buildId_->substr(0, 32); }
    // The recorded base never equals the live one, so resolving cannot work by chance through the
    // current mapping.
    static std::uint64_t recordedBase() { return image_->base + kShift; }
    // The address of the fixture's function in the crashed launch.
    static std::uint64_t recorded(const char* name, std::uint64_t plus = 0) { return recordedBase() + starts_->at(name) + plus; }

    fs::path writeImages(const std::vector<std::string>& lines)
    {
        // Each call uses a fresh directory, so every record file stands alone and has the name the
        // resolver expects.
        const fs::path path = kestrin::testing::makeTemporaryDirectory("images") / BBXInternalReport::kBinaryImagesFileName;
        writeLines(path, lines);
        return path;
    }
    // A record for the stripped copy with its true uuid at the shifted base and its live size.
    std::string strippedLoad(const char* section = "load")
    {
        return loadLine(section, stripped_->string(), uuid(), recordedBase(), image_->size);
    }

    static inline fs::path* directory_;
    static inline fs::path* stripped_;
    static inline fs::path* debugRoot_;
    static inline std::string* buildId_;
    static inline std::map<std::string, std::uint64_t>* starts_;
    static inline kestrin::testing::TestImage* image_;
};

TEST_F(BBXSymbolicationTests, NamesFramesOfTheLoadedImageWithTheSameBuildId)
{
    // One address to resolve; an empty rawSymbol means no frame is expected.
    struct Case {
        const char* what;
        std::string uuid;
        std::uint64_t address;
        // Tells the resolver whether the address is a return address, which changes the answer at
        // a function start.
        bool returnAddress;
        std::string rawSymbol; // empty: unresolved
        std::uint64_t offset;
    };
    const std::uint64_t namespacedStart = recorded(kNamespaced);
    // The return-address case needs a function before the namespaced one, or it has nothing to
    // expect.
    const std::string preceding = precedingFunction(*starts_, starts_->at(kNamespaced));
    ASSERT_FALSE(preceding.empty());
    // "not loaded" lies 16 bytes past the image's end. "another version" uses the right path but a
    // uuid of all 'a', so the build ids differ and nothing is named. In the preceding-function
    // case, the offset is the distance between the two starts.
    const Case cases[] = {
        {"not loaded", uuid(), recordedBase() + image_->size + 16, true, "", 0},
        {"loaded in another version", std::string(32, 'a'), recorded(kExported, 4), true, "", 0},
        {"static, from the debug file", uuid(), recorded(kStatic, 4), true, kStatic, 4},
        {"exported", uuid(), recorded(kExported, 3), true, kExported, 3},
        {"namespaced", uuid(), recorded(kNamespaced, 1), false, kNamespaced, 1},
        {"a return address at a start: the preceding function", uuid(), namespacedStart, true, preceding,
         starts_->at(kNamespaced) - starts_->at(preceding)},
        {"a thread's first frame at a start: its own function", uuid(), namespacedStart, false, kNamespaced, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new resolver, so no case sees images or caches left by another.
        BBXSymbolResolver resolver(debugRoot_->string());
        ASSERT_TRUE(resolver.loadBinaryImagesFromFile(
            writeImages({loadLine("load", stripped_->string(), c.uuid, recordedBase(), image_->size)})));
        auto frame = resolver.frameForAddress(c.address, c.returnAddress);
        if (c.rawSymbol.empty()) {
            EXPECT_FALSE(frame);
            continue;
        }
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->rawSymbol, c.rawSymbol);
        EXPECT_EQ(frame->offset, c.offset);
        EXPECT_EQ(frame->library, "libstripped.so");
        // The frame keeps the address it was asked about, without adjustment.
        EXPECT_EQ(frame->address, c.address);
    }
}

TEST_F(BBXSymbolicationTests, UsesOnlyADebugFileWithTheImagesBuildId)
{
    // A debug file of another object at the image's build-id path.
    const fs::path root = kestrin::testing::makeTemporaryDirectory("foreign-debug");
    const fs::path path = root / ".build-id" / buildId_->substr(0, 2) / (buildId_->substr(2) + ".debug");
    fs::create_directories(path.parent_path());
    // /proc/self/exe is this test program, so the debug file sits at the right path but holds
    // another build id.
    run("objcopy --only-keep-debug /proc/self/exe '" + path.string() + "'");
    // The empty root is the case of no debug root at all; in both cases the exported name must
    // still resolve.
    for (const fs::path& debugRoot : {root, fs::path()}) {
        SCOPED_TRACE(debugRoot.string());
        BBXSymbolResolver resolver(debugRoot.string());
        ASSERT_TRUE(resolver.loadBinaryImagesFromFile(writeImages({strippedLoad()})));
        const auto frame = resolver.frameForAddress(recorded(kStatic, 4));
        // Passes when the static address is unnamed or named as something else, but never as the
        // static function.
        EXPECT_TRUE(!frame || frame->rawSymbol != kStatic);
        const auto exported = resolver.frameForAddress(recorded(kExported, 4));
        ASSERT_TRUE(exported);
        EXPECT_EQ(exported->rawSymbol, kExported);
    }
}

TEST_F(BBXSymbolicationTests, AnUnloadDropsTheEarlierLoadAtItsBase)
{
    // Another library was loaded at the same base first, then closed.
    const std::string gone = loadLine("load", "/gone/libgone.so", std::string(32, 'b'), recordedBase(), image_->size);
    const std::string unload = loadLine("unload", "/gone/libgone.so", std::string(32, 'b'), recordedBase(), image_->size);
    BBXSymbolResolver resolver(debugRoot_->string());
    ASSERT_TRUE(resolver.loadBinaryImagesFromFile(writeImages({gone, unload, strippedLoad()})));
    // The unload removed the earlier record at that base, leaving only the stripped copy.
    ASSERT_EQ(resolver.binaryImages().size(), 1u);
    const auto frame = resolver.frameForAddress(recorded(kExported, 4));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->rawSymbol, kExported);

    BBXSymbolResolver withoutUnload(debugRoot_->string());
    ASSERT_TRUE(withoutUnload.loadBinaryImagesFromFile(writeImages({gone, strippedLoad()})));
    // Without the unload, two records at one base are both kept and not merged.
    EXPECT_EQ(withoutUnload.binaryImages().size(), 2u);
}

TEST_F(BBXSymbolicationTests, ReadsImageRecordsStrictly)
{
    BBXSymbolResolver resolver;
    // Both an empty path and a missing file make loading fail.
    EXPECT_FALSE(resolver.loadBinaryImagesFromFile(""));
    EXPECT_FALSE(resolver.loadBinaryImagesFromFile((*directory_ / "missing.bbxrecord").string()));
    // The records without a size or with a null base are dropped, but loading still succeeds with
    // the other two.
    ASSERT_TRUE(resolver.loadBinaryImagesFromFile(writeImages({
        R"({"load":{"path":"/b","uuid":"00","base":8192,"size":4096}})",
        R"({"load":{"path":"/nosize","uuid":"00","base":100}})",
        R"({"load":{"path":"/null","uuid":"00","base":null,"size":10}})",
        R"({"load":{"path":"/a","uuid":"00","base":4096,"size":4096}})",
    })));
    ASSERT_EQ(resolver.binaryImages().size(), 2u);
    // Images come back sorted by base: /a was listed last but has the lower base.
    EXPECT_EQ(resolver.binaryImages()[0]["path"].stringValue(), "/a");
    // 8191 = 4096 + 4096 - 1 is the last byte of /a; 8192 + 4096 is one past the end of /b.
    ASSERT_TRUE(resolver.loadedBinaryImageForPC(8191));
    EXPECT_EQ((*resolver.loadedBinaryImageForPC(8191))["path"].stringValue(), "/a");
    EXPECT_FALSE(resolver.loadedBinaryImageForPC(8192 + 4096));
    // Address 0 lies in no image, so no frame is made.
    EXPECT_FALSE(resolver.frameForAddress(0));
}

// An image whose file was replaced on disk while it ran is named from what
// the loader exports.
TEST_F(BBXSymbolicationTests, AFileReplacedOnDiskFallsBackToTheLoader)
{
    // A copy with a build id of its own, loaded, then replaced by the original.
    const fs::path replaced = *directory_ / "libreplaced.so";
    std::string bytes;
    {
        std::ifstream in(*stripped_, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::string raw;
    // Turns the hex build id back into its raw bytes so they can be found in the file.
    for (std::size_t i = 0; i < buildId_->size(); i += 2)
        raw += static_cast<char>(std::stoi(buildId_->substr(i, 2), nullptr, 16));
    const std::size_t at = bytes.find(raw);
    ASSERT_NE(at, std::string::npos);
    // Flipping one byte of the note gives this copy a build id of its own while keeping it
    // loadable.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    std::ofstream(replaced, std::ios::binary) << bytes;
    ASSERT_TRUE(dlopen(replaced.c_str(), RTLD_NOW | RTLD_LOCAL));
    const auto loaded = kestrin::testing::findTestImage("/libreplaced.so");
    ASSERT_NE(loaded.base, 0u);
    // The uuid the crashed launch would have recorded: the one of the copy that is loaded now.
    const std::string loadedUUID = buildIdOf(replaced).substr(0, 32);
    fs::copy_file(*stripped_, *directory_ / "next.so");
    // The rename replaces the file on disk while the old contents stay mapped, so the file's build
    // id no longer matches the record.
    fs::rename(*directory_ / "next.so", replaced);

    BBXSymbolResolver resolver(debugRoot_->string());
    ASSERT_TRUE(resolver.loadBinaryImagesFromFile(
        writeImages({loadLine("load", replaced.string(), loadedUUID, loaded.base + kShift, loaded.size)})));
    const auto exported = resolver.frameForAddress(loaded.base + kShift + starts_->at(kExported) + 4);
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->rawSymbol, kExported);
    EXPECT_EQ(exported->offset, 4u);
    // The library name comes from the record's path, not from the file now on disk.
    EXPECT_EQ(exported->library, "libreplaced.so");
}

// Without libdw (not installed) the log says so once and the loader names
// what the image exports; nothing else is lost.
TEST_F(BBXSymbolicationTests, WithoutLibdwTheLoaderNamesTheExports)
{
    kestrin::testing::LogCapture log;
    for (int round = 0; round < 2; ++round) {
        // The second argument names a libdw that cannot be loaded.
        BBXSymbolResolver resolver(debugRoot_->string(), "/nonexistent/libdw-missing.so.1");
        ASSERT_TRUE(resolver.loadBinaryImagesFromFile(writeImages({strippedLoad()})));
        const auto exported = resolver.frameForAddress(recorded(kExported, 3));
        ASSERT_TRUE(exported);
        EXPECT_EQ(exported->rawSymbol, kExported);
        EXPECT_EQ(exported->offset, 3u);
    }
    const std::vector<std::string> lines = log.lines();
    // Two resolvers ran, but the failure is logged once, so the message is not repeated for each
    // resolver.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("/nonexistent/libdw-missing.so.1 could not be loaded") !=
                                       std::string::npos;
                            }),
              1);
}

TEST_F(BBXSymbolicationTests, NeverAsksADebuginfodServer)
{
    // Listens on loopback; with port 0 in the zeroed address, the kernel picks a free port.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof address;
    // Reads back the port that the kernel assigned.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // DEBUGINFOD_URLS is the variable the elfutils debuginfod client reads to find servers.
    kestrin::testing::ScopedEnvironment urls("DEBUGINFOD_URLS", url.c_str());

    // No debug file under the root: the place where a server would be asked.
    BBXSymbolResolver resolver(kestrin::testing::makeTemporaryDirectory("empty-debug").string());
    ASSERT_TRUE(resolver.loadBinaryImagesFromFile(writeImages({strippedLoad()})));
    // The results do not matter here; only whether a lookup reaches the network does.
    resolver.frameForAddress(recorded(kStatic, 4));
    resolver.frameForAddress(recorded(kNamespaced, 4));
    pollfd waiting{listener, POLLIN, 0};
    // Any connection attempt would make the listener readable within the 200 ms wait.
    EXPECT_EQ(::poll(&waiting, 1, 200), 0) << "a connection reached " << url;
    ::close(listener);
}

TEST(BBXDemangleTests, DemanglesByPrefix)
{
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"_ZN7fixture10namespacedEi", "fixture::namespaced(int)"},
        {"_ZL13fixtureStatici", "fixtureStatic(int)"},
        {"__ZN7fixture10namespacedEi_block_invoke_2", "fixture::namespaced(int)_block_invoke_2"},
        {"__Z3foov_block_invoke", "foo()_block_invoke"},
        {"__Z_block_invoke", std::nullopt},   // too short before the suffix
        {"__ZN7fixture10namespacedEi", std::nullopt}, // no block suffix
        {"_Znot-mangled", std::nullopt},
        {"_TFC4main3FooD", std::nullopt},     // Swift: no demangler here
        {"fixture_exported", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [symbol, expected] : cases) {
        SCOPED_TRACE(symbol);
        EXPECT_EQ(BBXDemangle::demangleSymbol(symbol), expected);
    }
    // A null pointer is treated like a name that cannot be demangled.
    EXPECT_EQ(BBXDemangle::demangleSymbol(nullptr), std::nullopt);
}

TEST_F(BBXSymbolicationTests, AReportsCrashRecordGetsItsSymbolicatedFile)
{
    const fs::path report = kestrin::testing::makeTemporaryDirectory("report");
    writeLines(report / BBXInternalReport::kBinaryImagesFileName, {strippedLoad()});
    // The first thread has three frames: the static function + 4, the namespaced start taken as a
    // return address, and 0, which is in no image. The second thread has exported + 2, and the
    // third has no frames.
    const std::string threads = "{\"threads\":[{\"stacktrace\":[" + std::to_string(recorded(kStatic, 4)) + "," +
                                std::to_string(recorded(kNamespaced)) + ",0]},{\"stacktrace\":[" +
                                std::to_string(recorded(kExported, 2)) + "]},{\"stacktrace\":[]}]}";
    writeLines(report / BBXInternalReport::kSignalFileName, {R"({"signal":{"number":11}})", threads});
    // A snapshot, so the record can be shown to be unchanged afterwards.
    const std::string signalBefore = commandOutput("cat '" + (report / BBXInternalReport::kSignalFileName).string() + "'");

    BBXProcessReportOperation operation(BBXInternalReport::reportWithPathAndExecutionIdentifier(report.string(), "id"),
                                        std::make_shared<BBXSymbolResolver>(debugRoot_->string()));
    operation.main();

    const auto lines = BBXFileReadSections((report / "signal.bbxrecord.symbolicated").c_str(), false);
    ASSERT_TRUE(lines);
    // All threads are written as one section line.
    ASSERT_EQ(lines->size(), 1u);
    const os::Value& out = (*lines)[0]["threads"];
    ASSERT_EQ(out.count(), 3u);
    const os::Value& first = out[0][0];
    EXPECT_EQ(first["symbol"].stringValue(), "fixtureStatic(int)");
    EXPECT_EQ(first["raw_symbol"].stringValue(), kStatic);
    EXPECT_EQ(first["offset"].integerValue(), 4);
    EXPECT_EQ(first["library"].stringValue(), "libstripped.so");
    const std::string preceding = precedingFunction(*starts_, starts_->at(kNamespaced));
    // The preceding function's name may appear as raw_symbol or, when that is null, as symbol;
    // either one must match nm.
    EXPECT_EQ(out[0][1]["raw_symbol"].isNull() ? out[0][1]["symbol"].stringValue() : out[0][1]["raw_symbol"].stringValue(),
              preceding);
    EXPECT_TRUE(out[0][2]["symbol"].isNull());
    EXPECT_TRUE(out[0][2]["library"].isNull());
    // An unresolved frame has a null symbol and library and no raw_symbol key.
    EXPECT_FALSE(out[0][2].asDictionary()->contains("raw_symbol"));
    EXPECT_EQ(out[1][0]["symbol"].stringValue(), kExported);
    // An unmangled name appears only as symbol, with no raw_symbol beside it.
    EXPECT_FALSE(out[1][0].asDictionary()->contains("raw_symbol"));
    EXPECT_EQ(out[2].count(), 0u);
    // The record itself is left as it was; records without threads get no file.
    EXPECT_EQ(commandOutput("cat '" + (report / BBXInternalReport::kSignalFileName).string() + "'"), signalBefore);
    EXPECT_FALSE(fs::exists(report / "exception.bbxrecord.symbolicated"));
}

TEST_F(BBXSymbolicationTests, AReportWithoutImagesIsNotSymbolicated)
{
    const fs::path report = kestrin::testing::makeTemporaryDirectory("report");
    writeLines(report / BBXInternalReport::kSignalFileName,
               {"{\"threads\":[{\"stacktrace\":[" + std::to_string(recorded(kStatic)) + "]}]}"});
    // The report has a signal record but no binary-images file, and the resolver has no debug
    // root.
    BBXProcessReportOperation(BBXInternalReport::reportWithPathAndExecutionIdentifier(report.string(), "id"),
                              std::make_shared<BBXSymbolResolver>())
        .main();
    EXPECT_FALSE(fs::exists(report / "signal.bbxrecord.symbolicated"));
}

} // namespace
