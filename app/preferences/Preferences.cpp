/*
 * Implements the settings accessors on top of os::UserDefaults. Every accessor reaches the store
 * through defaults(), which asks store() on each call, so a store set with setStore applies from
 * the next call. Changes go through write() or remove(), which synchronize after each one. Readers
 * supply a per-key value when the key is absent, and some also store it on that first read. The
 * run-at-startup setting also drives PTLoginItem, and project colours go through the colour
 * helpers under a key built from the project id.
 */
#include "app/preferences/Preferences.h"

#include <array>

#include <QRandomGenerator>

#include "app/preferences/PTLoginItem.h"
#include "app/widgets/KZColors.h"
#include "app/widgets/UserDefaultsColorSupport.h"
#include "os/base/Format.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/ImageData.h"

namespace {

// Not owned here: nothing deletes it, so whoever sets it must keep it alive until it is reset to
// null.
os::UserDefaults* storeOverride = nullptr;

os::UserDefaults& defaults()
{
    return Preferences::store();
}

void write(std::string_view key, os::Value value)
{
    // Synchronizing after each single change means every setter costs its own flush.
    defaults().setObject(key, std::move(value));
    defaults().synchronize();
}

void remove(std::string_view key)
{
    defaults().removeObjectForKey(key);
    defaults().synchronize();
}

// The stored value converted leniently; when absent, `absent`, stored too
// when `storeWhenAbsent`.
bool boolValue(std::string_view key, bool absent, bool storeWhenAbsent = false)
{
    // Any stored non-null value is converted. For example, groupedFeedEvents on an empty store
    // writes true and returns true, while dropAutoUpload returns false and stores nothing.
    const os::Value value = defaults().objectForKey(key);
    if (!value.isNull())
        return value.boolValue();
    if (storeWhenAbsent)
        write(key, absent);
    return absent;
}

int intValue(std::string_view key, int absent)
{
    const os::Value value = defaults().objectForKey(key);
    // The fallback is only returned, never stored. For example, feedUpdatePeriod gives 2 until a
    // value is set.
    return value.isNull() ? absent : value.intValue();
}

std::optional<std::string> stringValue(std::string_view key)
{
    const os::Value value = defaults().objectForKey(key);
    // Only a stored string counts. A value of any other type reads as absent rather than being
    // converted.
    if (const std::string* text = value.asString())
        return *text;
    return std::nullopt;
}

void setString(std::string_view key, std::optional<std::string> text)
{
    // Null removes the key, so a later read gives nullopt rather than an empty string.
    if (text)
        write(key, std::move(*text));
    else
        remove(key);
}

std::optional<QTextDocumentFragment> attributedValue(std::string_view key)
{
    // The stored data is decoded as UTF-8 HTML. A key holding no data reads as absent.
    const std::optional<os::Value::Data> data = defaults().dataForKey(key);
    if (!data)
        return std::nullopt;
    const QByteArray html = os::desktop::byteArray(*data);
    return QTextDocumentFragment::fromHtml(QString::fromUtf8(html));
}

void setAttributed(std::string_view key, const std::optional<QTextDocumentFragment>& text)
{
    if (!text) {
        remove(key);
        return;
    }
    // toHtml yields a whole HTML document, which is stored as its UTF-8 bytes.
    const QByteArray html = text->toHtml().toUtf8();
    write(key, os::Value::Data(html.begin(), html.end()));
}

std::string colorKey(const os::Value& projectId)
{
    // The key comes from how the id prints, so ids of different value types that print alike share
    // one colour.
    return os::format(Preferences::kColorKeyFormat, projectId);
}

} // namespace

os::UserDefaults& Preferences::store()
{
    return storeOverride != nullptr ? *storeOverride : os::UserDefaults::standard();
}

void Preferences::setStore(os::UserDefaults* store)
{
    storeOverride = store;
}

