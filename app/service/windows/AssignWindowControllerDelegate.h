#pragma once

#include <QTextDocumentFragment>

// Told which project the user chose in the upload window's assign-only mode,
// with the description to show for the choice.
class AssignWindowControllerDelegate {
public:
    virtual ~AssignWindowControllerDelegate() = default;
    virtual void didSelectProject(int projectId, int folderId, int personId, const QTextDocumentFragment& desc) = 0;
};
