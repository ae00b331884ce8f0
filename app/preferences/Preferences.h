#pragma once

#include <optional>
#include <string>

#include <QColor>
#include <QTextDocumentFragment>

#include "os/base/Value.h"

namespace os {
class UserDefaults;
}

// The application's settings: one getter and setter per key of the user
// defaults, no value cached. Every write is synchronized to disk before the
// call returns. Main thread only.
//
// Encodings of the values that a property list cannot hold as such:
// - a colour is a dictionary of four reals from 0 to 1, "red", "green",
//   "blue" and "alpha", in sRGB;
// - an attributed string is data: the UTF-8 bytes of its rich text as HTML
//   (QTextDocumentFragment::toHtml()), which keeps fonts, colours, links and
//   paragraphs.
class Preferences {
public:
    static constexpr const char* kFirstRunKey = "firstRun";
    static constexpr const char* kIntroShownKey = "introShown";
    static constexpr const char* kGroupedFeedEventsKey = "feedGrouped";
    static constexpr const char* kSendCommentsToNotificationCenterKey = "feedSendCommentToNotificationCenter";
    static constexpr const char* kFollowPointsCommentedKey = "feedFollowPointsCommented";
    static constexpr const char* kDropAutoUploadKey = "dropAutoUpload";
    static constexpr const char* kPlaySoundKey = "playSound";
    static constexpr const char* kFeedUpdatePeriodKey = "feedUpdatePeriod";
    static constexpr const char* kRunAtStartupKey = "runAtStartup";
    static constexpr const char* kTokenKey = "token";
    static constexpr const char* kNameKey = "name";
    static constexpr const char* kLoginUsernameFieldKey = "loginUserName";
    static constexpr const char* kColorKeyFormat = "color_%@";
    static constexpr const char* kLastProjectIdKey = "lastProjectId";
    static constexpr const char* kLastPersonIdKey = "lastPersonId";
    static constexpr const char* kLastAssignDescKey = "lastAssignDesc";
    static constexpr const char* kLastAttrAssignDescKey = "lastAssignDescAttr";
    static constexpr const char* kLastFolderIdKey = "lastFolderId";
    static constexpr const char* kLastUploadProjectIdKey = "lastUploadProjectId";
    static constexpr const char* kLastUploadPersonIdKey = "lastUploadPersonId";
    static constexpr const char* kLastUploadAssignDescKey = "lastUploadAssignDesc";
    static constexpr const char* kLastUploadAttrAssignDescKey = "lastUploadAssignDescAttr";
    static constexpr const char* kLastUploadFolderIdKey = "lastUploadFolderId";
    static constexpr const char* kRetinaFromSketchKey = "retinaFromSketch";
    static constexpr const char* kLastDrawToolKey = "lastDrawTool";
    static constexpr const char* kLastEmojiKey = "lastEmoji";

    Preferences() = delete;

    // The store the accessors work on: os::UserDefaults::standard() unless a
    // test has set another (null puts the standard one back).
    static os::UserDefaults& store();
    static void setStore(os::UserDefaults* store);

    // True on the very first call for this user, false ever after.
    static bool firstRun();
    // False on the very first call for this user, true ever after.
    static bool introShown();

    static bool groupedFeedEvents();
    static void setGroupedFeedEvents(bool grouped);
    static bool sendCommentsToNotificationCenter();
    static void setSendCommentsToNotificationCenter(bool send);
    static bool followPointsCommented();
    static void setFollowPointsCommented(bool follow);
    static bool dropAutoUpload();
    static void setDropAutoUpload(bool autoUpload);
    static bool playSound();
    static void setPlaySound(bool play);
    static int feedUpdatePeriod();
    static void setFeedUpdatePeriod(int period);

    // Absent (the first launch): takes the application out of the login items
    // and stores false.
    static bool runAtStartup();
    // Applies the value to the login items, then stores it.
    static void setRunAtStartup(bool run);

    // Null values remove the key (signed out).
    static std::optional<std::string> token();
    static void setToken(std::optional<std::string> token);
    static std::optional<std::string> name();
    static void setName(std::optional<std::string> name);
    static std::optional<std::string> loginUsernameField();
    static void setLoginUsernameField(std::optional<std::string> userName);

    // The project's colour under "color_<id>" (the id as %@ prints it); a
    // project without one is given one of the nine palette colours at random,
    // which is stored, so it keeps it.
    static QColor colorForProjectId(const os::Value& projectId);
    static void setColor(const QColor& color, const os::Value& projectId);

    static int lastProjectId();
    static void setLastProjectId(int projectId);
    static int lastPersonId();
    static void setLastPersonId(int personId);
    static std::optional<std::string> lastAssignDesc();
    static void setLastAssignDesc(std::optional<std::string> description);
    static std::optional<QTextDocumentFragment> lastAttrAssignDesc();
    static void setLastAttrAssignDesc(const std::optional<QTextDocumentFragment>& description);
    static int lastFolderId();
    static void setLastFolderId(int folderId);

    static int lastUploadProjectId();
    static void setLastUploadProjectId(int projectId);
    static int lastUploadPersonId();
    static void setLastUploadPersonId(int personId);
    static std::optional<std::string> lastUploadAssignDesc();
    static void setLastUploadAssignDesc(std::optional<std::string> description);
    static std::optional<QTextDocumentFragment> lastUploadAttrAssignDesc();
    static void setLastUploadAttrAssignDesc(const std::optional<QTextDocumentFragment>& description);
    static int lastUploadFolderId();
    static void setLastUploadFolderId(int folderId);

    static bool retinaFromSketch();
    static void setRetinaFromSketch(bool retina);
    // A VLDrawMode, -1 for none.
    static int lastDrawTool();
    static void setLastDrawTool(int tool);
    // An emoji index, -1 for none.
    static int lastEmoji();
    static void setLastEmoji(int emoji);

    // Signing out: removes "name", "loginUserName" and "token".
    static void clear();
    // Forgets the last choices of the task panel, the upload window and the
    // editor's tool; "lastEmoji" and the project colours stay.
    static void clearLastProject();
};
