/*
 * Tests `os::Bundle` and `os::StringsTable` against a temporary bundle folder that
 * `BundleTest::SetUp` fills with an Info.plist, per-language `.lproj` tables (one in UTF-16, one
 * broken) and plain resources. `ScopedLocale` sets the four locale variables for one scope, so
 * each case picks the language chain that localized lookups and resource paths follow. The
 * StringsTable tests parse text, UTF-16 and property-list tables, check that every error names its
 * line, and feed truncated and random input. The MainBundle tests check the install-relative
 * location and, in a child process, the environment override.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "os/base/Bundle.h"
#include "os/base/Files.h"
#include "os/base/StringsTable.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

namespace files = os::files;
using os::Value;

namespace {

using kestrin::testing::ScopedEnvironment;

// The four variables a language is chosen from, for one scope.
struct Locale {
    // The cases use both null and empty values, for example an empty LANGUAGE with LC_ALL set, so
    // null and "" are passed through separately.
    const char* language = nullptr;
    const char* lcAll = nullptr;
    const char* lcMessages = nullptr;
    const char* lang = nullptr;
};

// Holds one ScopedEnvironment per variable for as long as the object lives, so a case's locale
// lasts exactly one loop iteration or block.
class ScopedLocale {
public:
    explicit ScopedLocale(const Locale& l)
        : language_("LANGUAGE", l.language), lcAll_("LC_ALL", l.lcAll), lcMessages_("LC_MESSAGES", l.lcMessages),
          lang_("LANG", l.lang)
    {
    }

private:
    ScopedEnvironment language_, lcAll_, lcMessages_, lang_;
};

// A byte order mark followed by each 16-bit code unit, low byte first: 'A' (0x41) gives 0x41 0x00.
// Characters outside the BMP are already surrogate pairs in the u16string.
std::string utf16LE(std::u16string_view text)
{
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

// The same with the opposite mark and the high byte first: 'A' gives 0x00 0x41.
std::string utf16BE(std::u16string_view text)
{
    std::string bytes = "\xFE\xFF";
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c >> 8));
        bytes.push_back(static_cast<char>(c & 0xFF));
    }
    return bytes;
}

// An ASSERT in a void helper returns only from the helper, so a failed write does not stop SetUp
// or the test.
void put(const std::filesystem::path& path, std::string_view contents)
{
    ASSERT_TRUE(files::createDirectory(path.parent_path()));
    ASSERT_TRUE(files::writeAtomically(path, contents));
}

// Four top-level keys, which InfoDictionary checks by count; Service is a nested dictionary
// reached with `operator[]`.
constexpr const char* kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>org.example.bundle-test</string>
	<key>CFBundleShortVersionString</key>
	<string>3.1</string>
	<key>CFBundleVersion</key>
	<string>42</string>
	<key>Service</key>
	<dict>
		<key>Host</key>
		<string>127.0.0.1</string>
	</dict>
</dict>
</plist>
)";

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        put(root / "Info.plist", kInfoPlist);
        put(root / "en.lproj/Localizable.strings",
            "/* English */\n\"Upload\" = \"Upload\";\n\"Quit\" = \"Quit\";\n\"English only\" = \"In English\";\n");
        // The German table is UTF-16 little-endian, so lookups also pass through the UTF-16
        // reader.
        put(root / "de.lproj/Localizable.strings", utf16LE(u"\"Upload\" = \"Hochladen\";\n\"Quit\" = \"Beenden\";\n"));
        // de_AT has only "Quit", so other keys must fall back from de_AT to de.
        put(root / "de_AT.lproj/Localizable.strings", "\"Quit\" = \"Beenden (AT)\";\n");
        put(root / "Base.lproj/Localizable.strings", "\"Base only\" = \"From Base\";\n");
        put(root / "en.lproj/Menu.strings", "Title = \"Menu title\";\n");
        put(root / "de.lproj/Broken.strings", "\"unterminated = \"x\";\n");
        put(root / "icon.png", "png");
        put(root / "en.lproj/help.html", "en");
        put(root / "de.lproj/help.html", "de");
        put(root / "Base.lproj/Main.ui", "ui");
    }

    // Initialized when each fixture is constructed, before SetUp fills it.
    std::filesystem::path root = kestrin::testing::makeTemporaryDirectory("bundle");
};

} // namespace

