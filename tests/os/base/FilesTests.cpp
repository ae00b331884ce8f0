/*
 * Tests for the os::files helpers: XDG and temporary folder lookup, directory creation, atomic
 * writes and their modes, rename without replacing, capped whole-file reads, and move, copy, list,
 * attributes and recursive removal. The helpers at the top read modes with lstat, write files
 * through writeAtomically, turn read failures into text, and check that an error is a POSIX error
 * naming its path. Each FilesTest gets a fresh temporary folder. Two tests reach further: one uses
 * FileSystemQuirks to emulate weaker file systems, and the other moves files to /dev/shm when that
 * is a separate file system.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "os/base/Files.h"
#include "tests/support/FileSystemQuirks.h"
#include "tests/support/TestEnvironment.h"

namespace files = os::files;
using files::Path;

namespace {

using kestrin::testing::ScopedEnvironment;

unsigned permissionsOf(const Path& path)
{
    // lstat reports a symlink's own mode, not its target's. The 07777 mask keeps the setuid,
    // setgid and sticky bits along with the permissions.
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

void writeFile(const Path& path, std::string_view contents, unsigned mode = 0644)
{
    // A failed ASSERT here only returns from this helper; the calling test goes on running.
    ASSERT_TRUE(files::writeAtomically(path, contents, mode)) << path;
}

std::string contentsOf(const Path& path)
{
    auto text = files::readTextFile(path);
    // On failure the error's localized text in angle brackets stands in for the contents, so a
    // mismatch shows why the read failed.
    return text ? *text : "<" + text.error().localizedDescription() + ">";
}

void expectFileError(const os::Error& error, int code, const Path& path)
{
    // Checks the error's domain, its errno code, the path stored under kFilePathKey, and that the
    // path appears in the user-facing message.
    EXPECT_EQ(error.domain(), os::Error::kPOSIXDomain);
    EXPECT_EQ(error.code(), code) << error.description();
    EXPECT_EQ(error.userInfo()[os::Error::kFilePathKey], os::Value(path.native())) << error.description();
    EXPECT_NE(error.localizedDescription().find(path.native()), std::string::npos) << error.localizedDescription();
}

class FilesTest : public ::testing::Test {
protected:
    // Each test of the fixture gets a new temporary folder created for it.
    Path dir = kestrin::testing::makeTemporaryDirectory("files");
};

// A folder on another file system than the test HOME, or empty.
std::optional<Path> otherFileSystemFolder(const Path& home)
{
    struct stat a{}, b{};
    // Equal device ids mean /dev/shm is on the same file system as home, so it is of no use here.
    // It must also be writable.
    if (::stat("/dev/shm", &a) != 0 || ::stat(home.c_str(), &b) != 0 || a.st_dev == b.st_dev
        || ::access("/dev/shm", W_OK) != 0)
        return std::nullopt;
    std::string pattern = "/dev/shm/kestrin-files-XXXXXX";
    // mkdtemp rewrites the XXXXXX in the string's own buffer, so pattern then holds the name of
    // the created folder.
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::nullopt;
    return Path(pattern);
}

} // namespace

TEST(FilesFolders, FollowXDGAndIgnoreRelativeOrEmptyVariables)
{
    const std::string home = kestrin::testing::testHome().native();
    {
        ScopedEnvironment cache("XDG_CACHE_HOME", "/var/cache/x");
        // A relative XDG value is ignored, so the default under home is used.
        ScopedEnvironment data("XDG_DATA_HOME", "relative/share");
        // An empty value is ignored as well.
        ScopedEnvironment config("XDG_CONFIG_HOME", "");
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", nullptr);
        ScopedEnvironment tmp("TMPDIR", "/scratch");
        EXPECT_EQ(files::cachesDirectory(), Path("/var/cache/x"));
        EXPECT_EQ(files::dataDirectory(), Path(home) / ".local/share");
        EXPECT_EQ(files::configDirectory(), Path(home) / ".config");
        EXPECT_EQ(files::temporaryDirectory(), Path("/scratch"));
        // With XDG_RUNTIME_DIR unset, the runtime folder falls back to the temporary folder, which
        // is TMPDIR here.
        EXPECT_EQ(files::runtimeDirectory(), Path("/scratch"));
    }
    {
        ScopedEnvironment cache("XDG_CACHE_HOME", nullptr);
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", "/run/user/7");
        ScopedEnvironment tmp("TMPDIR", nullptr);
        EXPECT_EQ(files::cachesDirectory(), Path(home) / ".cache");
        EXPECT_EQ(files::runtimeDirectory(), Path("/run/user/7"));
        // With TMPDIR unset, the temporary folder is /tmp.
        EXPECT_EQ(files::temporaryDirectory(), Path("/tmp"));
    }
}

TEST_F(FilesTest, CreateDirectoryWithIntermediatesAndExactMode)
{
    // umask 077 would clear the group bits of 0750 if it applied, so getting 0750 shows the mode
    // is set exactly. The old mask is restored before any assertion can end the test.
    const mode_t oldMask = ::umask(077);
    const Path deep = dir / "a" / "b" / "c";
    auto made = files::createDirectory(deep, true, 0750);
    ::umask(oldMask);
    ASSERT_TRUE(made) << made.error().description();
    EXPECT_TRUE(files::isDirectory(deep));
    EXPECT_EQ(permissionsOf(deep), 0750u);
    // Intermediate folders made on the way get the same mode as the last one.
    EXPECT_EQ(permissionsOf(dir / "a"), 0750u);

    EXPECT_TRUE(files::createDirectory(deep)) << "an existing folder is success";
    EXPECT_TRUE(files::createDirectory(dir / "a" / "b" / "c" / "")) << "a trailing slash";

    // Without intermediates, a missing parent fails with ENOENT, and the error names the full
    // requested path.
    auto noParent = files::createDirectory(dir / "missing" / "child", false);
    ASSERT_FALSE(noParent);
    expectFileError(noParent.error(), ENOENT, dir / "missing" / "child");

    writeFile(dir / "file", "x");
    // A file already at the path gives EEXIST, and a path below a file gives ENOTDIR.
    auto overFile = files::createDirectory(dir / "file");
    ASSERT_FALSE(overFile);
    EXPECT_EQ(overFile.error().code(), EEXIST);
    auto underFile = files::createDirectory(dir / "file" / "sub");
    ASSERT_FALSE(underFile);
    EXPECT_EQ(underFile.error().code(), ENOTDIR);
}

TEST_F(FilesTest, WriteAtomicallyReplacesTheFileAndLeavesNothingElse)
{
    const Path path = dir / "settings.plist";
    writeFile(path, "first", 0600);
    EXPECT_EQ(contentsOf(path), "first");
    EXPECT_EQ(permissionsOf(path), 0600u);

    // A reader holding the old file keeps the old contents: the new file is a
    // new inode renamed over the name, never the old one rewritten.
    int oldReader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(oldReader, 0);
    // The binary data holds NUL and 0xFF bytes, and is written with a different mode, 0640.
    const os::Value::Data binary = {0, 1, 2, 0xFF, 0};
    ASSERT_TRUE(files::writeAtomically(path, binary, 0640));
    char buffer[16] = {};
    // The old descriptor still reads the old five bytes, so the write made a new inode instead of
    // rewriting the old one.
    EXPECT_EQ(::read(oldReader, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "first");
    ::close(oldReader);

    auto read = files::readFile(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, binary);
    EXPECT_EQ(permissionsOf(path), 0640u);
    // An empty view writes an empty file rather than failing.
    ASSERT_TRUE(files::writeAtomically(path, std::string_view()));
    EXPECT_EQ(contentsOf(path), "");

    auto names = files::list(dir);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"settings.plist"}) << "no temporary file is left behind";
}

TEST_F(FilesTest, FailedAtomicWriteRemovesItsTemporaryFileAndKeepsTheOldOne)
{
    // Renaming a file over a folder fails after everything was written.
    ASSERT_TRUE(files::createDirectory(dir / "target"));
    writeFile(dir / "target" / "inside", "kept");
    // The rename over a non-empty folder fails only after the temporary file is written. The
    // failure carries EISDIR and names the target.
    auto failed = files::writeAtomically(dir / "target", std::string_view("new"));
    ASSERT_FALSE(failed);
    expectFileError(failed.error(), EISDIR, dir / "target");
    // Only the folder remains, so the temporary file was removed.
    EXPECT_EQ(*files::list(dir), std::vector<std::string>{"target"});
    EXPECT_EQ(contentsOf(dir / "target" / "inside"), "kept");

    auto noFolder = files::writeAtomically(dir / "missing" / "file", std::string_view("x"));
    ASSERT_FALSE(noFolder);
    EXPECT_EQ(noFolder.error().code(), ENOENT);
}

// A file written for the user takes the mode the umask gives a new file; a
// private store's mode is its own whatever the umask.
TEST_F(FilesTest, WriteAtomicallyHonoursTheUmaskUnlessGivenAMode)
{
    struct Case {
        mode_t umask;
        std::optional<unsigned> mode;
        unsigned expected;
    };
    // Without a mode the file gets 0666 minus the umask: 077 gives 0600, 027 gives 0640 and 022
    // gives 0644. An explicit mode is kept whatever the umask.
    const Case cases[] = {
        {077, std::nullopt, 0600}, {027, std::nullopt, 0640}, {022, std::nullopt, 0644},
        {077, 0644, 0644},         {022, 0600, 0600},
    };
    for (const Case& c : cases) {
        const Path path = dir / "picture.png";
        ::unlink(path.c_str());
        const mode_t oldMask = ::umask(c.umask);
        auto written = files::writeAtomically(path, std::string_view("png"), c.mode);
        ::umask(oldMask);
        ASSERT_TRUE(written) << written.error().description();
        EXPECT_EQ(permissionsOf(path), c.expected) << "umask " << std::oct << c.umask;
    }
}

// File systems without a no-replace rename (EINVAL), and those without hard
// links either (EPERM), still never see a file replaced.
TEST_F(FilesTest, RenameWithoutReplacingOnFileSystemsLackingTheFlagOrLinks)
{
    struct Case {
        const char* fileSystem;
        bool quirks;
        bool withoutHardLinks;
    };
    const Case cases[] = {
        {"native", false, false},
        {"without the flag", true, false},
        {"without the flag or links", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileSystem);
        // The emulation lives in an optional, so it is active only for its own loop iteration and
        // ends with it.
        std::optional<kestrin::testing::FileSystemQuirks> quirks;
        if (c.quirks)
            quirks.emplace(c.withoutHardLinks);
        const Path folder = dir / c.fileSystem;
        ASSERT_TRUE(files::createDirectory(folder));
        writeFile(folder / ".partial", "new");
        writeFile(folder / "taken.png", "the user's");

        // The target exists, so the call fails with EEXIST, and both the target and the source
        // keep their contents.
        auto refused = files::renameWithoutReplacing(folder / ".partial", folder / "taken.png");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), EEXIST) << refused.error().description();
        EXPECT_EQ(contentsOf(folder / "taken.png"), "the user's");
        EXPECT_EQ(contentsOf(folder / ".partial"), "new");

        // With a free target the source moves, and only the two final names remain.
        auto renamed = files::renameWithoutReplacing(folder / ".partial", folder / "free.png");
        EXPECT_TRUE(renamed) << (renamed ? "" : renamed.error().description());
        EXPECT_EQ(contentsOf(folder / "free.png"), "new");
        EXPECT_EQ(*files::list(folder), (std::vector<std::string>{"free.png", "taken.png"}));

        auto missing = files::renameWithoutReplacing(folder / ".gone", folder / "other.png");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().code(), ENOENT);
        // A missing source fails with ENOENT and leaves nothing at the target name.
        EXPECT_FALSE(files::exists(folder / "other.png")) << "no claim is left behind";
        if (c.quirks) {
            // A positive refusal count shows the emulated file system really turned down the
            // calls, so the other path was taken.
            EXPECT_GT(kestrin::testing::FileSystemQuirks::refusals(), 0);
        }
    }
}

TEST_F(FilesTest, ReadsFilesWhoseSizeIsUnknownUpFront)
{
    // /proc reports a size of 0 for its files.
    auto status = files::readTextFile("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Pid:"), std::string::npos);

    // Reading a folder fails with EISDIR.
    auto folder = files::readFile(dir);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code(), EISDIR);

    // A FIFO without a writer is refused at once instead of waited on.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto fifo = files::readFile(dir / "fifo");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().code(), EINVAL);
}

TEST_F(FilesTest, WholeReadsRefuseFilesAboveTheirCap)
{
    // A sparse file claims 64 GiB and costs nothing on disk.
    const Path sparse = dir / "sparse";
    // The sparse file claims 64 GiB, which is far above the default cap.
    ASSERT_TRUE(kestrin::testing::makeSparseFile(sparse));
    writeFile(dir / "ten", "0123456789");
    struct Case {
        const char* what;
        Path path;
        std::size_t cap;
        bool refused;
    };
    // A 10-byte file with cap 9 is refused, while cap 10 is accepted, so a size equal to the cap
    // is allowed. /proc/self/maps claims 0 bytes and holds more than 16, so it is refused while
    // being read.
    const std::vector<Case> cases = {
        {"sparse file, default cap", sparse, files::kDefaultReadLimit, true},
        {"one byte over", dir / "ten", 9, true},
        {"exactly the cap", dir / "ten", 10, false},
        // /proc claims 0 bytes: the cap holds while reading.
        {"growing past the cap", "/proc/self/maps", 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto data = files::readFile(c.path, {.maxBytes = c.cap});
        auto text = files::readTextFile(c.path, {.maxBytes = c.cap});
        if (c.refused) {
            ASSERT_FALSE(data);
            // A refusal is EFBIG with the path, and isTooLarge() recognises it for both kinds of
            // read.
            expectFileError(data.error(), EFBIG, c.path);
            EXPECT_TRUE(files::isTooLarge(data.error()));
            ASSERT_FALSE(text);
            EXPECT_TRUE(files::isTooLarge(text.error()));
        } else {
            ASSERT_TRUE(data) << data.error().description();
            EXPECT_EQ(data->size(), c.cap);
            // Only the accepted case gets here, and there the whole ten bytes are read as text.
            EXPECT_EQ(text.valueOr({}), "0123456789");
        }
    }
}

TEST_F(FilesTest, MoveWithinOneFileSystem)
{
    writeFile(dir / "a", "A");
    // Within one file system the source name is gone afterwards.
    ASSERT_TRUE(files::move(dir / "a", dir / "b"));
    EXPECT_FALSE(files::exists(dir / "a"));
    EXPECT_EQ(contentsOf(dir / "b"), "A");

    writeFile(dir / "c", "C");
    // An existing target is refused with EEXIST, and both files keep their contents.
    auto onto = files::move(dir / "c", dir / "b");
    ASSERT_FALSE(onto) << "an existing target is never replaced";
    EXPECT_EQ(onto.error().code(), EEXIST);
    EXPECT_EQ(contentsOf(dir / "b"), "A");
    EXPECT_EQ(contentsOf(dir / "c"), "C");

    ASSERT_TRUE(files::createDirectory(dir / "tree" / "sub"));
    writeFile(dir / "tree" / "sub" / "f", "F");
    // A whole folder tree moves, nested files included.
    ASSERT_TRUE(files::move(dir / "tree", dir / "moved"));
    EXPECT_EQ(contentsOf(dir / "moved" / "sub" / "f"), "F");
}

TEST_F(FilesTest, MoveAcrossFileSystemsCopiesThenRemoves)
{
    auto other = otherFileSystemFolder(dir);
    if (!other)
        GTEST_SKIP() << "no second writable file system at /dev/shm";
    // Removes the /dev/shm folder however the test ends; the result is ignored.
    struct Cleanup {
        Path path;
        ~Cleanup() { (void)files::removeRecursively(path); }
    } cleanup{*other};

    writeFile(dir / "file", "payload", 0604);
    // The access and modification times are both set to 1e9 seconds, so the test can see the copy
    // kept them.
    struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file").c_str(), old, 0), 0);
    // Across file systems the move copies and then removes, keeping contents, mode and
    // modification time.
    ASSERT_TRUE(files::move(dir / "file", *other / "file"));
    EXPECT_FALSE(files::exists(dir / "file"));
    EXPECT_EQ(contentsOf(*other / "file"), "payload");
    EXPECT_EQ(permissionsOf(*other / "file"), 0604u);
    EXPECT_EQ(files::attributes(*other / "file")->modificationDate.timeIntervalSince1970(), 1e9);

    ASSERT_TRUE(files::createDirectory(dir / "tree" / "deep", true, 0755));
    writeFile(dir / "tree" / "top", "1");
    writeFile(dir / "tree" / "deep" / "leaf", "2");
    // The link is relative ("top"), so it still resolves inside the moved tree. The contents check
    // through it reads "1".
    ASSERT_EQ(::symlink("top", (dir / "tree" / "link").c_str()), 0);
    ASSERT_TRUE(files::move(dir / "tree", *other / "tree"));
    EXPECT_FALSE(files::exists(dir / "tree"));
    EXPECT_EQ(contentsOf(*other / "tree" / "deep" / "leaf"), "2");
    EXPECT_EQ(contentsOf(*other / "tree" / "link"), "1");
    EXPECT_EQ(permissionsOf(*other / "tree" / "deep"), 0755u);

    // A pipe cannot be carried over: the partial copy goes, the source stays.
    ASSERT_TRUE(files::createDirectory(dir / "odd"));
    writeFile(dir / "odd" / "a-first", "kept");
    ASSERT_EQ(::mkfifo((dir / "odd" / "pipe").c_str(), 0600), 0);
    // The FIFO makes the move fail with ENOTSUP. Nothing is left at the destination, and the
    // source folder keeps both entries.
    auto failed = files::move(dir / "odd", *other / "odd");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), ENOTSUP);
    EXPECT_FALSE(files::exists(*other / "odd"));
    EXPECT_EQ(contentsOf(dir / "odd" / "a-first"), "kept");
    EXPECT_EQ(*files::list(dir / "odd"), (std::vector<std::string>{"a-first", "pipe"}));
}

TEST_F(FilesTest, CopyATreeKeepingPermissionsAndLinks)
{
    ASSERT_TRUE(files::createDirectory(dir / "src" / "bin", true, 0750));
    writeFile(dir / "src" / "bin" / "tool", "#!/bin/sh\n", 0755);
    writeFile(dir / "src" / "notes", "n", 0640);
    ASSERT_EQ(::symlink("bin/tool", (dir / "src" / "link").c_str()), 0);

    // The copy keeps each folder's and file's mode, and copies the symlink as a link with the same
    // target text.
    ASSERT_TRUE(files::copy(dir / "src", dir / "dst"));
    EXPECT_EQ(*files::list(dir / "dst"), (std::vector<std::string>{"bin", "link", "notes"}));
    EXPECT_EQ(contentsOf(dir / "dst" / "bin" / "tool"), "#!/bin/sh\n");
    EXPECT_EQ(permissionsOf(dir / "dst" / "bin"), 0750u);
    EXPECT_EQ(permissionsOf(dir / "dst" / "bin" / "tool"), 0755u);
    EXPECT_EQ(permissionsOf(dir / "dst" / "notes"), 0640u);
    EXPECT_EQ(std::filesystem::read_symlink(dir / "dst" / "link"), Path("bin/tool"));
    EXPECT_EQ(contentsOf(dir / "src" / "notes"), "n") << "the source stays";

    // Copying onto an existing file fails with EEXIST.
    auto onto = files::copy(dir / "src" / "notes", dir / "dst" / "notes");
    ASSERT_FALSE(onto);
    EXPECT_EQ(onto.error().code(), EEXIST);

    // Copying a folder into its own subtree fails with EINVAL before anything is created there.
    auto intoItself = files::copy(dir / "src", dir / "src" / "bin" / "again");
    ASSERT_FALSE(intoItself);
    EXPECT_EQ(intoItself.error().code(), EINVAL);
    EXPECT_FALSE(files::exists(dir / "src" / "bin" / "again"));
}

TEST_F(FilesTest, ListAttributesAndRemove)
{
    for (const char* name : {"b", "a", ".hidden", "c"})
        writeFile(dir / name, name);
    ASSERT_TRUE(files::createDirectory(dir / "sub"));
    // Names come back sorted, dot-files included.
    EXPECT_EQ(*files::list(dir), (std::vector<std::string>{".hidden", "a", "b", "c", "sub"}));

    writeFile(dir / "sized", "12345", 0604);
    // The .25 s fraction tests that the modification date keeps sub-second precision.
    struct timespec times[2] = {{1'600'000'000, 250'000'000}, {1'600'000'000, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "sized").c_str(), times, 0), 0);
    auto attributes = files::attributes(dir / "sized");
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->size, 5u);
    EXPECT_FALSE(attributes->isDirectory);
    EXPECT_EQ(attributes->permissions, 0604u);
    EXPECT_DOUBLE_EQ(attributes->modificationDate.timeIntervalSince1970(), 1'600'000'000.25);
    // Only a positive creation date is expected, not a particular value.
    EXPECT_GT(attributes->creationDate.timeIntervalSince1970(), 0);
    EXPECT_TRUE(files::attributes(dir / "sub")->isDirectory);

    // The fixture's folder itself goes as well; removing it again once it is missing counts as
    // success.
    ASSERT_TRUE(files::removeRecursively(dir));
    EXPECT_FALSE(files::exists(dir));
    EXPECT_TRUE(files::removeRecursively(dir)) << "a missing path is success";
}

TEST_F(FilesTest, RemovingAFileOrALinkLeavesEverythingElse)
{
    writeFile(dir / "file", "x", 0600);
    ASSERT_TRUE(files::createDirectory(dir / "folder"));
    writeFile(dir / "folder" / "kept", "y", 0600);
    // The link points to a folder that holds a file.
    ASSERT_EQ(::symlink((dir / "folder").c_str(), (dir / "link").c_str()), 0);

    EXPECT_TRUE(files::removeRecursively(dir / "file"));
    EXPECT_FALSE(files::exists(dir / "file"));
    // A link goes, never what it points to.
    EXPECT_TRUE(files::removeRecursively(dir / "link"));
    EXPECT_FALSE(files::exists(dir / "link"));
    EXPECT_TRUE(files::exists(dir / "folder" / "kept"));
    // A path below a file is an error, not a missing path.
    writeFile(dir / "plain", "z", 0600);
    // A path below a plain file fails instead of being taken as already missing, and the file
    // stays.
    EXPECT_FALSE(files::removeRecursively(dir / "plain" / "below"));
    EXPECT_TRUE(files::exists(dir / "plain"));
}

TEST_F(FilesTest, MissingPathsFailWithThePathInTheError)
{
    const Path missing = dir / "nothing-here";
    // Each entry calls one helper on the missing path and returns its error, or nullopt if the
    // call unexpectedly succeeded.
    const std::vector<std::pair<const char*, std::function<std::optional<os::Error>()>>> cases = {
        {"readFile", [&] { auto r = files::readFile(missing); return r ? std::nullopt : std::optional(r.error()); }},
        {"readTextFile",
         [&] { auto r = files::readTextFile(missing); return r ? std::nullopt : std::optional(r.error()); }},
        {"list", [&] { auto r = files::list(missing); return r ? std::nullopt : std::optional(r.error()); }},
        {"attributes", [&] { auto r = files::attributes(missing); return r ? std::nullopt : std::optional(r.error()); }},
        {"move", [&] { auto r = files::move(missing, dir / "x"); return r ? std::nullopt : std::optional(r.error()); }},
        {"copy", [&] { auto r = files::copy(missing, dir / "x"); return r ? std::nullopt : std::optional(r.error()); }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        std::optional<os::Error> error = call();
        ASSERT_TRUE(error.has_value());
        // Every helper fails with ENOENT naming the missing path; for move and copy that is the
        // source.
        expectFileError(*error, ENOENT, missing);
    }
    EXPECT_FALSE(files::exists(missing));
    EXPECT_FALSE(files::isDirectory(missing));
    // Neither the failed move nor the failed copy left anything at the target.
    EXPECT_FALSE(files::exists(dir / "x"));
}
