#include "app/service/UploadPreparation.h"

#include <sys/stat.h>

#include <algorithm>

#include <QImage>
#include <gtest/gtest.h>

#include "app/service/UploadImage.h"
#include "os/base/Bundle.h"
#include "os/base/Files.h"
#include "os/base/Hash.h"
#include "os/desktop/ImageData.h"
#include "tests/support/PngBytes.h"
#include "tests/support/TestEnvironment.h"

namespace {

using P = UploadPreparation;

TEST(UploadPreparation, FindsTheFileOrRetriesWithUnderscoresForDashes)
{
    const auto folder = os::files::temporaryDirectory();
    ASSERT_TRUE(os::files::writeAtomically(folder / "plain.png", std::string("plain")).ok());
    // Every "-" of the path is replaced, the folders' too.
    std::string underscoredFolder = folder.string();
    std::replace(underscoredFolder.begin(), underscoredFolder.end(), '-', '_');
    ASSERT_TRUE(os::files::createDirectory(underscoredFolder).ok());
    ASSERT_TRUE(os::files::writeAtomically(std::filesystem::path(underscoredFolder) / "my_shot_1.png",
                                           std::string("underscored"))
                    .ok());

    const auto plain = P::locateFile((folder / "plain.png").string());
    ASSERT_TRUE(plain.ok()) << plain.error().description();
    EXPECT_EQ(plain.value().path, folder / "plain.png");
    EXPECT_EQ(plain.value().size, 5);
    // Only the "_" spelling exists: the "-" spelling still finds it.
    const auto underscored = P::locateFile((folder / "my-shot-1.png").string());
    ASSERT_TRUE(underscored.ok());
    EXPECT_EQ(underscored.value().path, std::filesystem::path(underscoredFolder) / "my_shot_1.png");
    EXPECT_EQ(underscored.value().size, 11);

    const auto missing = P::locateFile((folder / "no-such-file.png").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().domain(), os::Error::kPOSIXDomain);
    // The error names the path as given, not the retried one.
    EXPECT_NE(missing.error().description().find("no-such-file.png"), std::string::npos);
    // A folder or a pipe is no file to send: its size says nothing.
    EXPECT_FALSE(P::locateFile(folder.string()).ok());
    const auto pipe = folder / "pipe.png";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(P::locateFile(pipe.string()).ok());
}

unsigned modeOf(const std::filesystem::path& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(UploadPreparation, FilesAreHashedInBlocksAndImageDataCopiedPrivately)
{
    const auto folder = P::prepareTemporaryFolder();
    ASSERT_TRUE(folder.ok()) << folder.error().description();
    EXPECT_EQ(folder.value(), os::files::cachesDirectory() / os::Bundle::main().bundleIdentifier() / "Uploads");
    EXPECT_EQ(modeOf(folder.value()), 0700u);

    // Several blocks and a part of one, so the hash spans block boundaries.
    std::string bytes(2 * P::kCopyBlockBytes + 12345, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 4096);
    const auto source = os::files::temporaryDirectory() / "big.bin";
    ASSERT_TRUE(os::files::writeAtomically(source, bytes, 0644).ok());
    const std::string sha256 = os::hash::hexString(os::hash::sha256(bytes));
    const auto hashed = P::hashFile(source);
    ASSERT_TRUE(hashed.ok()) << hashed.error().description();
    EXPECT_EQ(hashed.value().length, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(hashed.value().sha256, sha256);
    EXPECT_TRUE(os::files::list(folder.value()).value().empty()) << "a file is sent from where it is";
    EXPECT_FALSE(P::hashFile(os::files::temporaryDirectory()).ok());

    const auto fromData = folder.value() / "copy-of-data";
    const auto copy = P::writeCopy(bytes, fromData);
    ASSERT_TRUE(copy.ok()) << copy.error().description();
    EXPECT_EQ(copy.value().length, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(copy.value().sha256, sha256);
    EXPECT_EQ(os::files::readTextFile(fromData).value(), bytes);
    EXPECT_EQ(modeOf(fromData), 0600u);

    // An existing file is never replaced, nor a link followed.
    ASSERT_TRUE(os::files::writeAtomically(fromData, std::string("keep"), 0600).ok());
    EXPECT_FALSE(P::writeCopy(bytes, fromData).ok());
    EXPECT_EQ(os::files::readTextFile(fromData).value(), "keep");
    const auto link = folder.value() / "link";
    std::filesystem::create_symlink(source, link);
    EXPECT_FALSE(P::writeCopy("x", link).ok());
    EXPECT_EQ(os::files::readTextFile(source).value(), bytes);

    // What a run that ended mid-upload left: the copy of a picture that did
    // not arrive is handed back with the name it was sent under, never
    // removed; thumbnails and anything else go. A folder made by someone
    // else's umask is made private again.
    ASSERT_TRUE(os::files::createDirectory(folder.value() / "stale").ok());
    std::filesystem::remove(fromData);
    const std::string copyName = "2026-12-10 08:00:00 +0000_U_Firefox_2026-12-10 08-00-00.png_image_to_uload.png";
    ASSERT_TRUE(os::files::writeAtomically(folder.value() / copyName, std::string("picture"), 0600).ok());
    ASSERT_TRUE(os::files::writeAtomically(folder.value() / "abc_thumb_to_uload.jpg", std::string("t"), 0600).ok());
    const std::vector<P::Leftover> leftovers = P::takeLeftovers();
    ASSERT_EQ(leftovers.size(), 1U);
    EXPECT_EQ(leftovers[0].copy, folder.value() / copyName);
    EXPECT_EQ(leftovers[0].name, "Firefox_2026-12-10 08-00-00");
    EXPECT_EQ(os::files::list(folder.value()).value(), std::vector<std::string>{copyName});
    // Copies of pictures kept elsewhere meanwhile go; others stay.
    P::removeCopiesOf({QByteArray("pictures"), QByteArray("elsewhere")});
    EXPECT_EQ(os::files::list(folder.value()).value(), std::vector<std::string>{copyName});
    P::removeCopiesOf({QByteArray("picture")});
    EXPECT_TRUE(os::files::list(folder.value()).value().empty());
    ASSERT_EQ(::chmod(folder.value().c_str(), 0755), 0);
    ASSERT_TRUE(P::prepareTemporaryFolder().ok());
    EXPECT_EQ(modeOf(folder.value()), 0700u);
    // Leftovers are only ever removed from a real folder, not through a link.
    std::filesystem::remove(folder.value());
    const auto elsewhere = os::files::temporaryDirectory() / "elsewhere";
    ASSERT_TRUE(os::files::createDirectory(elsewhere).ok());
    ASSERT_TRUE(os::files::writeAtomically(elsewhere / "precious", std::string("1")).ok());
    std::filesystem::create_directory_symlink(elsewhere, folder.value());
    EXPECT_TRUE(P::takeLeftovers().empty());
    EXPECT_TRUE(os::files::exists(elsewhere / "precious"));
    EXPECT_FALSE(P::prepareTemporaryFolder().ok());
    std::filesystem::remove(folder.value());
}

TEST(UploadPreparation, ExtensionsAreLowerCaseWithPSDAndNoneBecomingPNG)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/a/shot.PNG", "png"}, {"/a/shot.jpg", "jpg"},  {"/a/shot.JpEg", "jpeg"}, {"/a/art.psd", "png"},
        {"/a/art.PSD", "png"},  {"/a/art.PsD", "png"},   {"/a/noext", "png"},      {"/a/b.c/noext", "png"},
        {"/a/t.tar.GZ", "gz"},  {"/a/trailing.", "png"},
    };
    for (const auto& [path, extension] : cases)
        EXPECT_EQ(P::extensionForPath(path), extension) << path;
}

TEST(UploadPreparation, FileNamesDropRetinaSuffixOnlyForSketch)
{
    EXPECT_EQ(P::fileNameForPath("/exports/Artboard@2x.png", true), "Artboard.png");
    EXPECT_EQ(P::fileNameForPath("/exports/A@2x@2x.png", true), "A.png");
    EXPECT_EQ(P::fileNameForPath("/exports/Artboard@2x.png", false), "Artboard@2x.png");
    // A PSD keeps its own name; only its keys say png.
    EXPECT_EQ(P::fileNameForPath("/a/Design.PSD", false), "Design.PSD");
    EXPECT_EQ(P::fileNameForImageData("Safari_2026-12-10 08-00-00"), "Safari_2026-12-10 08-00-00.png");
}

TEST(UploadPreparation, TemporaryCopiesAreUniqueAndKeyStemsAreTheirPathsMD5)
{
    const auto date = os::Date::fromTimeIntervalSince1970(1796889600); // 2026-12-10 08:00:00 UTC
    const auto path = P::temporaryCopyPath("/tmp", date, "U", "shot.png");
    EXPECT_EQ(path, "/tmp/2026-12-10 08:00:00 +0000_U_shot.png_image_to_uload.png");
    EXPECT_EQ(P::keyStem(path), "cf20e61457ba801fd586d522cf10b26e");

    // Same second, same name: the unique part alone keeps the keys apart.
    EXPECT_NE(P::keyStem(P::temporaryCopyPath("/tmp", date, "A", "x.png")),
              P::keyStem(P::temporaryCopyPath("/tmp", date, "B", "x.png")));

    // A name with a slash stays inside the folder; a long name is cut on a
    // character boundary so the file name fits the file system.
    EXPECT_EQ(P::temporaryCopyPath("/tmp", date, "U", "a/b").parent_path(), "/tmp");
    std::string longName;
    for (int i = 0; i < 200; ++i)
        longName += "\xc3\xa9"; // é, two bytes
    const std::string name = P::temporaryCopyPath("/tmp", date, "U", longName).filename().string();
    EXPECT_LT(name.size(), 255u);
    EXPECT_TRUE(QString::fromStdString(name).toStdString() == name) << "cut inside a character";
}

TEST(UploadPreparation, ObjectKeysOfStemAndExtension)
{
    EXPECT_EQ(P::imageKey("abc", "png"), "abc.png");
    EXPECT_EQ(P::thumbnailKey("abc", "png"), "thumb_abc.png_thumb.jpg");
    EXPECT_EQ(P::projectThumbnailKey("abc", "png"), "project_thumb_abc.png_project_thumb.jpg");
    // The blur thumbnail's key ends in the image's extension though it holds a JPEG.
    EXPECT_EQ(P::blurThumbnailKey("abc", "gif"), "blur_abc.gif");
}

TEST(UploadPreparation, ThumbnailSizesFollowTheAspectRatioWithinBounds)
{
    struct Case {
        QSize pixels;
        QSize thumbnail;
        QSize blur;
    };
    const Case cases[] = {
        {{1200, 600}, {300, 150}, {40, 20}},
        {{1000, 750}, {300, 225}, {40, 30}},   // 300 / 1.3333334f is just below 225
        {{141, 141}, {300, 300}, {40, 40}},
        {{1, 100000}, {300, 2400}, {40, 320}}, // capped at eight widths
        {{100000, 1}, {300, 1}, {40, 1}},      // at least one pixel
    };
    for (const Case& c : cases) {
        const auto sizes = P::thumbnailSizes(c.pixels);
        ASSERT_TRUE(sizes.has_value());
        EXPECT_EQ(sizes->thumbnail, c.thumbnail) << c.pixels.width() << "x" << c.pixels.height();
        EXPECT_EQ(sizes->projectThumbnail, QSize(141, 141));
        EXPECT_EQ(sizes->blurThumbnail, c.blur) << c.pixels.width() << "x" << c.pixels.height();
    }
    // A picture that did not decode has no thumbnails (no NaN sizes).
    EXPECT_FALSE(P::thumbnailSizes(QSize()).has_value());
    EXPECT_FALSE(P::thumbnailSizes(QSize(0, 10)).has_value());
}

TEST(UploadPreparation, RegisteredSizeIsHalvedOnlyForRetinaSketchExports)
{
    using Size = std::pair<double, double>;
    EXPECT_EQ(P::registeredSize({2000, 1000}, true, true), Size(1000, 500));
    EXPECT_EQ(P::registeredSize({2000, 1000}, true, false), Size(2000, 1000));
    EXPECT_EQ(P::registeredSize({2000, 1000}, false, true), Size(2000, 1000));
    EXPECT_EQ(P::registeredSize({1001, 3}, true, true), Size(500.5, 1.5));
    EXPECT_EQ(P::registeredSize({750.5, 2}, false, false), Size(750.5, 2));
    EXPECT_EQ(P::registeredSize(QSizeF(), true, true), Size(0, 0));
}

std::vector<std::string> keysOf(const os::Value::Dictionary& form)
{
    return form.keys();
}

TEST(UploadPreparation, RegistrationFormFieldsInOrder)
{
    const os::Value points = os::Value::array({os::Value::dictionary({{"left", 10.0}, {"top", 20.0}})});
    const P::FileFields file{"shot.png", 600, 300, "abc.png"};

    P::RegistrationArguments all;
    all.apiKey = "token";
    all.projectId = 7;
    all.folders = os::Value::array({"f0", "f1"});
    all.templates = os::Value::array({11, 12});
    all.assignees = os::Value::array({21, 22});
    all.points = points;
    const auto form = P::registrationForm(all, 1, file);
    EXPECT_EQ(keysOf(form), (std::vector<std::string>{"authid", "projectid", "templateid", "assigned_id", "folderid",
                                                      "points", "fileName", "width", "height", "img"}));
    EXPECT_EQ(form["authid"], os::Value("token"));
    EXPECT_EQ(form["templateid"], os::Value(12));
    EXPECT_EQ(form["assigned_id"], os::Value(22));
    EXPECT_EQ(form["folderid"], os::Value("f1"));
    EXPECT_EQ(form["points"], points);
    EXPECT_EQ(form["width"], os::Value(600.0));
    EXPECT_TRUE(form["width"].isReal());
    EXPECT_EQ(form["img"], os::Value("abc.png"));

    // Signed out, no templates or points; assignees without folders are still
    // sent; arrays too short for the file leave their field out.
    P::RegistrationArguments some;
    some.projectId = "p";
    some.assignees = os::Value::array({21});
    some.folders = os::Value::array({"f0"});
    EXPECT_EQ(keysOf(P::registrationForm(some, 0, file)),
              (std::vector<std::string>{"projectid", "assigned_id", "folderid", "fileName", "width", "height", "img"}));
    EXPECT_EQ(keysOf(P::registrationForm(some, 1, file)),
              (std::vector<std::string>{"projectid", "fileName", "width", "height", "img"}));
    some.folders = os::Value();
    EXPECT_EQ(keysOf(P::registrationForm(some, 0, file)),
              (std::vector<std::string>{"projectid", "assigned_id", "fileName", "width", "height", "img"}));
}

} // namespace

namespace {

// `png` without its "pHYs" chunk (length, type, 9 bytes, CRC).
QByteArray withoutResolution(QByteArray png)
{
    const qsizetype type = png.indexOf("pHYs");
    if (type >= 4)
        png.remove(type - 4, 4 + 4 + 9 + 4);
    return png;
}

// `png` with its "pHYs" chunk stating `x` and `y` in `unit` (the CRC is
// not checked by the reader under test).
QByteArray withResolution(QByteArray png, std::uint32_t x, std::uint32_t y, std::uint8_t unit)
{
    const qsizetype at = png.indexOf("pHYs") + 4;
    for (int i = 0; i < 4; ++i) {
        png[at + i] = static_cast<char>(x >> (24 - 8 * i));
        png[at + 4 + i] = static_cast<char>(y >> (24 - 8 * i));
    }
    png[at + 8] = static_cast<char>(unit);
    return png;
}

} // namespace

TEST(UploadImage, SizesInPixelsAndPointsFromTheHeader)
{
    QImage picture(300, 200, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QImage retina = picture;
    retina.setDevicePixelRatio(2);
    const QByteArray png = os::desktop::pngData(picture);
    struct Case {
        const char* name;
        QByteArray bytes;
        QSize pixels;
        QSizeF points;
    };
    const QSize pixels(300, 200);
    const Case cases[] = {
        {"shot.png", png, pixels, {300, 200}},
        {"retina.png", os::desktop::pngData(retina), pixels, {150, 100}},
        {"plain.png", withoutResolution(png), pixels, {300, 200}},
        {"96dpi.png", withResolution(png, 3780, 3780, 1), pixels, {225, 150}},
        {"anisotropic.png", withResolution(png, 5669, 2835, 1), pixels, {150, 200}},
        {"aspect-only.png", withResolution(png, 2, 1, 0), pixels, {300, 200}},
        {"photo.jpg", kestrin::testing::imageBytes(picture, "JPEG"), pixels, {300, 200}},
        {"scan.tiff", kestrin::testing::imageBytes(picture, "TIFF"), pixels, {300, 200}},
        {"web.webp", kestrin::testing::imageBytes(picture, "WEBP"), pixels, {300, 200}},
        {"named.PsD", png, pixels, {300, 200}},
        {"notes.png", "not a picture", QSize(), QSizeF()},
        {"empty.png", "", QSize(), QSizeF()},
    };
    const auto folder = os::files::temporaryDirectory() / "sizes";
    ASSERT_TRUE(os::files::createDirectory(folder).ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.isNull());
        const auto path = folder / c.name;
        ASSERT_TRUE(os::files::writeAtomically(path, std::string_view(c.bytes.constData(), c.bytes.size())).ok());
        const UploadImage::Size size = UploadImage::size(path);
        EXPECT_EQ(size.pixels, c.pixels);
        EXPECT_EQ(size.points, c.points);
    }

    // A Photoshop file made by ImageMagick (fixtures/make-fixtures): no
    // reader decodes it, its header still gives its size.
    const auto psd = kestrin::testing::sourceDirectory() / "tests/app/service/fixtures/design.psd";
    EXPECT_EQ(UploadImage::size(psd).pixels, QSize(120, 60));
    EXPECT_EQ(UploadImage::size(psd).points, QSizeF(120, 60));
    EXPECT_TRUE(UploadImage::thumbnailSource(psd, {120, 60}).isNull());
    // A header cut short, or another version, is no Photoshop file.
    const std::string header = os::files::readTextFile(psd).value();
    ASSERT_TRUE(os::files::writeAtomically(folder / "cut.psd", header.substr(0, 20)).ok());
    EXPECT_FALSE(UploadImage::photoshopPixels(folder / "cut.psd"));
    std::string version3 = header;
    version3[5] = 3;
    ASSERT_TRUE(os::files::writeAtomically(folder / "v3.psd", version3).ok());
    EXPECT_FALSE(UploadImage::photoshopPixels(folder / "v3.psd"));
}

TEST(UploadImage, ThumbnailsAreDecodedOnlyAsLargeAsTheyNeed)
{
    struct Case {
        QSize pixels;
        QSize decoded;
    };
    const Case cases[] = {
        {{1200, 600}, {300, 150}},
        {{100, 50}, {100, 50}},            // never enlarged
        {{20000, 20000}, {300, 300}},
        {{100000, 1000}, {14100, 141}},    // tall enough for the project thumbnail
        {{1000000, 1000}, {64750, 64}},    // but never more than 4 Mpixels
        {{1, 100000}, {1, 100000}},
    };
    for (const Case& c : cases) {
        const QSize decoded = UploadImage::thumbnailSourceSize(c.pixels);
        EXPECT_NEAR(decoded.width(), c.decoded.width(), c.decoded.width() / 1000 + 1) << c.pixels.width();
        EXPECT_NEAR(decoded.height(), c.decoded.height(), 1) << c.pixels.width();
        EXPECT_LE(double(decoded.width()) * decoded.height(), UploadImage::kMaximumDecodedPixels);
    }
    EXPECT_TRUE(UploadImage::thumbnailSourceSize(QSize()).isEmpty());

    // Decoded a row at a time: the left half red, the right transparent,
    // and a grey band where each thumbnail pixel is the mean of black and
    // white source pixels.
    QImage large(4000, 3000, QImage::Format_ARGB32);
    large.fill(Qt::transparent);
    for (int y = 0; y < 3000; ++y) {
        auto* row = reinterpret_cast<QRgb*>(large.scanLine(y));
        for (int x = 0; x < 2000; ++x)
            row[x] = y >= 2000 ? ((x + y) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0)) : qRgb(255, 0, 0);
    }
    const auto path = os::files::temporaryDirectory() / "large.png";
    const QByteArray png = os::desktop::pngData(large);
    ASSERT_TRUE(os::files::writeAtomically(path, std::string_view(png.constData(), png.size())).ok());
    const QImage source = UploadImage::thumbnailSource(path, large.size());
    EXPECT_EQ(source.size(), QSize(300, 225));
    EXPECT_EQ(source.pixelColor(75, 100), QColor(Qt::red));
    EXPECT_EQ(source.pixelColor(225, 100).alpha(), 0);
    const QColor grey = source.pixelColor(75, 200);
    EXPECT_NEAR(grey.red(), 128, 2);
    EXPECT_EQ(grey.red(), grey.blue());
    EXPECT_EQ(grey.alpha(), 255);
}
