// The shared alert over QMessageBox.
#include <QCheckBox>
#include <QMessageBox>
#include <QKeyEvent>
#include <QPushButton>

#include "os/desktop/Alert.h"

#include <vector>

#include "os/base/AlertSlot.h"
#include "os/desktop/SharedService.h"

namespace os::desktop {
namespace {

// The title of the default button when the content names none.
constexpr const char* kDefaultTitle = "OK";

class MessageBoxAlert final : public Alert {
public:
    // Builds a modal warning box from the content and maps the button that was clicked to a
    // Response.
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
        // Escape picks the alternate button only when the content asks for it and there is one;
        // otherwise Escape means the default button.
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
        // Read before the box leaves scope, since the checkbox is destroyed along with it.
        suppressionChecked_ = suppression != nullptr && suppression->isChecked();
        const QAbstractButton* clicked = box.clickedButton();
        // With no clicked button, the escape button stands in, so closing the window counts as
        // Escape.
        if (clicked == nullptr)
            clicked = escape;
        if (clicked != nullptr && clicked == alternate)
            return AlternateReturn;
        if (clicked != nullptr && clicked == other)
            return OtherReturn;
        // Anything else, the default button included, is DefaultReturn.
        return DefaultReturn;
    }
};

} // namespace

namespace {

// No button of the slot's alert is its escape button: Escape dismisses it,
// as closing its window does.
class DismissibleMessageBox final : public QMessageBox {
protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        // Cancel rejects the box with no button clicked, before QMessageBox's own key handling
        // could turn Escape into a button's click, so runMessageBox answers nullopt.
        if (event->matches(QKeySequence::Cancel)) {
            reject();
            return;
        }
        QMessageBox::keyPressEvent(event);
    }
};

// Shows the slot's request with its buttons in order, all with ActionRole, and answers the index
// of the one clicked; nullopt when the box was dismissed without a click.
std::optional<std::size_t> runMessageBox(const os::AlertRequest& request)
{
    DismissibleMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setText(QString::fromStdString(request.title));
    box.setInformativeText(QString::fromStdString(request.message));
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    std::vector<QPushButton*> buttons;
    for (const std::string& title : request.buttons)
        buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::ActionRole));
    // The first button is the default, so Return answers index 0.
    if (!buttons.empty())
        box.setDefaultButton(buttons.front());
    box.exec();
    const QAbstractButton* clicked = box.clickedButton();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (clicked != nullptr && clicked == buttons[i])
            return i;
    }
    return std::nullopt;
}

} // namespace

void installMessageBoxAlertPresenter()
{
    // Alert requests made through os from now on are shown by runMessageBox.
    os::setAlertPresenter(runMessageBox);
}

Alert::~Alert() = default;

Alert& Alert::shared() { return SharedService<Alert>::get<MessageBoxAlert>(); }

Alert* Alert::setShared(Alert* replacement) { return SharedService<Alert>::replace(replacement); }

} // namespace os::desktop