TEST_F(BundleTest, InfoDictionary)
{
    os::Bundle bundle(root);
    EXPECT_EQ(bundle.resourcePath(), root);
    EXPECT_EQ(bundle.bundleIdentifier(), "org.example.bundle-test");
    EXPECT_EQ(bundle.shortVersionString(), "3.1");
    EXPECT_EQ(bundle.version(), "42");
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("Service")["Host"], Value("127.0.0.1"));
    EXPECT_TRUE(bundle.objectForInfoDictionaryKey("Missing").isNull());
    EXPECT_EQ(bundle.infoDictionary().size(), 4u);
}

TEST_F(BundleTest, MissingOrBrokenInfoPlistIsEmptyAndLoggedOnce)
{
    put(root / "broken" / "Info.plist", "this is no property list");
    // The bundle has no Info.plist in one folder and an unparsable one in the other.
    for (const auto& folder : {root / "nowhere", root / "broken"}) {
        SCOPED_TRACE(folder.native());
        kestrin::testing::LogCapture log;
        os::Bundle bundle(folder);
        EXPECT_TRUE(bundle.infoDictionary().empty());
        EXPECT_EQ(bundle.bundleIdentifier(), "");
        EXPECT_TRUE(bundle.infoDictionary().empty());
        // The dictionary and the identifier are requested three times, yet only one line is
        // logged: the failed load is not retried on each access.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find((folder / "Info.plist").native()), std::string::npos) << log.lines()[0];
    }
}

TEST_F(BundleTest, LocalizedStringFollowsTheLanguageChain)
{
    struct Case {
        Locale locale;
        const char* key;
        const char* value;
        const char* table;
        const char* expected;
    };
    // Both the en value of "Upload" and the en value of "Quit" equal the key, so the cases
    // expecting those values cannot tell an en lookup from a return of the key. Where LANGUAGE is
    // empty, LC_ALL decides. The encoding and the modifier are dropped, so de_AT is found. fr, C,
    // POSIX and the path-like LANG have no table. The value argument is returned for a missing
    // key, and an empty value returns the key itself. The table name selects `<table>.strings`,
    // and a missing or broken table returns the key.
    const Case cases[] = {
        {{.language = "de:fr"}, "Upload", "", "", "Hochladen"},
        {{.language = "de"}, "English only", "", "", "In English"}, // per key: de, then en
        {{.language = "de"}, "Base only", "", "", "From Base"},     // then Base
        {{.language = "", .lcAll = "de_DE.UTF-8"}, "Quit", "", "", "Beenden"},
        {{.lcMessages = "de_AT.UTF-8@euro", .lang = "fr_FR"}, "Quit", "", "", "Beenden (AT)"},
        {{.lcMessages = "de_AT.UTF-8", .lang = "fr_FR"}, "Upload", "", "", "Hochladen"},
        {{.lang = "fr_FR.UTF-8"}, "Quit", "", "", "Quit"},
        {{.lang = "C"}, "Upload", "", "", "Upload"},
        {{.lcAll = "POSIX", .lang = "de_DE"}, "Upload", "", "", "Upload"},
        {{}, "Upload", "", "", "Upload"},
        {{.lang = "../../etc"}, "Upload", "", "", "Upload"},
        {{.language = "de"}, "Missing", "Fallback", "", "Fallback"},
        {{.language = "de"}, "Missing", "", "", "Missing"},
        {{.language = "de"}, "Title", "", "Menu", "Menu title"},
        {{.language = "de"}, "Title", "", "NoSuchTable", "Title"},
        {{.language = "de"}, "Quit", "", "Broken", "Quit"},
    };
    os::Bundle bundle(root);
    for (const Case& c : cases) {
        // Null variables print as "-", so a failing case shows the exact environment it ran under.
        SCOPED_TRACE(std::string(c.key) + " in " + c.table + " for LANGUAGE=" + (c.locale.language ? c.locale.language : "-")
                     + " LC_ALL=" + (c.locale.lcAll ? c.locale.lcAll : "-") + " LC_MESSAGES="
                     + (c.locale.lcMessages ? c.locale.lcMessages : "-") + " LANG=" + (c.locale.lang ? c.locale.lang : "-"));
        // The bundle is built once, outside the loop, so a language change must take effect on
        // each call rather than being fixed at construction.
        ScopedLocale locale(c.locale);
        EXPECT_EQ(bundle.localizedString(c.key, c.value, c.table), c.expected);
    }
}

