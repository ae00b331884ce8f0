// The shared save panel over QFileDialog.
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>

#include "os/desktop/SavePanel.h"
#include "os/desktop/SharedService.h"

namespace os::desktop {
namespace {

// Shows a parentless, always-on-top QFileDialog that asks for any file name, and returns a path
// that ends in one of the allowed types.
class FileDialogSavePanel final : public SavePanel {
public:
    void beginSheet(const SavePanelOptions& options, Completion completion) override
    {
        auto* dialog = new QFileDialog(nullptr);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // With no parent window, this hint keeps the dialog above other windows.
        dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        QStringList patterns;
        for (const std::string& type : options.allowedFileTypes)
            patterns << QStringLiteral("*.") + QString::fromStdString(type);
        if (!patterns.isEmpty()) {
            dialog->setNameFilter(patterns.join(QLatin1Char(' ')));
            // The first allowed type is the suffix the dialog appends to a name without one.
            dialog->setDefaultSuffix(QString::fromStdString(options.allowedFileTypes.front()));
        }
        dialog->setDirectory(QDir::home());
        // The dialog adds its default suffix only to a name without any, so
        // the proposed name carries the type itself: the dialog then asks
        // before replacing that very file.
        const std::string proposed = options.nameFieldStringValue.empty()
                                         ? options.nameFieldStringValue
                                         : pathWithAllowedType(options.nameFieldStringValue, options.allowedFileTypes);
        dialog->selectFile(QString::fromStdString(proposed));
        QObject::connect(dialog, &QFileDialog::finished, dialog,
                         [dialog, types = options.allowedFileTypes, completion = std::move(completion)](int result) {
                             std::optional<std::string> path;
                             if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
                                 path = pathWithAllowedType(dialog->selectedFiles().constFirst().toStdString(), types);
                             if (completion)
                                 completion(path);
                         });
        dialog->open();
    }
};

} // namespace

SavePanel::~SavePanel() = default;

std::string SavePanel::pathWithAllowedType(const std::string& path, const std::vector<std::string>& types)
{
    // With no allowed types, any path is kept as it is.
    if (types.empty())
        return path;
    const QString suffix = QFileInfo(QString::fromStdString(path)).suffix();
    for (const std::string& type : types)
        if (!suffix.isEmpty() && suffix.compare(QString::fromStdString(type), Qt::CaseInsensitive) == 0)
            return path;
    return path + "." + types.front();
}

SavePanel& SavePanel::shared() { return SharedService<SavePanel>::get<FileDialogSavePanel>(); }

SavePanel* SavePanel::setShared(SavePanel* replacement) { return SharedService<SavePanel>::replace(replacement); }

} // namespace os::desktop
