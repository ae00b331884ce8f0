/*
 * Named, fixed application colours, each built on every call from 0–255 components.
 */
#include "app/widgets/KZColors.h"

namespace {

// Each component is divided in single precision, so 97 becomes 97/255 ≈ 0.3804; alpha is always 1.
QColor rgb(int red, int green, int blue)
{
    return QColor::fromRgbF(float(red) / 255.0f, float(green) / 255.0f, float(blue) / 255.0f, 1.0f);
}

// Greys repeat one level in all three components: white(205) gives about 0.804 for red, green and
// blue alike.
QColor white(int level) { return rgb(level, level, level); }

} // namespace

QColor KZColors::kz_whiteColor() { return white(255); }
QColor KZColors::kz_salmonColor() { return rgb(255, 122, 122); }
QColor KZColors::kz_battleshipGreyColor() { return rgb(108, 114, 138); }
QColor KZColors::kz_softGreenColor() { return rgb(97, 199, 137); }
QColor KZColors::kz_greenyBlueColor() { return rgb(71, 197, 162); }
QColor KZColors::kz_blueyGreenColor() { return rgb(42, 172, 136); }
QColor KZColors::kz_pinkishGreyColor() { return white(205); }
QColor KZColors::kz_bluegreyColor() { return rgb(125, 134, 161); }
QColor KZColors::kz_slateGreyColor() { return rgb(102, 102, 124); }
QColor KZColors::kz_grapefruitColor() { return rgb(255, 95, 82); }
QColor KZColors::kz_whiteTwoColor() { return white(250); }
QColor KZColors::kz_blueyGreyColor() { return rgb(168, 177, 199); }
QColor KZColors::kz_palePurpleColor() { return rgb(175, 152, 219); }
QColor KZColors::kz_slateColor() { return rgb(75, 80, 101); }
QColor KZColors::kz_slateTwoColor() { return rgb(86, 93, 116); }
QColor KZColors::kz_whiteThreeColor() { return white(242); }
QColor KZColors::kz_slateGreyTwoColor() { return rgb(94, 102, 125); }
QColor KZColors::kz_sandyColor() { return rgb(239, 206, 114); }
QColor KZColors::kz_lightGreyBlueColor() { return rgb(152, 198, 219); }
QColor KZColors::kz_greyishColor() { return white(177); }
QColor KZColors::kz_greyblueColor() { return rgb(106, 114, 139); }
QColor KZColors::kz_pinkishGreyTwoColor() { return white(191); }
QColor KZColors::kz_brownishGreyColor() { return white(102); }
QColor KZColors::kz_greyishTwoColor() { return white(165); }
QColor KZColors::kz_warmGreyColor() { return white(141); }
QColor KZColors::kz_greenishTealColor() { return rgb(50, 180, 144); }
QColor KZColors::kz_jadeColor() { return rgb(30, 170, 132); }
QColor KZColors::kz_color1() { return rgb(255, 202, 114); }
QColor KZColors::kz_color2() { return rgb(199, 176, 138); }
QColor KZColors::kz_color3() { return rgb(177, 213, 126); }
QColor KZColors::kz_color4() { return rgb(119, 217, 148); }
QColor KZColors::kz_color5() { return rgb(119, 204, 217); }
QColor KZColors::kz_color6() { return rgb(119, 148, 217); }
QColor KZColors::kz_color7() { return rgb(152, 119, 217); }
QColor KZColors::kz_color8() { return rgb(217, 119, 216); }
QColor KZColors::kz_color9() { return rgb(217, 119, 126); }

// The order of the array is the order kz_color1 to kz_color9, so index 0 is kz_color1.
std::array<QColor, 9> KZColors::projectColors()
{
    return {kz_color1(), kz_color2(), kz_color3(), kz_color4(), kz_color5(),
            kz_color6(), kz_color7(), kz_color8(), kz_color9()};
}
