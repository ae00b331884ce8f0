#pragma once

#include <string>

#include <QImage>

#include "os/base/Value.h"
#include "os/desktop/ImageData.h"

// What an editor asks of the application (its delegate). The editor never
// links the shell: the application delegate implements this. Main thread only.
class EditorHost {
public:
    virtual ~EditorHost() = default;

    // Every open editor leaves full screen (around the save panel), and
    // enters it again on its own screen.
    virtual void exitAllWindowToFullscreen() = 0;
    virtual void enterAllWindowToFullscreen() = 0;
    // The name proposed for a saved screenshot, without extension.
    virtual std::string nameForScreenshoot() = 0;
    // The fast upload: `images` holds data values (PNG bytes), `points` one
    // UploadPoint dictionary per numbered comment.
    virtual void uploadFastToTemp(const os::Value::Array& images, const os::Value::Array& points,
                                  bool disableComments, bool skipRetinaCheck) = 0;
    // The editor's Send: the fast upload of the annotated area, a picture not
    // yet encoded. False when nothing could be sent (the editing goes on).
    // This one encodes it here and hands its PNG to uploadFastToTemp; the
    // application instead starts the task at once and encodes beside it.
    virtual bool uploadPictureFastToTemp(const QImage& picture, const os::Value::Array& points, bool disableComments,
                                         bool skipRetinaCheck)
    {
        const QByteArray png = os::desktop::pngData(picture);
        if (png.isEmpty())
            return false;
        uploadFastToTemp({os::Value(os::Value::Data(png.begin(), png.end()))}, points, disableComments,
                         skipRetinaCheck);
        return true;
    }
    // Hands items (image data, file paths) to the upload window.
    virtual void statusItemDidDropFiles(const os::Value::Array& items, bool selection, bool fromSketch) = 0;
    // The status icon's active look, on or off.
    virtual void setActive(bool active) = 0;
};
