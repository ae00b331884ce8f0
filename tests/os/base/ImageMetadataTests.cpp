// Exif removal, checked with exiftool as an independent reader and Qt's
// decoders for the pixels. The fixtures are made per test: a small picture
// saved by Qt, then given Exif (camera and GPS) and XMP by exiftool.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <QImage>
#include <zlib.h>

#include "os/base/ExifEncoding.h"
#include "os/base/ImageMetadata.h"
#include "tests/support/TestEnvironment.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Runs a shell command and returns everything it printed. Standard error is folded into the
// captured text, so exiftool's warnings reach the assertions that search the output. An exit
// status other than 0 fails the test but still returns the output, so the caller's own checks also
// report. If the pipe cannot be opened, the result is an empty string.
std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    // Reads in 4096-byte pieces until fread returns 0, which happens at end of stream or on a read
    // error.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    // pclose gives the wait status, which is 0 only when the command exited normally with status
    // 0.
    EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << output;
    return output;
}

// Reads the whole file as raw bytes. If the file cannot be opened, the stream fails at once and
// the result is an empty vector.
Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator does not skip whitespace, so every byte is kept, including newlines and
    // NULs.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const Bytes& bytes)
{
    // The ofstream is a temporary: it truncates the file, and it flushes and closes when this full
    // expression ends, so the bytes are on disk before the caller runs exiftool.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Both PNG and JPEG are brought into one pixel format, so comparing decode(output) with
// decode(input) shows the pixel data is untouched. Data Qt cannot read gives a null image.
QImage decode(const Bytes& bytes) { return QImage::fromData(bytes.data(), int(bytes.size())).convertToFormat(QImage::Format_ARGB32); }

// exiftool's tag list, one "[Group] Tag : value" line each.
std::string tags(const fs::path& file) { return run("exiftool -a -s -G1 -q '" + file.string() + "'"); }

// The first five are the group columns of exiftool's -G1 listing. The last two are tag names,
// which catch the camera model or a latitude however it is grouped.
void expectNoExif(const std::string& list)
{
    for (const char* group : {"[IFD0]", "[IFD1]", "[ExifIFD]", "[GPS]", "[InteropIFD]", "GPSLatitude", "Model"})
        EXPECT_EQ(list.find(group), std::string::npos) << group << " remains:\n" << list;
}

// Big-endian 32-bit read with no bounds check: the caller must make sure bytes at through at+3
// exist. For example, 00 00 00 0D reads as 13, the length of an IHDR body.
std::uint32_t be32(const Bytes& b, std::size_t at)
{
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// A PNG chunk of `type` and `body` with its CRC.
Bytes pngChunk(const std::string& type, const Bytes& body)
{
    // Chunk layout: a 4-byte big-endian body length, the 4-byte type, the body, then a 4-byte CRC.
    Bytes chunk;
    // The length counts only the body, not the type or the CRC.
    for (int shift = 24; shift >= 0; shift -= 8)
        chunk.push_back(std::uint8_t(body.size() >> shift));
    chunk.insert(chunk.end(), type.begin(), type.end());
    chunk.insert(chunk.end(), body.begin(), body.end());
    // The CRC covers the type and the body but not the length field, hence the 4-byte offset.
    // zlib's crc32 starts from 0.
    const auto crc = ::crc32(0, chunk.data() + 4, uInt(chunk.size() - 4));
    for (int shift = 24; shift >= 0; shift -= 8)
        chunk.push_back(std::uint8_t(crc >> shift));
    return chunk;
}

// Where in a PNG the chunk of `type` starts and how long it is, whole.
std::pair<std::size_t, std::size_t> findChunk(const Bytes& png, const std::string& type)
{
    // Starts after the 8-byte signature. Each chunk is 12 bytes of framing plus its body, so an
    // IHDR of length 13 at offset 8 spans 25 bytes and the next chunk starts at 33. Fewer than 12
    // bytes left ends the walk. A missing type gives {0, 0}, which callers detect through the
    // size.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t size = 12 + be32(png, at);
        // The type sits in the four bytes after the length.
        if (std::string(png.begin() + long(at) + 4, png.begin() + long(at) + 8) == type)
            return {at, size};
        // A damaged length can jump past the end; the loop condition then stops the walk without
        // reading out of range.
        at += size;
    }
    return {0, 0};
}

struct ImageMetadata : ::testing::Test {
    // Holds each test's fixture and stripped files. The fixtures and stripped outputs use fixed
    // file names, so a later call overwrites an earlier file.
    fs::path folder = kestrin::testing::makeTemporaryDirectory("exif");

    // A 16×12 gradient whose alpha drops with x (255 down to 240). Any change to the PNG's pixels,
    // including the alpha, shows in the decode comparisons.
    QImage picture() const
    {
        QImage image(16, 12, QImage::Format_ARGB32);
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 16; ++x)
                image.setPixel(x, y, qRgba(x * 16, y * 20, 128, 255 - x));
        return image;
    }

    // The picture as `format`, with Exif camera and GPS data and an XMP
    // creator and projection.
    fs::path fixture(const char* format)
    {
        const fs::path path = folder / (std::string("picture.") + format);
        EXPECT_TRUE(picture().save(QString::fromStdString(path.string()), format, 90));
        // -overwrite_original rewrites the file in place instead of keeping a backup copy beside
        // it.
        run("exiftool -q -overwrite_original -EXIF:Make=Vorlane -EXIF:Model=TestCam -EXIF:DateTimeOriginal='2026:01:02 "
            "03:04:05' -GPSLatitude=48.85 -GPSLatitudeRef=N -GPSLongitude=2.35 -GPSLongitudeRef=E "
            "-XMP-dc:Creator=Someone -XMP-GPano:ProjectionType=cylindrical '" + path.string() + "'");
        // Checks that exiftool really wrote the Exif. Without this, a fixture with no Exif would
        // let the removal tests pass vacuously. The spacing matches the column layout of the -s
        // -G1 listing.
        const std::string before = tags(path);
        EXPECT_NE(before.find("[GPS]"), std::string::npos) << before;
        EXPECT_NE(before.find("[IFD0]          Model"), std::string::npos) << before;
        return path;
    }

    fs::path stripped(const fs::path& input, const Bytes& bytes)
    {
        // Keeps the input's extension. Each call replaces the previous stripped file in the same
        // folder.
        const fs::path out = input.parent_path() / ("stripped" + input.extension().string());
        writeFile(out, bytes);
        return out;
    }
};

