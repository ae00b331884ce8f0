// The shared alert over QMessageBox.
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

#include "os/desktop/Alert.h"
#include "os/desktop/SharedService.h"

namespace os::desktop {
namespace {

constexpr const char* kDefaultTitle = "OK";

class MessageBoxAlert final : public Alert {
public:
    Response runModal(const AlertContent& content) override
    {
        QMessageBox box;
        box.setIcon(QMessageBox::Warning);
        box.setText(QString::fromStdString(content.messageText));
        box.setInformativeText(QString::fromStdString(content.informativeText));
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        const std::string defaultTitle = content.defaultButton.empty() ? kDefaultTitle : content.defaultButton;
        QPushButton* defaultButton = box.addButton(QString::fromStdString(defaultTitle), QMessageBox::AcceptRole);
        QPushButton* alternate = nullptr;
        QPushButton* other = nullptr;
        if (!content.alternateButton.empty())
            alternate = box.addButton(QString::fromStdString(content.alternateButton), QMessageBox::RejectRole);
        if (!content.otherButton.empty())
            other = box.addButton(QString::fromStdString(content.otherButton), QMessageBox::ActionRole);
        box.setDefaultButton(defaultButton);
        QPushButton* escape = content.alternateIsEscape && alternate != nullptr ? alternate : defaultButton;
        box.setEscapeButton(escape);
        QCheckBox* suppression = nullptr;
        if (content.showsSuppressionButton) {
            suppression = new QCheckBox(QString::fromStdString(content.suppressionButtonTitle));
            QFont font = suppression->font();
            font.setPixelSize(11); // the small control size
            suppression->setFont(font);
            box.setCheckBox(suppression); // the box owns it
        }
        box.exec();
        suppressionChecked_ = suppression != nullptr && suppression->isChecked();
        const QAbstractButton* clicked = box.clickedButton();
        if (clicked == nullptr)
            clicked = escape;
        if (clicked != nullptr && clicked == alternate)
            return AlternateReturn;
        if (clicked != nullptr && clicked == other)
            return OtherReturn;
        return DefaultReturn;
    }
};

} // namespace

Alert::~Alert() = default;

Alert& Alert::shared() { return SharedService<Alert>::get<MessageBoxAlert>(); }

Alert* Alert::setShared(Alert* replacement) { return SharedService<Alert>::replace(replacement); }

} // namespace os::desktop