TEST_F(BundleTest, ABrokenTableIsLoggedOnceAndSkipped)
{
    ScopedLocale locale({.language = "de"});
    kestrin::testing::LogCapture log;
    os::Bundle bundle(root);
    // Two lookups in the same broken table should produce only one log line, which names both the
    // file and the failing line.
    EXPECT_EQ(bundle.localizedString("Quit", "", "Broken"), "Quit");
    EXPECT_EQ(bundle.localizedString("Upload", "", "Broken"), "Upload");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("Broken.strings"), std::string::npos) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find("line 1"), std::string::npos) << log.lines()[0];
}

TEST_F(BundleTest, PathForResource)
{
    os::Bundle bundle(root);
    {
        // There is no de_CH.lproj, so localized resources fall back to de.
        ScopedLocale locale({.language = "de_CH"});
        EXPECT_EQ(bundle.pathForResource("icon", "png"), root / "icon.png");
        // The extension is accepted with or without its dot, and an empty extension means the name
        // is the whole file name.
        EXPECT_EQ(bundle.pathForResource("icon", ".png"), root / "icon.png");
        EXPECT_EQ(bundle.pathForResource("icon.png", ""), root / "icon.png");
        EXPECT_EQ(bundle.pathForResource("help", "html"), root / "de.lproj/help.html");
        // Main.ui exists only in Base.lproj.
        EXPECT_EQ(bundle.pathForResource("Main", "ui"), root / "Base.lproj/Main.ui");
        EXPECT_EQ(bundle.pathForResource("missing", "png"), std::nullopt);
        EXPECT_EQ(bundle.pathForResource("", ""), std::nullopt);
    }
    // With French there is no fr.lproj, so help.html comes from en.
    ScopedLocale locale({.lang = "fr_FR.UTF-8"});
    EXPECT_EQ(bundle.pathForResource("help", "html"), root / "en.lproj/help.html");
}