TEST_F(ImageMetadata, RemovesExifAndGPSFromPNGAndJPEGKeepingEverythingElse)
{
    for (const char* format : {"png", "jpg"}) {
        SCOPED_TRACE(format);
        const fs::path path = fixture(format);
        const Bytes input = readFile(path);
        // The result is empty (nullopt) when the input is refused.
        const auto output = os::image::dataByRemovingExif(input);
        ASSERT_TRUE(output.has_value());

        const std::string after = tags(stripped(path, *output));
        expectNoExif(after);
        // The XMP packet is a separate block and must survive the removal.
        EXPECT_NE(after.find("[XMP-dc]        Creator                         : Someone"), std::string::npos) << after;
        EXPECT_EQ(decode(*output), decode(input));

        // Exactly the Exif block is gone; every other byte is where it was.
        Bytes expected = input;
        if (std::string(format) == "png") {
            // For PNG, the whole eXIf chunk goes: length, type, body and CRC.
            const auto [at, size] = findChunk(input, "eXIf");
            ASSERT_GT(size, 0u);
            expected.erase(expected.begin() + long(at), expected.begin() + long(at + size));
        } else {
            const std::string bytes(input.begin(), input.end());
            // The 6-byte length is needed because the literal holds NULs; building the string from
            // a plain char pointer would stop at the first NUL.
            const std::size_t exif = bytes.find(std::string("Exif\0\0", 6));
            ASSERT_NE(exif, std::string::npos);
            // The identifier is preceded by the FF E1 marker and the segment's two-byte length.
            const std::size_t at = exif - 4; // FF E1 and the length
            // A JPEG segment length counts its own two bytes but not the marker, so 2 is added.
            // For example, a length of 0x01F4 (500) removes 502 bytes.
            const std::size_t size = 2 + ((std::size_t(input[at + 2]) << 8) | input[at + 3]);
            expected.erase(expected.begin() + long(at), expected.begin() + long(at + size));
        }
        // Byte-for-byte equality: nothing else was moved, re-encoded or padded.
        EXPECT_EQ(*output, expected);
        // Removing again from a file with no Exif must return it unchanged.
        EXPECT_EQ(os::image::dataByRemovingExif(*output), expected) << "a second pass changes nothing";
    }
}

