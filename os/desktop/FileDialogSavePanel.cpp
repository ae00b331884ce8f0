// The shared save panel over QFileDialog.
#include <QDir>
#include <QFileDialog>
#include <QStringList>

#include "os/desktop/SavePanel.h"

namespace os::desktop {
namespace {

class FileDialogSavePanel final : public SavePanel {
public:
    void beginSheet(const SavePanelOptions& options, Completion completion) override
    {
        auto* dialog = new QFileDialog(nullptr);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        QStringList patterns;
        for (const std::string& type : options.allowedFileTypes)
            patterns << QStringLiteral("*.") + QString::fromStdString(type);
        if (!patterns.isEmpty()) {
            dialog->setNameFilter(patterns.join(QLatin1Char(' ')));
            dialog->setDefaultSuffix(QString::fromStdString(options.allowedFileTypes.front()));
        }
        dialog->setDirectory(QDir::home());
        dialog->selectFile(QString::fromStdString(options.nameFieldStringValue));
        QObject::connect(dialog, &QFileDialog::finished, dialog,
                         [dialog, completion = std::move(completion)](int result) {
                             std::optional<std::string> path;
                             if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
                                 path = dialog->selectedFiles().constFirst().toStdString();
                             if (completion)
                                 completion(path);
                         });
        dialog->open();
    }
};

SavePanel* replacementPanel = nullptr;

} // namespace

SavePanel::~SavePanel() = default;

SavePanel& SavePanel::shared()
{
    if (replacementPanel != nullptr)
        return *replacementPanel;
    static FileDialogSavePanel panel;
    return panel;
}

SavePanel* SavePanel::setShared(SavePanel* replacement)
{
    SavePanel* previous = replacementPanel;
    replacementPanel = replacement;
    return previous;
}

} // namespace os::desktop