// Eight threads make 200 rounds of three checks on one shared bundle. Mismatches are counted in an
// atomic and checked once, after every thread has joined.
TEST_F(BundleTest, TablesAreSharedSafelyBetweenThreads)
{
    ScopedLocale locale({.language = "de"});
    os::Bundle bundle(root);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                wrong += bundle.localizedString("Upload") != "Hochladen";
                wrong += bundle.localizedString("Title", "", "Menu") != "Menu title";
                wrong += bundle.bundleIdentifier() != "org.example.bundle-test";
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(MainBundle, IsFoundBesideTheExecutable)
{
    // The variable would override the install-relative location that this test expects.
    if (std::getenv(os::Bundle::kBundleDirEnvironment) != nullptr)
        GTEST_SKIP() << os::Bundle::kBundleDirEnvironment << " is set";
    const auto executable = std::filesystem::read_symlink("/proc/self/exe");
    // Two levels up from the executable, then share/vorlane-kestrin; with the executable in bin/,
    // this is the sibling share folder.
    const auto expected = (executable.parent_path().parent_path() / "share" / "vorlane-kestrin").lexically_normal();
    os::Bundle& bundle = os::Bundle::main();
    // `main()` returns the same object on every call.
    EXPECT_EQ(&bundle, &os::Bundle::main());
    EXPECT_EQ(bundle.resourcePath(), expected);
    EXPECT_EQ(bundle.bundleIdentifier(), "com.vorlane.kestrin");
    EXPECT_FALSE(bundle.shortVersionString().empty());
    EXPECT_EQ(bundle.pathForResource("Localizable", "strings"), expected / "en.lproj/Localizable.strings");
}

TEST(MainBundle, TheEnvironmentOverridesTheInstallFolder)
{
    // Bundle::main() is made once per process: check in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The "." component tests that `main()` normalizes the path taken from the environment; the
    // child exits 0 only if it does.
    const std::filesystem::path folder = kestrin::testing::makeTemporaryDirectory("override") / "." / "bundle";
    EXPECT_EXIT(
        {
            ::setenv(os::Bundle::kBundleDirEnvironment, folder.c_str(), 1);
            std::exit(os::Bundle::main().resourcePath() == folder.lexically_normal() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- .strings tables -----------------------------------------------------------

namespace {

// A parse failure is reported with its description and then turns into an empty dictionary. A case
// that expects {} still fails, through the EXPECT_TRUE.
Value::Dictionary parsed(std::string_view text)
{
    auto table = os::StringsTable::parse(text);
    EXPECT_TRUE(table) << (table ? "" : table.error().description());
    return table ? *table : Value::Dictionary{};
}

} // namespace

TEST(StringsTable, ParsesTheTextForm)
{
    struct Case {
        const char* text;
        Value::Dictionary expected;
    };
    // Comments may come between any tokens. Unquoted tokens may hold `.`, `-`, `_`, `$`, `:` and
    // `/`, but `//` ends one. A lone string maps to itself, and braces may wrap the whole table. A
    // repeated key keeps its last value. \U takes four hex digits, pairs of surrogates combine,
    // and a lone surrogate becomes one fixed replacement. An octal escape takes at most three
    // digits, so in \0611 the final 1 stays literal. An unknown escape drops its backslash, and a
    // leading byte order mark is skipped.
    const Case cases[] = {
        {"", {}},
        {"  /* only */ // comments\n", {}},
        {"\"a\" = \"b\";", {{"a", "b"}}},
        {"/* c */ \"a\" /* c */ = // c\n \"b\" /* c */ ;", {{"a", "b"}}},
        {"key.name-1 = value_$:/x;", {{"key.name-1", "value_$:/x"}}},
        {"key = value// a comment\n;", {{"key", "value"}}},
        {"'single' = 'quotes';", {{"single", "quotes"}}},
        {"\"Bare\";", {{"Bare", "Bare"}}},
        {"{ \"a\" = \"1\"; b = 2; }", {{"a", "1"}, {"b", "2"}}},
        {"a = 1; a = 2;", {{"a", "2"}}},
        {R"("esc" = "q\" b\\ n\n t\t r\r a\a \'";)", {{"esc", "q\" b\\ n\n t\t r\r a\a '"}}},
        {R"("u" = "\U00e4\u20AC\UD83D\UDE00";)", {{"u", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"}}},
        {R"("lone" = "\UD83Dx\UDE00";)", {{"lone", "\xEF\xBF\xBDx\xEF\xBF\xBD"}}},
        {R"("oct" = "\101\60\0611";)", {{"oct", "A0" "11"}}},
        {R"("other" = "\q\U";)", {{"other", "qU"}}},
        {"\"multi\nline\" = \"\xC3\xA9t\xC3\xA9\";", {{"multi\nline", "\xC3\xA9t\xC3\xA9"}}},
        {"\xEF\xBB\xBF\"bom\" = \"yes\";", {{"bom", "yes"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsed(c.text), c.expected);
    }
}

TEST(StringsTable, ReadsUTF16AndPropertyListFiles)
{
    // The comment holds non-ASCII text and the value holds a character beyond the BMP, so the
    // surrogate pair must be combined. Both byte orders must give the same dictionary.
    const std::u16string text = u"/* \u00e9 */\n\"Save\" = \"Sichern \u20ac \U0001F600\";\n";
    const Value::Dictionary expected{{"Save", "Sichern \xE2\x82\xAC \xF0\x9F\x98\x80"}};
    EXPECT_EQ(parsed(utf16LE(text)), expected);
    EXPECT_EQ(parsed(utf16BE(text)), expected);

    EXPECT_EQ(parsed("<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>Save</key>"
                     "<string>Sichern \xE2\x82\xAC \xF0\x9F\x98\x80</string></dict></plist>"),
              expected);
    // A round trip through a binary property list must give the same dictionary.
    auto binary = Value(expected).toBinaryPropertyList();
    ASSERT_TRUE(binary) << binary.error().description();
    auto fromBinary = os::StringsTable::parse(*binary);
    ASSERT_TRUE(fromBinary) << fromBinary.error().description();
    EXPECT_EQ(*fromBinary, expected);

    // A property list is accepted only if its root is a dictionary.
    auto array = os::StringsTable::parse("<plist version=\"1.0\"><array><string>x</string></array></plist>");
    EXPECT_FALSE(array) << "a property list that is no dictionary";
}

TEST(StringsTable, ErrorsNameTheLine)
{
    struct Case {
        std::string text;
        int line;
    };
    // Each error is placed at the line where the offending token starts. An unterminated string
    // and an open comment are reported at the line where they begin. A missing ";" is reported at
    // the line of the token that follows. Text after a closing brace, a parenthesized array and
    // malformed byte sequences are errors too. The last case is UTF-16 with an odd byte count.
    const Case cases[] = {
        {"\"a\" = \"b\";\n\"c\" = \"unterminated;\n\n", 2},
        {"\"a\" = \"b\"\n\"c\" = \"d\";", 2},
        {"\n\n\"a\" \"b\";", 3},
        {"\"a\" = ;", 1},
        {"\"a\" =", 1},
        {"\"a\"", 1},
        {"\n/* open comment\n\n", 2},
        {"a = b;\n#hash = x;", 2},
        {"{ a = b;", 1},
        {"{ a = b; } c = d;", 1},
        {"a = (array);", 1},
        {"a = b;\n\"\xC3\x28\" = x;", 2},
        {"a = b;\n\"\xED\xA0\x80\" = x;", 2},
        {utf16LE(u"a = b;\nc = d;").append("\x00", 1), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto table = os::StringsTable::parse(c.text);
        ASSERT_FALSE(table);
        // Every parse error shares one domain and code; only the line in the description tells the
        // cases apart.
        EXPECT_EQ(table.error().domain(), os::Error::kCocoaDomain);
        EXPECT_EQ(table.error().code(), 3840);
        const std::string description = table.error().localizedDescription();
        EXPECT_TRUE(description.ends_with("at line " + std::to_string(c.line))) << description;
    }
}

TEST(StringsTable, ReadReportsThePath)
{
    const auto dir = kestrin::testing::makeTemporaryDirectory("strings");
    // A missing file gives a POSIX-domain error, not a parse error.
    auto missing = os::StringsTable::read(dir / "none.strings");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().domain(), os::Error::kPOSIXDomain);

    put(dir / "bad.strings", "ok = fine;\n\"broken");
    auto bad = os::StringsTable::read(dir / "bad.strings");
    ASSERT_FALSE(bad);
    // A parse error from `read` carries the file path in userInfo, and its description names both
    // the file and the line.
    EXPECT_EQ(bad.error().userInfo()[os::Error::kFilePathKey], Value((dir / "bad.strings").native()));
    EXPECT_NE(bad.error().localizedDescription().find("bad.strings"), std::string::npos);
    EXPECT_NE(bad.error().localizedDescription().find("line 2"), std::string::npos);
}

TEST(StringsTable, TruncatedAndGarbageInputNeverCrashes)
{
    // Each prefix, including the empty one and those cut inside an escape or a UTF-16 code unit,
    // is parsed; results are ignored, since only a normal return is required.
    const std::string good = "\xEF\xBB\xBF/* c */ { \"k\\U00e4\\101\" = 'v\\\"'; bare = x/y; // end\n \"only\"; }";
    const std::string sixteen = utf16LE(u"\"k\" = \"\\UD83D\\UDE00\";");
    for (const std::string& whole : {good, sixteen}) {
        for (std::size_t n = 0; n <= whole.size(); ++n)
            (void)os::StringsTable::parse(std::string_view(whole).substr(0, n));
    }
    std::mt19937 random(7);
    const std::string alphabet = "\"'\\/*=;{}()<> \n\tU0123456789abcdefxyz\xC3\xA9\xFF\xFE\x00";
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 63. Even rounds use raw random bytes, odd rounds use the alphabet.
        // Every seventh round is prefixed, so round 0 gets the UTF-16 mark and round 7 gets
        // "bplist00", which reaches the UTF-16 and binary-list readers.
        std::string garbage(random() % 64, ' ');
        for (char& c : garbage)
            c = round % 2 == 0 ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
        if (round % 7 == 0)
            garbage.insert(0, round % 14 == 0 ? "\xFF\xFE" : "bplist00");
        (void)os::StringsTable::parse(garbage);
    }
}
