#pragma once

#include <array>

#include <QColor>

// The application's named colours. Each is opaque and made of components
// n/255 held in single precision (122/255 is 0.47843137383461), as the
// stored colours and the drawings expect; the greys have one component.
class KZColors {
public:
    static QColor kz_whiteColor();
    static QColor kz_salmonColor();
    static QColor kz_battleshipGreyColor();
    static QColor kz_softGreenColor();
    static QColor kz_greenyBlueColor();
    static QColor kz_blueyGreenColor();
    static QColor kz_pinkishGreyColor();
    static QColor kz_bluegreyColor();
    static QColor kz_slateGreyColor();
    static QColor kz_grapefruitColor();
    static QColor kz_whiteTwoColor();
    static QColor kz_blueyGreyColor();
    static QColor kz_palePurpleColor();
    static QColor kz_slateColor();
    static QColor kz_slateTwoColor();
    static QColor kz_whiteThreeColor();
    static QColor kz_slateGreyTwoColor();
    static QColor kz_sandyColor();
    static QColor kz_lightGreyBlueColor();
    static QColor kz_greyishColor();
    static QColor kz_greyblueColor();
    static QColor kz_pinkishGreyTwoColor();
    static QColor kz_brownishGreyColor();
    static QColor kz_greyishTwoColor();
    static QColor kz_warmGreyColor();
    static QColor kz_greenishTealColor();
    static QColor kz_jadeColor();
    static QColor kz_color1();
    static QColor kz_color2();
    static QColor kz_color3();
    static QColor kz_color4();
    static QColor kz_color5();
    static QColor kz_color6();
    static QColor kz_color7();
    static QColor kz_color8();
    static QColor kz_color9();

    // kz_color1 to kz_color9, the colours a project is given.
    static std::array<QColor, 9> projectColors();
};
