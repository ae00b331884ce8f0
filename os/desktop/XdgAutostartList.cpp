/*
 * Treats the desktop entry files in an XDG autostart folder as login items. items() reads Hidden
 * and Exec from each entry's [Desktop Entry] group and takes the program path out of Exec;
 * insert() writes a new entry under a file name not yet used; rewriteProgramOfExec() swaps the
 * program in an entry's Exec line and keeps its arguments and every other line; remove() deletes
 * the file. Parsing and writing pair up: desktopEntryValue undoes escapedValue, and programOfExec
 * undoes quotedForExec.
 */
#include <cerrno>
#include <system_error>

#include "os/base/Error.h"
#include "os/base/Files.h"
#include "os/desktop/LoginItemList.h"

namespace os::desktop {
namespace {

std::string_view trimmed(std::string_view text)
{
    // Carriage returns count as blanks so that files with CRLF line ends parse too; a line of only
    // blanks gives an empty view.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The value of `key` in the [Desktop Entry] group, with the string escapes of
// the format undone.
std::optional<std::string> desktopEntryValue(std::string_view contents, std::string_view key)
{
    // The first matching key of the main group wins; keys that come before any group header, and
    // keys in other groups, are skipped.
    bool inMainGroup = false;
    std::size_t start = 0;
    while (start < contents.size()) {
        std::size_t end = contents.find('\n', start);
        if (end == std::string_view::npos)
            end = contents.size();
        const std::string_view line = trimmed(contents.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inMainGroup || equals == std::string_view::npos || trimmed(line.substr(0, equals)) != key)
            continue;
        // The value is trimmed before its escapes are undone, so "Name=\sA" keeps its leading
        // space and gives " A"; a lone backslash at the end stays as it is.
        const std::string_view raw = trimmed(line.substr(equals + 1));
        std::string value;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\\' || i + 1 == raw.size()) {
                value += raw[i];
                continue;
            }
            switch (raw[++i]) {
            case 's': value += ' '; break;
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            default: value += raw[i]; break; // "\\" and any other
            }
        }
        return value;
    }
    return std::nullopt;
}

// weakly_canonical resolves symlinks along the part of the path that exists; on error the path is
// only tidied lexically, so a path is returned either way.
std::filesystem::path resolved(const std::filesystem::path& path)
{
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal() : canonical;
}

// Escapes a string value for a desktop entry.
std::string escapedValue(std::string_view text)
{
    // Blanks are left as they are, and desktopEntryValue turns each escape back: "a\b" is written
    // as "a\\b" and read back as "a\b".
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\t': escaped += "\\t"; break;
        case '\r': escaped += "\\r"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

} // namespace

XdgAutostartList::XdgAutostartList(std::filesystem::path folder, std::string entryId, std::string displayName)
    : folder_(std::move(folder)), entryId_(std::move(entryId)), displayName_(std::move(displayName))
{
}

std::filesystem::path XdgAutostartList::defaultFolder()
{
    // The autostart subfolder of the configuration directory that files::configDirectory returns.
    return files::configDirectory() / "autostart";
}

// Returns the program alone, with its arguments dropped: "/usr/bin/app %U" gives "/usr/bin/app",
// "\"/opt/My App/run\" -x" gives "/opt/My App/run", and a blank value gives "".
std::string XdgAutostartList::programOfExec(std::string_view exec)
{
    exec = trimmed(exec);
    std::string program;
    if (exec.empty())
        return program;
    // "%%" is a literal "%", quoted or not (every other "%" starts a field code).
    const auto take = [&](std::size_t& i) {
        if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%')
            ++i;
        program += exec[i];
    };
    // Without a leading quote the program ends at the first blank; "a%%b c" gives "a%b".
    if (exec.front() != '"') {
        for (std::size_t i = 0; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; ++i)
            take(i);
        return program;
    }
    // Inside double quotes a backslash escapes ", `, $ and itself.
    for (std::size_t i = 1; i < exec.size(); ++i) {
        const char c = exec[i];
        if (c == '"')
            return program;
        // The escaped character is taken whatever it is, so "\\%%" gives "%%" and not "%".
        if (c == '\\' && i + 1 < exec.size())
            program += exec[++i];
        else
            take(i);
    }
    return {}; // an unterminated quote makes the whole entry invalid
}

// "/usr/bin/app" stays as it is, "/opt/My App/run" becomes "\"/opt/My App/run\"", and "50%"
// becomes "50%%"; programOfExec reads each back to the same path.
std::string XdgAutostartList::quotedForExec(const std::string& path)
{
    // Plain paths stay unquoted: simple readers of the format do not undo quotes.
    // A "%" is doubled either way: alone it would start a field code.
    static constexpr std::string_view kPlain =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+,:@%=-";
    const bool plain = !path.empty() && path.find_first_not_of(kPlain) == std::string::npos;
    std::string quoted = plain ? "" : "\"";
    for (char c : path) {
        if (!plain && (c == '"' || c == '`' || c == '$' || c == '\\'))
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    if (!plain)
        quoted += '"';
    return quoted;
}

// A missing folder gives an empty list rather than an error; unreadable files, names not ending in
// .desktop, hidden entries and entries without a program are skipped without an error.
Result<std::vector<LoginItem>> XdgAutostartList::items() const
{
    std::vector<LoginItem> items;
    if (!files::exists(folder_))
        return items;
    Result<std::vector<std::string>> names = files::list(folder_);
    if (!names)
        return names.error();
    for (const std::string& name : *names) {
        if (!name.ends_with(".desktop"))
            continue;
        const std::filesystem::path entry = folder_ / name;
        Result<std::string> contents = files::readTextFile(entry);
        if (!contents)
            continue;
        if (desktopEntryValue(*contents, "Hidden").value_or("") == "true")
            continue;
        const std::string program = programOfExec(desktopEntryValue(*contents, "Exec").value_or(""));
        if (program.empty())
            continue;
        const std::filesystem::path executable(program);
        // Absolute programs are resolved so that they can be compared with other resolved paths;
        // relative ones are kept as written.
        items.push_back({entry, executable.is_absolute() ? resolved(executable) : executable});
    }
    return items;
}

Result<void> XdgAutostartList::insert(const std::filesystem::path& executable)
{
    if (Result<void> created = files::createDirectory(folder_, true, 0755); !created)
        return created.error();
    // The path is quoted for Exec first and then escaped as a string value; reading undoes the two
    // steps in the reverse order.
    const std::string contents = "[Desktop Entry]\n"
                                 "Type=Application\n"
                                 "Name=" + escapedValue(displayName_) + "\n"
                                 "Exec=" + escapedValue(quotedForExec(executable.string())) + "\n"
                                 "Terminal=false\n"
                                 "X-GNOME-Autostart-enabled=true\n";
    // A new file: an entry of that name that is there already, say one the
    // user wrote, stays as it is.
    std::filesystem::path entry = folder_ / (entryId_ + ".desktop");
    // With "app.desktop" taken, the entry becomes "app-2.desktop", then "app-3.desktop";
    // is_symlink also counts a link whose target is missing.
    for (int n = 2; files::exists(entry) || std::filesystem::is_symlink(entry); ++n)
        entry = folder_ / (entryId_ + "-" + std::to_string(n) + ".desktop");
    return files::writeAtomically(entry, contents, 0644);
}

// Returns false without writing when Exec names no program or replacement returns nothing, true
// once the file is rewritten, and an error when reading or writing fails.
Result<bool> XdgAutostartList::rewriteProgramOfExec(
    const std::filesystem::path& entry,
    const std::function<std::optional<std::filesystem::path>(const std::filesystem::path& program)>& replacement)
{
    Result<std::string> contents = files::readTextFile(entry);
    if (!contents)
        return contents.error();
    const std::optional<std::string> exec = desktopEntryValue(*contents, "Exec");
    const std::string program = programOfExec(exec.value_or(""));
    if (program.empty())
        return false;
    const std::optional<std::filesystem::path> now = replacement(program);
    if (!now)
        return false;
    // What follows the program: after its closing quote, or its first blank.
    const std::string_view value = trimmed(*exec);
    std::size_t rest = value.find_first_of(" \t");
    // For "\"/a b/run\" -x" the loop stops at the closing quote, index 9, and rest moves past it
    // to 10, so " -x" is kept; escapes are stepped over two characters at a time.
    if (value.front() == '"') {
        rest = 1;
        while (rest < value.size() && value[rest] != '"')
            rest += value[rest] == '\\' ? 2 : 1;
        ++rest;
    }
    // The kept arguments still start with their blank; when the unquoted value has no blank, rest
    // is npos and nothing is appended.
    const std::string newExec =
        quotedForExec(now->string()) + std::string(rest < value.size() ? value.substr(rest) : std::string_view());
    // Only the Exec line of the main group changes; every other line stays.
    std::string rewritten;
    bool inMainGroup = false;
    std::size_t start = 0;
    // Other lines are copied byte for byte, but each one gets a newline, so a file without a final
    // newline gains one.
    while (start < contents->size()) {
        std::size_t end = contents->find('\n', start);
        if (end == std::string::npos)
            end = contents->size();
        const std::string line = contents->substr(start, end - start);
        start = end + 1;
        const std::string_view bare = trimmed(line);
        if (!bare.empty() && bare.front() == '[')
            inMainGroup = bare == "[Desktop Entry]";
        const auto equals = bare.find('=');
        if (inMainGroup && equals != std::string_view::npos && trimmed(bare.substr(0, equals)) == "Exec")
            rewritten += "Exec=" + escapedValue(newExec) + "\n";
        else
            rewritten += line + "\n";
    }
    if (Result<void> written = files::writeAtomically(entry, rewritten, 0644); !written)
        return written.error();
    return true;
}

Result<void> XdgAutostartList::remove(const LoginItem& item)
{
    std::error_code error;
    // A file that is already gone makes remove return false with no error, and that counts as
    // success.
    if (!std::filesystem::remove(item.entry, error) && error)
        return Error::posix(error.value(), item.entry.string());
    return {};
}

} // namespace os::desktop
