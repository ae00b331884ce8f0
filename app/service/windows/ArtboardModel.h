#pragma once

#include <optional>
#include <string>

#include <QByteArray>
#include <QImage>

// One file or artboard to upload from the upload window.
struct ArtboardModel {
    std::string username;
    std::string userId;
    std::string artboardName;
    // The picture's own bytes (PNG data handed over), uploaded as they are
    // when there is no file.
    QByteArray imageData;
    // The picture, used when there is neither a file nor bytes.
    QImage artboardImage;
    std::string templateId;
    // The exported or dropped file; none for a picture in memory.
    std::optional<std::string> filePath;
    // Set once the item's upload is registered.
    bool uploaded = false;
};
