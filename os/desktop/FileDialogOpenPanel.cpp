// The shared open panel over QFileDialog.
#include <QDir>
#include <QFileDialog>
#include <QStringList>

#include "os/desktop/OpenPanel.h"
#include "os/desktop/SharedService.h"

namespace os::desktop {
namespace {

// Shows a QFileDialog for picking one existing file and reports the path, or none, to the
// completion.
class FileDialogOpenPanel final : public OpenPanel {
public:
    void beginSheetModalForWindow(QWidget* window, const OpenPanelOptions& options, Completion completion) override
    {
        auto* dialog = new QFileDialog(window);
        // The dialog is heap-allocated and frees itself once closed, so nothing else owns it.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // Blocks only the given window; with no window, the dialog blocks nothing.
        dialog->setWindowModality(window != nullptr ? Qt::WindowModal : Qt::NonModal);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
        QStringList patterns;
        for (const std::string& type : options.allowedFileTypes) {
            // Each type gives a lowercase and an uppercase pattern: "png" gives "*.png *.PNG".
            patterns << QStringLiteral("*.") + QString::fromStdString(type);
            patterns << QStringLiteral("*.") + QString::fromStdString(type).toUpper();
        }
        if (!patterns.isEmpty())
            dialog->setNameFilter(patterns.join(QLatin1Char(' ')));
        dialog->setDirectory(QDir::home());
        QObject::connect(dialog, &QFileDialog::finished, dialog,
                         [dialog, completion = std::move(completion)](int result) {
                             std::optional<std::string> path;
                             // A cancelled dialog, or one with no selected file, gives an empty
                             // optional.
                             if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
                                 path = dialog->selectedFiles().constFirst().toStdString();
                             if (completion)
                                 completion(path);
                         });
        dialog->open();
    }
};

} // namespace

OpenPanel::~OpenPanel() = default;

OpenPanel& OpenPanel::shared() { return SharedService<OpenPanel>::get<FileDialogOpenPanel>(); }

OpenPanel* OpenPanel::setShared(OpenPanel* replacement) { return SharedService<OpenPanel>::replace(replacement); }

} // namespace os::desktop