bool Preferences::firstRun()
{
    // Only the key's presence is tested. Even a stored false makes this return false.
    if (!defaults().objectForKey(kFirstRunKey).isNull())
        return false;
    write(kFirstRunKey, true);
    return true;
}

bool Preferences::introShown()
{
    // The first call marks the intro as shown and still reports false for that call.
    if (!defaults().objectForKey(kIntroShownKey).isNull())
        return true;
    write(kIntroShownKey, true);
    return false;
}

// Absent means true, and that true is written on the first read.
bool Preferences::groupedFeedEvents() { return boolValue(kGroupedFeedEventsKey, true, true); }
void Preferences::setGroupedFeedEvents(bool grouped) { write(kGroupedFeedEventsKey, grouped); }

bool Preferences::sendCommentsToNotificationCenter()
{
    return boolValue(kSendCommentsToNotificationCenterKey, true, true);
}
void Preferences::setSendCommentsToNotificationCenter(bool send) { write(kSendCommentsToNotificationCenterKey, send); }

bool Preferences::followPointsCommented() { return boolValue(kFollowPointsCommentedKey, true, true); }
void Preferences::setFollowPointsCommented(bool follow) { write(kFollowPointsCommentedKey, follow); }

// Absent means false, and nothing is stored.
bool Preferences::dropAutoUpload() { return boolValue(kDropAutoUploadKey, false); }
void Preferences::setDropAutoUpload(bool autoUpload) { write(kDropAutoUploadKey, autoUpload); }

bool Preferences::playSound() { return boolValue(kPlaySoundKey, false); }
void Preferences::setPlaySound(bool play) { write(kPlaySoundKey, play); }

int Preferences::feedUpdatePeriod() { return intValue(kFeedUpdatePeriodKey, 2); }
void Preferences::setFeedUpdatePeriod(int period) { write(kFeedUpdatePeriodKey, period); }

bool Preferences::runAtStartup()
{
    const os::Value value = defaults().objectForKey(kRunAtStartupKey);
    if (!value.isNull())
        return value.boolValue();
    // Before false is stored, any autostart entry for the running executable is removed, so the
    // list and the setting agree.
    PTLoginItem::setStartAtLogin(PTLoginItem::applicationURL(), false);
    write(kRunAtStartupKey, false);
    return false;
}

void Preferences::setRunAtStartup(bool run)
{
    // The list is changed first. The value is stored even if that change fails, because
    // PTLoginItem only logs failures.
    PTLoginItem::setStartAtLogin(PTLoginItem::applicationURL(), run);
    write(kRunAtStartupKey, run);
}

std::optional<std::string> Preferences::token() { return stringValue(kTokenKey); }
void Preferences::setToken(std::optional<std::string> token) { setString(kTokenKey, std::move(token)); }
std::optional<std::string> Preferences::name() { return stringValue(kNameKey); }
void Preferences::setName(std::optional<std::string> name) { setString(kNameKey, std::move(name)); }
std::optional<std::string> Preferences::loginUsernameField() { return stringValue(kLoginUsernameFieldKey); }
void Preferences::setLoginUsernameField(std::optional<std::string> userName)
{
    setString(kLoginUsernameFieldKey, std::move(userName));
}

QColor Preferences::colorForProjectId(const os::Value& projectId)
{
    if (std::optional<QColor> stored = colorForKey(defaults(), colorKey(projectId)))
        return *stored;
    // bounded(9) gives an index from 0 to 8, one per palette colour, each equally likely.
    const std::array<QColor, 9> palette = KZColors::projectColors();
    const QColor color = palette[QRandomGenerator::global()->bounded(static_cast<quint32>(palette.size()))];
    // Storing the random pick makes later calls return the same colour for this project.
    setColor(color, projectId);
    return color;
}

void Preferences::setColor(const QColor& color, const os::Value& projectId)
{
    ::setColor(defaults(), color, colorKey(projectId));
    defaults().synchronize();
}

