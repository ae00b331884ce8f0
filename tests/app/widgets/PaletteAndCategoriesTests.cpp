/*
 * Checks the app's colour palette, colour storage in user defaults, widget colour helpers, text
 * colour and underline attributes, and the EXIF container with its PNG/JPEG metadata writer. Most
 * checks read colours back as values or render widgets and sample pixels. Date checks depend on
 * the TZ value set before main(), so every expected date string is in that fixed offset. The image
 * tests encode a small picture with Qt, append metadata, and read it back with exiftool.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QBuffer>
#include <QLabel>
#include <QPushButton>

#include "app/widgets/ExifContainer.h"
#include "app/widgets/FlatButton.h"
#include "app/widgets/ImageExif.h"
#include "app/widgets/KZColors.h"
#include "app/widgets/NSKestrinProgressIndicator.h"
#include "app/widgets/TextAttributes.h"
#include "app/widgets/UserDefaultsColorSupport.h"
#include "app/widgets/ViewColors.h"
#include "os/base/ImageMetadata.h"
#include "tests/app/widgets/WidgetTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

namespace {

// Dates here are read in Nepal's time (UTC+05:45, no summer time), set before
// main() runs and so before anything formats a date.
const int kTimeZone = ::setenv("TZ", "NPT-5:45", 1);

using kestrin::testing::rendered;
namespace fs = std::filesystem;

TEST(KZColors, ComponentsAreSinglePrecisionFractionsOf255)
{
    struct Row {
        QColor color;
        int red, green, blue;
    };
    const Row rows[] = {
        {KZColors::kz_greenyBlueColor(), 71, 197, 162}, {KZColors::kz_salmonColor(), 255, 122, 122},
        {KZColors::kz_whiteTwoColor(), 250, 250, 250},  {KZColors::kz_warmGreyColor(), 141, 141, 141},
        {KZColors::kz_jadeColor(), 30, 170, 132},       {KZColors::kz_color9(), 217, 119, 126},
    };
    for (const Row& row : rows) {
        // EXPECT_FLOAT_EQ allows a few ULPs, so each component must match the single-precision
        // quotient, e.g. 122 / 255 ≈ 0.4784314 for salmon's green.
        EXPECT_FLOAT_EQ(row.color.redF(), float(row.red) / 255.0f);
        EXPECT_FLOAT_EQ(row.color.greenF(), float(row.green) / 255.0f);
        EXPECT_FLOAT_EQ(row.color.blueF(), float(row.blue) / 255.0f);
        // Alpha is compared exactly: every palette colour is fully opaque.
        EXPECT_EQ(row.color.alphaF(), 1.0f);
    }
    // Pins the same quotient as a literal, so a component computed in double precision and
    // narrowed differently would still be noticed.
    EXPECT_FLOAT_EQ(KZColors::kz_salmonColor().greenF(), 0.47843137383461f);
    // Project colours are ordered, starting at kz_color1 and ending at kz_color9.
    const auto projects = KZColors::projectColors();
    EXPECT_EQ(projects.front(), KZColors::kz_color1());
    EXPECT_EQ(projects.back(), KZColors::kz_color9());
}

TEST(UserDefaultsColorSupport, StoresAColorAsComponentsAndReadsItBackEqual)
{
    // A fresh temporary directory gives each run an empty store.
    os::UserDefaults defaults(kestrin::testing::makeTemporaryDirectory("defaults") / "store.plist");
    const QColor color = QColor::fromRgbF(0.25f, 0.5f, 0.75f, 0.5f);
    setColor(defaults, color, "tint");
    EXPECT_EQ(colorForKey(defaults, "tint"), color);
    // The colour is stored as a dictionary of components, with green kept as the double greenF()
    // returns.
    EXPECT_EQ(defaults.objectForKey("tint")["green"].doubleValue(), color.greenF());
    EXPECT_EQ(colorForKey(defaults, "unknown"), std::nullopt);
    defaults.setString("text", "red");
    // A key that holds a plain string, not a component dictionary, reads back as no colour, the
    // same as a missing key.
    EXPECT_EQ(colorForKey(defaults, "text"), std::nullopt);
}

TEST(ViewColors, BackgroundColorIsClearUntilSetThenTheOneSetAndPainted)
{
    QWidget view;
    view.resize(10, 10);
    // A view with no colour set reports transparent rather than a palette default.
    EXPECT_EQ(backgroundColor(view), QColor(Qt::transparent));
    setBackgroundColor(view, KZColors::kz_sandyColor());
    EXPECT_EQ(backgroundColor(view), KZColors::kz_sandyColor());
    QImage image(view.size(), QImage::Format_ARGB32);
    view.render(&image);
    // The centre pixel proves the colour is actually painted, not just stored.
    EXPECT_EQ(image.pixelColor(5, 5), KZColors::kz_sandyColor());
}

TEST(ViewColors, CustomColorReplacesEveryDrawnPixelsColourKeepingItsAlpha)
{
    QWidget host;
    host.resize(20, 4);
    // Value 50 of 0..100 fills the left half (columns 0 to 9) in white; the empty track colour has
    // alpha 0.
    auto* bar = new NSKestrinProgressIndicator(QRect(0, 0, 20, 4), Qt::white, QColor(0, 0, 0, 0), 0, 100, 50, &host);
    setCustomColor(*bar, QColor(255, 0, 0));
    const QImage image = rendered(host);
    EXPECT_EQ(image.pixelColor(2, 2), QColor(255, 0, 0));
    // Column 15 lies in the unfilled half, whose alpha of 0 is kept even though red replaces the
    // colour.
    EXPECT_EQ(image.pixelColor(15, 2).alpha(), 0);
}

TEST(TextAttributes, ColoursAndUnderlinesKeepTheirValuesOnLabelsAndButtons)
{
    QLabel label("Project");
    setLabelTextColor(label, KZColors::kz_slateColor());
    applyUnderlineText(label);
    EXPECT_EQ(TextAttributes::of(label).foreground, KZColors::kz_slateColor());
    // The colour also reaches the label's WindowText palette role, which is what Qt uses to draw
    // it.
    EXPECT_EQ(label.palette().color(QPalette::WindowText), KZColors::kz_slateColor());
    EXPECT_EQ(TextAttributes::of(label).underline, UnderlineStyle::Single);
    // The underline attribute is mirrored in the widget's font.
    EXPECT_TRUE(label.font().underline());
    removeUnderlineText(label);
    EXPECT_FALSE(label.font().underline());

    QPushButton button("Open");
    setButtonTextColor(button, Qt::red);
    setButtonAlternativeTextColor(button, Qt::blue);
    applyUnderlineDottedText(button);
    const TextAttributes attributes = TextAttributes::of(button);
    // Raw values pin the numeric encoding: 257 for the dotted style, and 1 for the solid one
    // below.
    EXPECT_EQ(static_cast<int>(attributes.underline), 257);
    EXPECT_EQ(attributes.alternateForeground, QColor(Qt::blue));
    applyUnderlineText(button);
    EXPECT_EQ(static_cast<int>(TextAttributes::of(button).underline), 1);
    setButtonTextColor(button, Qt::green); // keeps the underline
    EXPECT_EQ(TextAttributes::of(button).underline, UnderlineStyle::Single);
}

// The row just under the text of a flat button: a solid line, dots with gaps,
// or nothing.
TEST(TextAttributes, FlatButtonDrawsASolidOrADottedUnderline)
{
    // Each call builds a fresh button, so no underline carries over between styles; any style
    // other than the two handled draws no underline.
    const auto underlineRow = [](UnderlineStyle style) {
        FlatButton button("Underlined title");
        button.resize(button.sizeHint());
        setButtonTextColor(button, Qt::black);
        if (style == UnderlineStyle::Single)
            applyUnderlineText(button);
        else if (style == UnderlineStyle::SingleDotted)
            applyUnderlineDottedText(button);
        const QImage image = rendered(button);
        // The lowest row with ink is the underline (DejaVu has no descender
        // in this title deeper than it).
        int lowest = -1, inked = 0, runs = 0;
        // Scans upward from the bottom row and stops at the first row with a pixel more than half
        // opaque.
        for (int y = image.height() - 1; y >= 0 && lowest < 0; --y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).alpha() > 128)
                    lowest = y;
        bool previous = false;
        // Counts inked pixels and runs along that row; a run starts at each inked pixel after an
        // uninked one. With no inked row the loop is skipped and both counts stay 0.
        for (int x = 0; lowest >= 0 && x < image.width(); ++x) {
            const bool ink = image.pixelColor(x, lowest).alpha() > 128;
            inked += ink;
            runs += ink && !previous;
            previous = ink;
        }
        return std::pair(inked, runs);
    };
    const auto [solidInk, solidRuns] = underlineRow(UnderlineStyle::Single);
    const auto [dottedInk, dottedRuns] = underlineRow(UnderlineStyle::SingleDotted);
    // A solid line is one unbroken run, while dots give many short runs and leave gaps; e.g. if
    // the solid line inks 100 pixels, the dotted one must ink fewer than 75.
    EXPECT_EQ(solidRuns, 1);
    EXPECT_GT(dottedRuns, 20);
    EXPECT_LT(dottedInk, solidInk * 3 / 4);
}

TEST(ExifContainer, GroupsAreMadeOnceAndStayTheSame)
{
    ExifContainer container;
    os::Value::Dictionary& gps = container.gpsDictionary();
    container.exifDictionary();
    container.tiffDictionary();
    container.addUserComment("hello");
    // Creating other groups and adding data must not move the GPS dictionary; the reference taken
    // earlier stays valid.
    EXPECT_EQ(&container.gpsDictionary(), &gps);
    const os::Value::Dictionary data = container.exifData();
    ASSERT_TRUE(data.contains(os::image::kGPSDictionaryKey));
    // A group that was only requested still appears in the output, as an empty dictionary.
    EXPECT_TRUE(data[os::image::kGPSDictionaryKey].asDictionary()->empty());
    EXPECT_EQ(data[os::image::kExifDictionaryKey]["UserComment"], os::Value("hello"));
}

TEST(ExifContainer, LocationWritesReferencesAndAbsoluteSinglePrecisionValues)
{
    ExifContainer container;
    // Fields in order: latitude, longitude, date, DOP, altitude.
    container.addLocation({-33.5, 151.2, os::Date::fromTimeIntervalSince1970(1765355405), 5, 21.25});
    const os::Value::Dictionary data = container.exifData();
    const os::Value& gps = data[os::image::kGPSDictionaryKey];
    EXPECT_EQ(gps["LatitudeRef"], os::Value("S"));
    // A negative latitude is stored as its absolute value, with the hemisphere in LatitudeRef.
    EXPECT_EQ(gps["Latitude"].doubleValue(), 33.5);
    EXPECT_EQ(gps["LongitudeRef"], os::Value("E"));
    // The value passes through float: 151.2 is compared at float precision, while 33.5 and 21.25
    // are exact in float and compared directly.
    EXPECT_EQ(gps["Longitude"].doubleValue(), double(151.2f));
    EXPECT_EQ(gps["DOP"].doubleValue(), 5.0);
    EXPECT_EQ(gps["Altitude"].doubleValue(), 21.25);
    EXPECT_EQ(gps["TimeStamp"], os::Value("2025:12:10 14:15:05")); // as every date here, in local time
    // Keys keep insertion order, with the timestamp first.
    const std::vector<std::string> order = gps.asDictionary()->keys();
    EXPECT_EQ(order, (std::vector<std::string>{"TimeStamp", "LatitudeRef", "Latitude", "LongitudeRef", "Longitude",
                                                "DOP", "Altitude"}));

    ExifContainer west;
    // A default date and zero DOP and altitude are accepted.
    west.addLocation({12.0, -0.5, {}, 0, 0});
    EXPECT_EQ(west.exifData()[os::image::kGPSDictionaryKey]["LatitudeRef"], os::Value("N"));
    EXPECT_EQ(west.exifData()[os::image::kGPSDictionaryKey]["LongitudeRef"], os::Value("W"));
    // -0.5 becomes 0.5, with "W" as the reference.
    EXPECT_EQ(west.exifData()[os::image::kGPSDictionaryKey]["Longitude"].doubleValue(), 0.5);
}

TEST(ExifContainer, DatesUseTheExifFormInTheUsersTimeZone)
{
    const os::Date date = os::Date::fromTimeIntervalSince1970(1765355405); // 2025-12-10 08:30:05 UTC
    ExifContainer first, second;
    first.addCreationDate(date);
    second.addCreationDate(date);
    const os::Value::Dictionary data = first.exifData();
    const os::Value& stored = data[os::image::kExifDictionaryKey]["DateTimeOriginal"];
    // Two containers given the same date produce the same text.
    EXPECT_EQ(stored, second.exifData()[os::image::kExifDictionaryKey]["DateTimeOriginal"]);
    // 08:30:05 UTC plus the 5:45 offset gives 14:15:05.
    EXPECT_EQ(stored, os::Value("2025:12:10 14:15:05"));
    // 18:19:59.9 UTC loses its fraction instead of rounding up, and the 5:45 offset carries it
    // past midnight to 00:04:59.
    EXPECT_EQ(ExifContainer::getUTCFormattedDate(os::Date::fromTimeIntervalSince1970(1767205199.9)),
              "2026:01:01 00:04:59") << "the next year already, here, and whole seconds";
}

// Encodes an 8×6 dark-cyan picture with Qt's writer for the given format.
QByteArray encoded(const char* format)
{
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The save result is not checked, so a format Qt cannot write gives empty bytes; the GIF test
    // relies on this.
    image.save(&buffer, format);
    return bytes;
}

TEST(ImageExif, AppendsTheContainersMetadataToPNGAndJPEGData)
{
    ExifContainer exif;
    exif.addUserComment("3 comments");
    exif.addDescription("Checkout page");
    const fs::path folder = kestrin::testing::makeTemporaryDirectory("image-exif");
    for (const char* format : {"png", "jpg"}) {
        SCOPED_TRACE(format);
        const QByteArray input = encoded(format);
        const QByteArray output = getAppendedDataForImageData(input, exif);
        ASSERT_FALSE(output.isEmpty());
        // The decoded pixels must be unchanged by adding metadata.
        EXPECT_EQ(QImage::fromData(output), QImage::fromData(input));
        const fs::path file = folder / (std::string("out.") + format);
        std::ofstream(file, std::ios::binary).write(output.constData(), output.size());
        // -s3 makes exiftool print only the values, one per line, in the order the tags are asked
        // for.
        FILE* pipe = ::popen(("exiftool -q -s3 -UserComment -ImageDescription '" + file.string() + "'").c_str(), "r");
        char text[256] = {};
        // Reads at most 255 bytes, so the zeroed buffer always stays terminated.
        const std::size_t n = std::fread(text, 1, sizeof text - 1, pipe);
        ::pclose(pipe);
        EXPECT_EQ(std::string(text, n), "3 comments\nCheckout page\n");
    }
}

TEST(ImageExif, OtherTypesAndBadDataAreLoggedAndGiveNothing)
{
    ExifContainer exif;
    exif.addUserComment("x");
    {
        kestrin::testing::LogCapture log;
        // When Qt has no GIF writer, a short hand-written GIF header is used instead, so the input
        // is still GIF data.
        EXPECT_TRUE(getAppendedDataForImageData(encoded("gif").isEmpty() ? QByteArray("GIF89a\1\0\1\0", 10)
                                                                          : encoded("gif"),
                                                exif)
                        .isEmpty());
        EXPECT_TRUE(log.contains("Error: Could not create image destination"));
    }
    // A new capture after the scoped one, so the first error cannot satisfy the second check.
    kestrin::testing::LogCapture log;
    const QByteArray png = encoded("png");
    // Half of a valid PNG is data that cannot be read back, which gives a different logged error
    // from an unsupported type.
    EXPECT_TRUE(getAppendedDataForImageData(png.left(png.size() / 2), exif).isEmpty());
    EXPECT_TRUE(log.contains("Error: Could not create data from image destination"));
}

} // namespace
