#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <gtest/gtest.h>

#include "app/editor/DrawControllerNew.h"
#include "app/editor/EditorHost.h"
#include "app/editor/VLDrawView.h"
#include "kits/TallyKit/Tally.h"

namespace editor_testing {

// The application as the editor sees it: every call recorded.
class RecordingHost : public EditorHost {
public:
    struct Upload {
        os::Value::Array images;
        os::Value::Array points;
        bool disableComments;
        bool skipRetinaCheck;
    };
    struct Drop {
        os::Value::Array items;
        bool selection;
        bool fromSketch;
    };

    void exitAllWindowToFullscreen() override { ++exits; }
    void enterAllWindowToFullscreen() override { ++enters; }
    std::string nameForScreenshoot() override { return "Screenshot test"; }
    void uploadFastToTemp(const os::Value::Array& images, const os::Value::Array& points, bool disableComments,
                          bool skipRetinaCheck) override
    {
        uploads.push_back({images, points, disableComments, skipRetinaCheck});
    }
    void statusItemDidDropFiles(const os::Value::Array& items, bool selection, bool fromSketch) override
    {
        drops.push_back({items, selection, fromSketch});
    }
    void setActive(bool active) override { actives.push_back(active); }

    int exits = 0;
    int enters = 0;
    std::vector<Upload> uploads;
    std::vector<Drop> drops;
    std::vector<bool> actives;
};

// The analytics events recorded while it lives.
class TallyEvents {
public:
    TallyEvents()
        : previous_(Tally::setRecorder(
              {[this](const std::string& name, const os::Value::Dictionary&) { names.push_back(name); }, nullptr}))
    {
    }
    ~TallyEvents() { Tally::setRecorder(std::move(previous_)); }
    TallyEvents(const TallyEvents&) = delete;
    TallyEvents& operator=(const TallyEvents&) = delete;

    std::vector<std::string> names;

private:
    Tally::Recorder previous_;
};

// The screens of two-screens.json: "Main" (800 x 600 at scale 2, primary) and
// "Side" (640 x 480 at scale 1, right of it).
inline QScreen* mainScreen() { return QGuiApplication::screens().value(0); }
inline QScreen* sideScreen() { return QGuiApplication::screens().value(1); }

// Runs the deletions that editors scheduled with deleteLater.
inline void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// Drags out the area `r` with the area tool, as the mouse does.
inline void dragArea(VLDrawView& canvas, const VLRect& r)
{
    canvas.mouseDown(r.origin);
    canvas.mouseDragged({r.maxX(), r.maxY()});
    canvas.mouseUp({r.maxX(), r.maxY()});
}

inline std::shared_ptr<VLDrawItem> makePoint(VLPoint badge, const QColor& color, std::optional<QString> text = QString(),
                                             VLRect selectionFrame = {})
{
    auto item = std::make_shared<VLDrawItem>();
    item->setType(VLDrawModePoint);
    item->setColor(color);
    item->setStartPoint(badge);
    item->setBounds({badge, {32, 32}});
    item->setSelectionFrame(selectionFrame);
    item->setText(std::move(text));
    return item;
}

} // namespace editor_testing

namespace editor_testing {

// Opens editors in full screen, as the shell does, and deletes those still
// open at the end.
class EditorTest : public ::testing::Test {
protected:
    DrawControllerNew* open(QScreen* screen, bool autoUpload = false, bool openProjects = false)
    {
        auto* editor = new DrawControllerNew(host, screen, autoUpload, openProjects);
        editor->enterFullScreenMode();
        editors_.emplace_back(editor);
        return editor;
    }
    // An editor whose first area (x, y, w, h) has been chosen: bars shown,
    // select-and-move tool.
    DrawControllerNew* openWithArea(const VLRect& area, QScreen* screen = mainScreen())
    {
        DrawControllerNew* editor = open(screen);
        dragArea(*editor->drawView(), area);
        return editor;
    }
    void TearDown() override
    {
        for (const QPointer<DrawControllerNew>& editor : editors_)
            delete editor.data();
        flushDeletes();
    }

    RecordingHost host;
    TallyEvents tally;

private:
    std::vector<QPointer<DrawControllerNew>> editors_;
};

} // namespace editor_testing
