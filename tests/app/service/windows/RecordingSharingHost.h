/*
 * Implements every SharingHost call by appending its arguments to public vectors or bumping
 * counters, so a test can drive the windows and then check exactly what they asked of the
 * application, and in what order. The project lists it returns are plain fields that a test fills
 * before the windows read them. settled() reads the recorded statuses and lets a test wait until
 * an upload or task creation has reached a final status.
 */
#pragma once

#include <string>
#include <vector>

#include "app/service/windows/SharingHost.h"

// A host that records what the windows ask of the application.
class RecordingSharingHost final : public SharingHost {
public:
    void setStatus(unsigned status) override { statuses.push_back(status); }
    void loadProjects(bool) override { ++projectLoads; }
    const os::Value::Array& projects() const override { return projectList; }
    const os::Value::Array& projectsWithoutPublic() const override { return projectListWithoutPublic; }
    void showNotificationTitle(const std::string& title, const std::string& text, const std::string& url) override
    {
        // Title, text and URL are joined with "|" so that one string comparison checks all three.
        notices.push_back(title + "|" + text + "|" + url);
    }
    void putStringToPasteboard(const std::string& text) override { pasteboard.push_back(text); }
    void presentTaskController() override { ++presentations; }
    void showStatusPopUp(const std::string& title, const std::string&, unsigned status, double progress) override
    {
        // Titles and statuses are kept for every pop-up, but only the latest progress value is
        // kept.
        popUps.push_back(title);
        popUpStatuses.push_back(status);
        lastProgress = progress;
    }
    void dismissStatusPopUp() override { ++dismissals; }
    void showUploadProgress(float progress, double) override { uploadProgress.push_back(progress); }
    // An empty rect, so any pop-up anchored here has no status item position.
    QRect statusItemAnchor() const override { return {}; }

    // An empty record counts as not settled, so waiting before anything has started does not
    // succeed at once. Any last status other than uploading, normal or error alike, ends the wait.
    bool settled() const { return !statuses.empty() && statuses.back() != kStatusUploading; }

    os::Value::Array projectList;
    os::Value::Array projectListWithoutPublic;
    std::vector<unsigned> statuses;
    std::vector<std::string> notices;
    std::vector<std::string> pasteboard;
    std::vector<std::string> popUps;
    std::vector<unsigned> popUpStatuses;
    std::vector<float> uploadProgress;
    double lastProgress = 0;
    int projectLoads = 0;
    int presentations = 0;
    int dismissals = 0;
};