TEST_F(ImageMetadata, RemovesARawExifProfileInAPNGTextChunk)
{
    // The eXIf chunk's block moved into the text chunk other tools write.
    const fs::path path = fixture("png");
    Bytes png = readFile(path);
    const auto [at, size] = findChunk(png, "eXIf");
    ASSERT_GT(size, 0u);
    // The profile's payload is the Exif identifier followed by the eXIf body, which lies between
    // the 8-byte chunk header and the 4-byte CRC.
    Bytes exif = {'E', 'x', 'i', 'f', 0, 0};
    exif.insert(exif.end(), png.begin() + long(at + 8), png.begin() + long(at + size - 4));
    // The profile text is a newline, the name, a newline, the payload length in decimal, a
    // newline, then the payload in hex.
    std::string text = "\nexif\n" + std::to_string(exif.size()) + "\n";
    for (std::size_t i = 0; i < exif.size(); ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", exif[i]);
        text += hex;
        // A line break after every 36 bytes, that is after 72 hex digits.
        if (i % 36 == 35)
            text += '\n';
    }
    text += '\n';
    Bytes body(text.begin(), text.end());
    const std::string keyword = "Raw profile type exif";
    // A tEXt body is the keyword, a NUL, then the text. Both are inserted at the front, so the NUL
    // goes first and the keyword lands before it.
    body.insert(body.begin(), 0);
    body.insert(body.begin(), keyword.begin(), keyword.end());
    const Bytes chunk = pngChunk("tEXt", body);
    // An unrelated text chunk, used to check that only the profile chunk is removed.
    const Bytes comment = pngChunk("tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'});
    png.erase(png.begin() + long(at), png.begin() + long(at + size));
    png.insert(png.begin() + long(at), chunk.begin(), chunk.end());
    // Inserted at the same offset after the profile chunk, so the comment ends up in front of it.
    png.insert(png.begin() + long(at), comment.begin(), comment.end());
    writeFile(path, png);
    // Makes sure the constructed profile is really read as Exif; otherwise the removal below would
    // prove nothing.
    ASSERT_NE(tags(path).find("[GPS]"), std::string::npos) << "exiftool reads the profile";

    const auto output = os::image::dataByRemovingExif(png);
    ASSERT_TRUE(output.has_value());
    const std::string after = tags(stripped(path, *output));
    expectNoExif(after);
    EXPECT_NE(after.find("Comment"), std::string::npos) << "other text stays";
    // The output is shorter by exactly the profile chunk, so the comment chunk and all other bytes
    // stay.
    EXPECT_EQ(output->size(), png.size() - chunk.size());
    EXPECT_EQ(decode(*output), decode(png));
}

TEST_F(ImageMetadata, ImagesWithoutExifComeBackUnchangedAndTrailingBytesAreDropped)
{
    for (const char* format : {"png", "jpg"}) {
        SCOPED_TRACE(format);
        const fs::path path = folder / (std::string("plain.") + format);
        ASSERT_TRUE(picture().save(QString::fromStdString(path.string()), format));
        const Bytes input = readFile(path);
        // A file with no Exif comes back byte for byte.
        EXPECT_EQ(os::image::dataByRemovingExif(input), input);
        Bytes appended = input;
        // The length 10 keeps the embedded NULs. These bytes look like the start of an Exif block
        // but lie after the image's end, and are dropped with the rest of the trailing data.
        for (char c : std::string("Exif\0\0MM\0*", 10))
            appended.push_back(std::uint8_t(c));
        EXPECT_EQ(os::image::dataByRemovingExif(appended), input);
    }
}

TEST_F(ImageMetadata, TruncatedMalformedAndOtherDataGiveNothing)
{
    for (const char* format : {"png", "jpg"}) {
        SCOPED_TRACE(format);
        const Bytes input = readFile(fixture(format));
        // Every proper prefix is refused, from the empty one up to the file less its last byte.
        for (std::size_t length = 0; length < input.size(); ++length)
            ASSERT_FALSE(os::image::dataByRemovingExif(std::span(input).first(length)).has_value()) << length;
    }
    // Each entry must be refused: empty input, a GIF header, a lone JPEG start marker, the cases
    // noted, a bare PNG signature, and a signature followed by an IHDR whose length is 0xffffffff.
    const std::vector<Bytes> others = {
        {},
        {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0},
        {0xff, 0xd8},
        {0xff, 0xd8, 0xff, 0xd9},                              // no frame, no scan
        {0xff, 0xd8, 0xff, 0xe1, 0x00, 0x01, 0xff, 0xd9},      // a length below 2
        {0xff, 0xd8, 0xff, 0xe1, 0xff, 0xff, 'E', 'x', 'i', 'f'}, // a length past the end
        {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'},
        {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0xff, 0xff, 0xff, 0xff, 'I', 'H', 'D', 'R'},
    };
    for (const Bytes& bytes : others)
        EXPECT_FALSE(os::image::dataByRemovingExif(bytes).has_value()) << bytes.size();

    // A PNG without image data, read and written alike.
    const Bytes picture = readFile(fixture("png"));
    // 8 signature bytes plus the whole IHDR chunk, which is 12 bytes of framing around a 13-byte
    // body.
    Bytes noPixels(picture.begin(), picture.begin() + 8 + 25); // signature and IHDR
    const Bytes end = pngChunk("IEND", {});
    noPixels.insert(noPixels.end(), end.begin(), end.end());
    EXPECT_FALSE(os::image::dataByRemovingExif(noPixels).has_value());
    // Writing refuses the same image-less PNG that reading refuses.
    EXPECT_FALSE(os::image::dataByAddingExif(noPixels, {}).has_value());

    // A chunk whose CRC does not match.
    Bytes png = readFile(fixture("png"));
    // findChunk's offset plus 9 is the second byte of the IDAT body. Flipping one of its bits
    // leaves the length intact, so only the CRC check can catch the damage.
    png[findChunk(png, "IDAT").first + 9] ^= 0x01;
    EXPECT_FALSE(os::image::dataByRemovingExif(png).has_value());
}

// Declared here so the damage test can use it; it is defined under Writing.
os::Value::Dictionary fullProperties(const std::string& comment);

// Random truncations and bit flips: never a read out of bounds (the address
// sanitizer watches), never a result longer than the input, and a result is
// always a fixed point.
TEST_F(ImageMetadata, SurvivesDamagedInput)
{
    // A fixed seed makes every run damage the files the same way, so a failure can be reproduced.
    std::mt19937 random(20261210);
    for (const char* format : {"png", "jpg"}) {
        SCOPED_TRACE(format);
        const Bytes input = readFile(fixture(format));
        for (int round = 0; round < 3000; ++round) {
            Bytes damaged = input;
            // One to four flips, each of a single random bit in a random byte.
            const int flips = 1 + int(random() % 4);
            for (int f = 0; f < flips; ++f)
                damaged[random() % damaged.size()] ^= std::uint8_t(1u << (random() % 8));
            if (random() % 2 == 0)
                damaged.resize(random() % damaged.size());
            const auto added = os::image::dataByAddingExif(damaged, fullProperties("damaged"));
            const auto output = os::image::dataByRemovingExif(damaged);
            // Writing and reading must accept and refuse the same damaged inputs.
            ASSERT_EQ(added.has_value(), output.has_value());
            if (!output)
                continue;
            // Removal may only drop bytes, never add them.
            ASSERT_LE(output->size(), damaged.size());
            ASSERT_EQ(os::image::dataByRemovingExif(*output), output);
        }
    }
}

// ---- Writing

os::Value::Dictionary fullProperties(const std::string& comment)
{
    using os::Value;
    // One dictionary per group under its group key. The values mix strings and floats, and the
    // comment text is chosen by the caller.
    Value::Dictionary exif{{os::image::kExifUserComment, comment},
                           {os::image::kExifDateTimeOriginal, "2026:12:10 08:30:05"},
                           {os::image::kExifProjectionType, "equirectangular"}};
    Value::Dictionary tiff{{os::image::kTIFFImageDescription, "Login form, step 2"}};
    // The latitude is positive with reference S, and the altitude is negative. The readback checks
    // how the writer turns these into reference tags.
    Value::Dictionary gps{{os::image::kGPSTimeStamp, "2026:12:10 07:30:05"},
                          {os::image::kGPSLatitudeRef, "S"},
                          {os::image::kGPSLatitude, 33.5f},
                          {os::image::kGPSLongitudeRef, "E"},
                          {os::image::kGPSLongitude, 151.2f},
                          {os::image::kGPSDOP, 5.0f},
                          {os::image::kGPSAltitude, -12.5f}};
    return {{os::image::kExifDictionaryKey, exif}, {os::image::kTIFFDictionaryKey, tiff},
            {os::image::kGPSDictionaryKey, gps}};
}

// exiftool's value of one tag, printed as numbers (-n) or as text.
std::string tagValue(const fs::path& file, const std::string& tag, bool numeric = false)
{
    // -s3 prints only the value. The trailing newlines are trimmed so that the value compares
    // equal to plain text.
    std::string value = run("exiftool -q -s3 " + std::string(numeric ? "-n " : "") + "-" + tag + " '" + file.string() + "'");
    while (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

// exiftool's values of several tags, read in one run (each run starts a
// Perl interpreter): a tag written "Name#" comes as numbers, "Name" as text,
// one that is missing as "-".
std::vector<std::string> tagValues(const fs::path& file, const std::vector<std::string>& tags)
{
    // -f prints "-" for a missing tag, so each requested tag yields exactly one line and values
    // line up with names by index.
    std::string command = "exiftool -q -f -s3";
    for (const std::string& tag : tags)
        command += " '-" + tag + "'";
    std::istringstream output(run(command + " '" + file.string() + "'"));
    std::vector<std::string> values;
    for (std::string line; std::getline(output, line);)
        values.push_back(line);
    // A line count that differs from the tag count is reported here. The resize then keeps
    // values[i] in range for each requested name.
    EXPECT_EQ(values.size(), tags.size()) << output.str();
    values.resize(tags.size());
    return values;
}

TEST_F(ImageMetadata, WritesExifTIFFAndGPSGroupsThatExiftoolReadsBack)
{
    for (const char* format : {"png", "jpg"}) {
        SCOPED_TRACE(format);
        const fs::path path = fixture(format); // carries camera Exif, GPS and XMP already
        const Bytes input = readFile(path);
        const auto output = os::image::dataByAddingExif(input, fullProperties("Two comments, one arrow"));
        ASSERT_TRUE(output.has_value());
        const fs::path written = stripped(path, *output);

        // The old block is replaced, not kept beside the new one; the user's
        // other XMP stays, the projection in it replaced. The same listing
        // carries exiftool's validation of the structure and each warning.
        const std::string list = run("exiftool -a -s -G1 -q -validate -All -Warning '" + written.string() + "'");
        // The camera model from the fixture must be gone, not carried along beside the new block.
        EXPECT_EQ(list.find("TestCam"), std::string::npos) << list;
        // The old projection in the user's XMP must be replaced.
        EXPECT_EQ(list.find("cylindrical"), std::string::npos) << list;
        if (std::string(format) == "jpg") {
            // A JFIF file keeps its APP0 header first, the Exif right after it.
            ASSERT_GT(output->size(), 30u);
            // Bytes 2–3, right after the start-of-image marker, are the APP0 marker.
            EXPECT_EQ(std::string(output->begin() + 2, output->begin() + 4), "\xff\xe0");
            // After the marker and its two-byte length, the APP0 identifier starts at offset 6.
            EXPECT_EQ(std::string(output->begin() + 6, output->begin() + 11), std::string("JFIF\0", 5));
            // The APP0 length is counted from byte 4, so the next segment starts at 4 plus that
            // length. For example, a length of 16 puts the APP1 at offset 20.
            const std::size_t app1 = 4 + ((std::size_t((*output)[4]) << 8) | (*output)[5]);
            EXPECT_EQ(std::string(output->begin() + long(app1), output->begin() + long(app1) + 2), "\xff\xe1");
            EXPECT_EQ(std::string(output->begin() + long(app1) + 4, output->begin() + long(app1) + 10),
                      std::string("Exif\0\0", 6));
        }
        // A well-formed structure: the only complaints are of tags a camera
        // would add (resolution, pixel size), none of offsets or formats.
        EXPECT_NE(list.find("[ExifTool]      Validate "), std::string::npos) << list;
        std::istringstream lines(list);
        for (std::string line; std::getline(lines, line);) {
            // rfind with position 0 only matches at the start, so this tests whether the line
            // begins with the warning prefix.
            if (line.rfind("[ExifTool]      Warning ", 0) == 0) {
                // The only warning allowed is one about missing required JPEG tags.
                EXPECT_NE(line.find("Missing required JPEG"), std::string::npos) << line;
            }
        }

        // "#" asks for the number, without it the text.
        const std::pair<const char*, const char*> expected[] = {
            {"XMP-dc:Creator", "Someone"},
            {"UserComment#", "Two comments, one arrow"},
            {"DateTimeOriginal#", "2026:12:10 08:30:05"},
            {"ImageDescription#", "Login form, step 2"},
            {"GPSLatitudeRef#", "S"},
            {"GPSLongitudeRef#", "E"},
            {"GPSLatitude#", "-33.5"}, // the reader combines value and reference
            {"GPSLongitude#", "151.2"},
            {"GPSDOP#", "5"},
            {"GPSAltitude#", "-12.5"}, // below sea level, told by the reference
            {"GPSAltitudeRef#", "1"},
            {"GPSTimeStamp#", "07:30:05"},
            {"GPSDateStamp#", "2026:12:10"},
            {"GPSVersionID#", "2 3 0 0"},
            {"ProjectionType#", "equirectangular"},
            {"GPSLongitude", "151 deg 12' 0.00\" E"}, // rationals as degrees, minutes and seconds
        };
        std::vector<std::string> names;
        for (const auto& entry : expected)
            names.emplace_back(entry.first);
        // One exiftool run for all the tags, read back in the same order as they were requested.
        const std::vector<std::string> values = tagValues(written, names);
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(values[i], expected[i].second) << names[i];
        EXPECT_EQ(decode(*output), decode(input));

        // Written again, the file still has one block of each.
        const auto again = os::image::dataByAddingExif(*output, fullProperties("Second"));
        ASSERT_TRUE(again.has_value());
        const fs::path rewritten = stripped(path, *again);
        const std::string againList = tags(rewritten);
        for (const char* tag : {"UserComment", "ProjectionType", "GPSLatitudeRef"}) {
            // Each tag must appear exactly once in the listing: a second find from just past the
            // first match must fail.
            const std::size_t first = againList.find(tag);
            EXPECT_NE(first, std::string::npos) << tag;
            EXPECT_EQ(againList.find(tag, first + 1), std::string::npos) << tag << "\n" << againList;
        }
        // The new comment wins, and the user's XMP creator is still kept.
        EXPECT_EQ(tagValues(rewritten, {"UserComment", "XMP-dc:Creator"}),
                  (std::vector<std::string>{"Second", "Someone"}));
    }
}

TEST_F(ImageMetadata, UserCommentCarriesItsCharacterCode)
{
    const fs::path path = folder / "plain.png";
    ASSERT_TRUE(picture().save(QString::fromStdString(path.string()), "png"));
    for (const std::string comment : {"plain text", "Größe 5 × 3 \xF0\x9F\x98\x80"}) {
        SCOPED_TRACE(comment);
        const auto output = os::image::dataByAddingExif(readFile(path), fullProperties(comment));
        ASSERT_TRUE(output.has_value());
        // The expected character code is chosen by the comment's last byte: "plain text" ends in
        // an ASCII byte, while the other comment ends in a non-ASCII byte.
        const std::string code = isascii(comment.back()) ? std::string("ASCII\0\0\0", 8) : std::string("UNICODE\0", 8);
        const auto exif = findChunk(*output, "eXIf");
        ASSERT_NE(exif.second, 0u);
        // The Exif body lies between the chunk's 8-byte header and its 4-byte CRC.
        const std::string body(output->begin() + long(exif.first) + 8, output->begin() + long(exif.first + exif.second) - 4);
        // The 8-byte character code must appear in the body, as the user comment's code field.
        EXPECT_NE(body.find(code), std::string::npos);
        // The comment must read back unchanged.
        EXPECT_EQ(tagValue(stripped(path, *output), "UserComment"), comment);
    }
}

TEST_F(ImageMetadata, PNGExifChunkGoesBeforeTheFirstIDATAndEmptyGroupsWriteNothing)
{
    const Bytes input = readFile(fixture("png"));
    const auto output = os::image::dataByAddingExif(input, fullProperties("x"));
    ASSERT_TRUE(output.has_value());
    // findChunk returns the first chunk of each type, so this compares the eXIf chunk with the
    // first IDAT.
    EXPECT_LT(findChunk(*output, "eXIf").first, findChunk(*output, "IDAT").first);

    // Empty groups, or entries of the wrong kind: the old Exif goes, none comes.
    const os::Value::Dictionary empty{{os::image::kGPSDictionaryKey, os::Value::Dictionary()},
                                      {os::image::kExifDictionaryKey, os::Value::Dictionary{{"UserComment", 5}}}};
    const auto cleared = os::image::dataByAddingExif(input, empty);
    ASSERT_TRUE(cleared.has_value());
    // With nothing to write, the result equals plain removal: the old Exif is gone and no new
    // block is added.
    EXPECT_EQ(cleared, os::image::dataByRemovingExif(input));
}

TEST_F(ImageMetadata, WritingRefusesOtherTypesTruncatedFilesAndOversizedJPEGSegments)
{
    const os::Value::Dictionary properties = fullProperties("comment");
    // A GIF is refused; four bytes are enough for imageType to classify it as another type.
    EXPECT_FALSE(os::image::dataByAddingExif(Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, properties));
    EXPECT_EQ(os::image::imageType(Bytes{'G', 'I', 'F', '8'}), os::image::ImageType::Other);
    for (const char* format : {"png", "jpg"}) {
        SCOPED_TRACE(format);
        const Bytes input = readFile(fixture(format));
        // Every proper prefix of a valid file is refused for writing as well.
        for (std::size_t length = 0; length < input.size(); ++length)
            ASSERT_FALSE(os::image::dataByAddingExif(std::span(input).first(length), properties)) << length;
    }
    const Bytes jpeg = readFile(fixture("jpg"));
    // A 70000-byte comment cannot fit a JPEG segment, whose two-byte length allows at most 65535.
    // A PNG chunk has a 32-bit length, so the same comment is accepted there.
    EXPECT_FALSE(os::image::dataByAddingExif(jpeg, fullProperties(std::string(70000, 'a'))));
    EXPECT_TRUE(os::image::dataByAddingExif(readFile(fixture("png")), fullProperties(std::string(70000, 'a'))));
}

// A projection with what XML cannot hold (a control character, a byte that
// is no UTF-8) does not spoil the user's packet it is merged into.
TEST_F(ImageMetadata, AProjectionXMLCannotHoldLeavesTheUsersPacketReadable)
{
    for (const char* format : {"png", "jpg"}) {
        SCOPED_TRACE(format);
        const fs::path path = fixture(format);
        os::Value::Dictionary properties = fullProperties("x");
        properties[os::image::kExifDictionaryKey] =
            os::Value::Dictionary{{os::image::kExifProjectionType, "a\x01<\xff" "b"}};
        const auto output = os::image::dataByAddingExif(readFile(path), properties);
        ASSERT_TRUE(output.has_value());
        const fs::path written = stripped(path, *output);
        // The user's creator must still be readable, so the merged packet stayed well-formed.
        EXPECT_EQ(tagValue(written, "XMP-dc:Creator"), "Someone");
        // The control character is dropped, the angle bracket survives, and the stray byte comes
        // back replaced.
        EXPECT_EQ(tagValue(written, "ProjectionType"), "a<\xEF\xBF\xBD" "b");
    }
}

// The projection goes into the image's own packet, whatever form an earlier
// value there has; a packet without an RDF body is replaced.
TEST(XMPMerge, AddsTheProjectionToTheExistingPacketReplacingAnEarlierValue)
{
    const os::Value::Dictionary properties{
        {os::image::kExifDictionaryKey, os::Value::Dictionary{{os::image::kExifProjectionType, "equirectangular"}}}};
    // A packet with rdf:Description left open; each row finishes it in its own way, and tail
    // closes the RDF and xmpmeta elements.
    const std::string head = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='r'><rdf:Description rdf:about=''";
    const std::string tail = "</rdf:RDF></x:xmpmeta>";
    // The rows give the earlier value in several forms: a double-quoted attribute, spaces around
    // the equals sign, an element, an empty element, an element next to one whose name only begins
    // the same way, and an unterminated attribute. The last two rows have no RDF body.
    const struct {
        std::string packet;
        bool kept; // the packet's own content survives
    } rows[] = {
        {head + " dc:x='1'/>" + tail, true},
        {head + " dc:x='1' GPano:ProjectionType=\"cylindrical\"/>" + tail, true},
        {head + " dc:x='1' GPano:ProjectionType = 'cylindrical'/>" + tail, true},
        {head + " dc:x='1'><GPano:ProjectionType>cylindrical</GPano:ProjectionType></rdf:Description>" + tail, true},
        {head + " dc:x='1'><GPano:ProjectionType/></rdf:Description>" + tail, true},
        {head + " dc:x='1'><GPano:ProjectionTypeNote>kept</GPano:ProjectionTypeNote>"
                "<GPano:ProjectionType>cylindrical</GPano:ProjectionType></rdf:Description>" + tail, true},
        {head + " dc:x='1' GPano:ProjectionType='unterminated/>" + tail, true},
        {"<x:xmpmeta dc:x='1'>not rdf</x:xmpmeta>", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.packet);
        const std::optional<std::string> merged = os::image::exif::encodeXMP(properties, row.packet);
        ASSERT_TRUE(merged.has_value());
        // The dc:x attribute shows whether the packet's own content survived the merge.
        EXPECT_EQ(merged->find("dc:x='1'") != std::string::npos, row.kept) << *merged;
        EXPECT_NE(merged->find("GPano:ProjectionType='equirectangular'"), std::string::npos) << *merged;
        // No earlier value may remain anywhere in the result.
        EXPECT_EQ(merged->find("cylindrical"), std::string::npos) << *merged;
        EXPECT_NE(merged->find("</rdf:RDF>"), std::string::npos) << *merged;
        // The element named ProjectionTypeNote must not be taken for the projection and removed.
        EXPECT_EQ(merged->find("kept") != std::string::npos, row.packet.find("kept") != std::string::npos) << *merged;
    }
    // With no projection to write, encodeXMP returns nothing.
    EXPECT_FALSE(os::image::exif::encodeXMP({}, head + tail).has_value()) << "no projection, nothing to write";
}

} // namespace
