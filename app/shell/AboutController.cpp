/*
 * Builds the About window as a vertical layout of centred rows: an optional logo, a bold name
 * label and a smaller build label. Each string is looked up by using the constants below as keys
 * into the main bundle's localised strings. Once every row is added, the window's size is fixed to
 * the layout's size hint.
 */
#include "app/shell/AboutController.h"

#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include "app/widgets/KZColors.h"
#include "app/widgets/TextAttributes.h"
#include "os/base/Bundle.h"
#include "os/base/Format.h"
#include "os/desktop/BundleImage.h"

namespace {
// A format key; its %@ receives the bundle version.
constexpr const char* kBuildFormat = "build %@";
constexpr const char* kName = "Vorlane Kestrin 2.0";
constexpr const char* kWindowTitle = "About Vorlane Kestrin";
constexpr const char* kLogoImage = "logo";
} // namespace

AboutController::AboutController(QWidget* parent)
    : QWidget(parent, Qt::Window), buildLabel_(new QLabel(this)), nameLabel_(new QLabel(this))
{
    const os::Bundle& bundle = os::Bundle::main();
    setWindowTitle(QString::fromStdString(bundle.localizedString(kWindowTitle)));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 24, 30, 24);
    layout->setSpacing(6);
    // Without a logo image, no picture row is added and the layout holds only the two labels.
    if (const QImage logo = os::desktop::imageNamed(kLogoImage); !logo.isNull()) {
        auto* picture = new QLabel(this);
        picture->setPixmap(QPixmap::fromImage(logo));
        picture->setAlignment(Qt::AlignCenter);
        layout->addWidget(picture);
    }

    QFont nameFont("DejaVu Sans");
    nameFont.setPixelSize(15);
    nameFont.setBold(true);
    nameLabel_->setFont(nameFont);
    nameLabel_->setText(QString::fromStdString(bundle.localizedString(kName)));
    nameLabel_->setAlignment(Qt::AlignCenter);
    setLabelTextColor(*nameLabel_, KZColors::kz_slateColor());
    layout->addWidget(nameLabel_);

    QFont buildFont("DejaVu Sans");
    buildFont.setPixelSize(11);
    buildLabel_->setFont(buildFont);
    buildLabel_->setText(
        QString::fromStdString(os::format(bundle.localizedString(kBuildFormat), bundle.version())));
    buildLabel_->setAlignment(Qt::AlignCenter);
    setLabelTextColor(*buildLabel_, KZColors::kz_battleshipGreyColor());
    layout->addWidget(buildLabel_);
    // This runs after all rows are in, so the size hint counts them; the window cannot be resized.
    setFixedSize(sizeHint());
}
