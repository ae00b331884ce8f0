#pragma once

#include <optional>
#include <string>

#include <QImage>

// One file or artboard to upload from the upload window.
struct ArtboardModel {
    std::string username;
    std::string userId;
    std::string artboardName;
    // The picture, used when there is no file.
    QImage artboardImage;
    std::string templateId;
    // The exported or dropped file; none for a picture in memory.
    std::optional<std::string> filePath;
    // Set once the item's upload is registered.
    bool uploaded = false;
};
