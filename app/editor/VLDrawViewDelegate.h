#pragma once

// The editor that hosts a canvas. The canvas keeps it for its host and never
// calls it; the editor learns of every change through the canvas's
// notifications.
class VLDrawViewDelegate {
public:
    virtual ~VLDrawViewDelegate() = default;
};
