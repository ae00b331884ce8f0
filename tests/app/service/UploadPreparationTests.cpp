#include "app/service/UploadPreparation.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "os/base/Files.h"

namespace {

using P = UploadPreparation;

TEST(UploadPreparation, ReadsTheFileOrRetriesWithUnderscoresForDashes)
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

    const auto plain = P::readFile((folder / "plain.png").string());
    ASSERT_TRUE(plain.ok()) << plain.error().description();
    EXPECT_EQ(plain.value(), QByteArray("plain"));
    // Only the "_" spelling exists: the "-" spelling still finds it.
    EXPECT_EQ(P::readFile((folder / "my-shot-1.png").string()).value(), QByteArray("underscored"));

    const auto missing = P::readFile((folder / "no-such-file.png").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().domain(), os::Error::kPOSIXDomain);
    // The error names the path as given, not the retried one.
    EXPECT_NE(missing.error().description().find("no-such-file.png"), std::string::npos);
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
    EXPECT_EQ(P::registeredSize(QSize(), true, true), Size(0, 0));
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