int Preferences::lastProjectId() { return intValue(kLastProjectIdKey, 0); }
void Preferences::setLastProjectId(int projectId) { write(kLastProjectIdKey, projectId); }
int Preferences::lastPersonId() { return intValue(kLastPersonIdKey, 0); }
void Preferences::setLastPersonId(int personId) { write(kLastPersonIdKey, personId); }
std::optional<std::string> Preferences::lastAssignDesc() { return stringValue(kLastAssignDescKey); }
void Preferences::setLastAssignDesc(std::optional<std::string> description)
{
    setString(kLastAssignDescKey, std::move(description));
}
std::optional<QTextDocumentFragment> Preferences::lastAttrAssignDesc()
{
    return attributedValue(kLastAttrAssignDescKey);
}
void Preferences::setLastAttrAssignDesc(const std::optional<QTextDocumentFragment>& description)
{
    setAttributed(kLastAttrAssignDescKey, description);
}
int Preferences::lastFolderId() { return intValue(kLastFolderIdKey, 0); }
void Preferences::setLastFolderId(int folderId) { write(kLastFolderIdKey, folderId); }

int Preferences::lastUploadProjectId() { return intValue(kLastUploadProjectIdKey, 0); }
void Preferences::setLastUploadProjectId(int projectId) { write(kLastUploadProjectIdKey, projectId); }
int Preferences::lastUploadPersonId() { return intValue(kLastUploadPersonIdKey, 0); }
void Preferences::setLastUploadPersonId(int personId) { write(kLastUploadPersonIdKey, personId); }
std::optional<std::string> Preferences::lastUploadAssignDesc() { return stringValue(kLastUploadAssignDescKey); }
void Preferences::setLastUploadAssignDesc(std::optional<std::string> description)
{
    setString(kLastUploadAssignDescKey, std::move(description));
}
std::optional<QTextDocumentFragment> Preferences::lastUploadAttrAssignDesc()
{
    return attributedValue(kLastUploadAttrAssignDescKey);
}
void Preferences::setLastUploadAttrAssignDesc(const std::optional<QTextDocumentFragment>& description)
{
    setAttributed(kLastUploadAttrAssignDescKey, description);
}
int Preferences::lastUploadFolderId() { return intValue(kLastUploadFolderIdKey, 0); }
void Preferences::setLastUploadFolderId(int folderId) { write(kLastUploadFolderIdKey, folderId); }

// Absent means true, not stored.
bool Preferences::retinaFromSketch() { return boolValue(kRetinaFromSketchKey, true); }
void Preferences::setRetinaFromSketch(bool retina) { write(kRetinaFromSketchKey, retina); }
// Absent means -1, not stored.
int Preferences::lastDrawTool() { return intValue(kLastDrawToolKey, -1); }
void Preferences::setLastDrawTool(int tool) { write(kLastDrawToolKey, tool); }
int Preferences::lastEmoji() { return intValue(kLastEmojiKey, -1); }
void Preferences::setLastEmoji(int emoji) { write(kLastEmojiKey, emoji); }

void Preferences::clear()
{
    // These keys are removed directly rather than through remove(), so the store is synchronized
    // once after all of them.
    for (const char* key : {kNameKey, kLoginUsernameFieldKey, kTokenKey})
        defaults().removeObjectForKey(key);
    defaults().synchronize();
}

void Preferences::clearLastProject()
{
    // The store is synchronized once after the whole batch. retinaFromSketch is also left
    // untouched.
    for (const char* key : {kLastProjectIdKey, kLastPersonIdKey, kLastFolderIdKey, kLastAttrAssignDescKey,
                            kLastAssignDescKey, kLastUploadProjectIdKey, kLastUploadPersonIdKey,
                            kLastUploadFolderIdKey, kLastUploadAttrAssignDescKey, kLastUploadAssignDescKey,
                            kLastDrawToolKey})
        defaults().removeObjectForKey(key);
    defaults().synchronize();
}
