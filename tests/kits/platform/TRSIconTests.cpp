/*
 * Tests how TRSIcon reads an icon's size from PNG bytes and how TRSAppIconUtility finds the PNG
 * that an Info.plist names. pngHeader builds only the PNG signature and header chunk, which is
 * enough for the size checks here. writeFile stores those bytes in a temporary folder before
 * TRSIcon::initWithImage or a bundle reads them. The last test opens the installed application's
 * bundle and compares its icon's SHA-1 with the resource in the source tree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kits/platform/TRSAppIconUtility.h"
#include "kits/platform/TRSEncoding.h"
#include "kits/platform/TRSIcon.h"
#include "os/base/Files.h"
#include "tests/kits/platform/TestBundle.h"

namespace {

// The start of a PNG file: signature and header chunk (the CRC is not read).
std::vector<std::uint8_t> pngHeader(std::uint32_t width, std::uint32_t height)
{
    // Eight signature bytes, then the chunk length 13 as a big-endian 32-bit value, then the chunk
    // type; the width and height follow.
    std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (std::uint32_t value : {width, height}) {
        // Most significant byte first, so a width of 1024 is pushed as 0, 0, 4, 0.
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    // Bit depth 8, colour type 6 (truecolour with alpha), compression, filter and interlace, then
    // four zero bytes where the CRC would be: 16 + 8 + 9 = 33 bytes in all.
    for (std::uint8_t rest : {8, 6, 0, 0, 0, 0, 0, 0, 0})
        bytes.push_back(rest);
    return bytes;
}

std::filesystem::path writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    // A failed write is only reported and the path is still returned, so the read that follows
    // fails on its own.
    EXPECT_TRUE(os::files::writeAtomically(path, os::Value::Data(bytes)));
    return path;
}

TEST(TRSIcon, SizeFromThePNGHeaderAndTheSurfaceLimit)
{
    const auto folder = kestrin::testing::makeTemporaryDirectory("icons");
    // A 1024 by 1024 file is inside the surface limit, while one column more (1025 by 1024) is
    // outside it; the icon's data and hash are the file's bytes unchanged.
    const auto largest = TRSIcon::initWithImage(writeFile(folder / "AppIcon.png", pngHeader(1024, 1024)));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size().width, 1024);
    EXPECT_TRUE(largest->isWithinMaxSurfaceArea());
    EXPECT_TRUE(largest->prerendered());
    EXPECT_EQ(largest->dataHash(), TRSSHA1HexFromData(pngHeader(1024, 1024)));
    EXPECT_EQ(largest->data(), pngHeader(1024, 1024));

    const auto wider = TRSIcon::initWithImage(writeFile(folder / "Wide.png", pngHeader(1025, 1024)));
    ASSERT_TRUE(wider);
    EXPECT_FALSE(wider->isWithinMaxSurfaceArea());
    // The comparison is strict: an icon of exactly the given size is not larger.
    EXPECT_TRUE(wider->largerThanSize({1024, 1024}));
    EXPECT_FALSE(largest->largerThanSize({1024, 1024}));

    // Twice the pixels per point.
    const auto retina = TRSIcon::initWithImage(writeFile(folder / "AppIcon@2x.png", pngHeader(2048, 1024)));
    ASSERT_TRUE(retina);
    // The @2x suffix halves both pixel dimensions into points, so 2048 by 1024 gives 1024 by 512,
    // whose area is inside the limit even though the pixel width is not.
    EXPECT_EQ(retina->size().width, 1024);
    EXPECT_EQ(retina->size().height, 512);
    EXPECT_TRUE(retina->isWithinMaxSurfaceArea());

    std::vector<std::uint8_t> notPNG = pngHeader(16, 16);
    notPNG[1] = 'J';
    std::vector<std::uint8_t> truncated = pngHeader(16, 16);
    truncated.resize(20);
    // Each is refused: a zero width, a height with the top bit set, a wrong signature byte, and a
    // file cut off at 20 bytes, which ends before the height.
    for (const auto& [name, bytes] : {std::pair{"zero.png", pngHeader(0, 16)}, std::pair{"huge.png", pngHeader(16, 0x80000000)},
                                      std::pair{"not.png", notPNG}, std::pair{"short.png", truncated}})
        EXPECT_FALSE(TRSIcon::initWithImage(writeFile(folder / name, bytes))) << name;
    EXPECT_FALSE(TRSIcon::initWithImage(folder / "missing.png"));

    // Built straight from bytes, a size and a prerendered flag; surfaceArea is width times height,
    // 10 × 20 = 200.
    const TRSIcon given({1, 2, 3}, {10, 20}, false);
    EXPECT_EQ(given.dataHash(), TRSSHA1HexFromData(std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(given.surfaceArea(), 200);
    EXPECT_FALSE(given.prerendered());
}

TEST(TRSAppIconUtility, FindsThePNGTheInfoPlistNames)
{
    struct Case {
        const char* iconFile; // null: no key
        bool found;
    };
    // A bare name or one ending in .png finds AppIcon.png. An .icns name, a missing file, a name
    // leading out of the bundle and no key all give nothing, even though AppIcon.icns exists and
    // holds PNG bytes.
    const Case cases[] = {
        {"AppIcon", true}, {"AppIcon.png", true}, {"AppIcon.icns", false},
        {"Missing", false}, {"../AppIcon", false}, {nullptr, false},
    };
    for (const Case& c : cases) {
        os::Value::Dictionary info;
        if (c.iconFile != nullptr)
            info.set("CFBundleIconFile", c.iconFile);
        const auto folder = kestrin::testing::makeBundle(info);
        writeFile(folder / "AppIcon.png", pngHeader(512, 512));
        writeFile(folder / "AppIcon.icns", pngHeader(512, 512));
        const os::Bundle bundle(folder);
        const TRSAppIconUtility utility(bundle);
        const auto& icon = utility.applicationIcon();
        ASSERT_EQ(icon.has_value(), c.found) << (c.iconFile ? c.iconFile : "(none)");
        if (icon) {
            EXPECT_EQ(icon->size().width, 512);
        }
        // Fetched once: a later change of the file is not seen.
        writeFile(folder / "AppIcon.png", pngHeader(64, 64));
        // The same object comes back, so the reference taken above stays valid and still reports
        // the first width of 512.
        EXPECT_EQ(&utility.applicationIcon(), &icon);
        if (icon) {
            EXPECT_EQ(utility.applicationIcon()->size().width, 512);
        }
    }
}

// The application's own bundle, as built beside bin/, names its icon: the onboarding and the
// settings request carry it.
TEST(TRSAppIconUtility, TheApplicationsBundleHasAnIcon)
{
    // The executable is assumed to sit in the install prefix's bin/, and the bundle is looked for
    // under share/ beside it.
    const os::Bundle installed(std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "share" /
                               os::Bundle::kInstallFolder);
    ASSERT_EQ(installed.bundleIdentifier(), "com.vorlane.kestrin");
    const TRSAppIconUtility utility(installed);
    const std::optional<TRSIcon>& icon = utility.applicationIcon();
    ASSERT_TRUE(icon);
    EXPECT_TRUE(icon->isWithinMaxSurfaceArea());
    EXPECT_EQ(icon->size().width, 512);
    const os::Result<os::Value::Data> source =
        os::files::readFile(kestrin::testing::sourceDirectory() / "resources" / "AppIcon.png");
    ASSERT_TRUE(source);
    // The installed icon must match the source resource byte for byte, compared through its SHA-1
    // hex.
    EXPECT_EQ(icon->dataHash(), TRSSHA1HexFromData(*source));
}

} // namespace
