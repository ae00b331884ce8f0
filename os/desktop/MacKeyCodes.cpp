/*
 * Holds one table pairing macOS virtual key codes with the X key symbols a US keyboard gives at
 * those positions, and looks it up in either direction by linear search. Each lookup returns the
 * first matching pair in table order. The array's declared size must equal the number of entries:
 * a shorter list would leave trailing pairs value-initialized to {0, 0}, so that symbol 0 would
 * look up code 0.
 */
#include "os/desktop/MacKeyCodes.h"

#include <array>
#include <utility>

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

namespace os::desktop {
namespace {

// macOS virtual key code -> key symbol on a US (ANSI) keyboard.
constexpr std::array<std::pair<int, std::uint32_t>, 100> kKeysyms{{
    // Letters and digits.
    {0, XK_a}, {1, XK_s}, {2, XK_d}, {3, XK_f}, {4, XK_h}, {5, XK_g}, {6, XK_z}, {7, XK_x},
    {8, XK_c}, {9, XK_v}, {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e}, {15, XK_r},
    {16, XK_y}, {17, XK_t}, {31, XK_o}, {32, XK_u}, {34, XK_i}, {35, XK_p}, {37, XK_l},
    {38, XK_j}, {40, XK_k}, {45, XK_n}, {46, XK_m},
    {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {23, XK_5}, {22, XK_6}, {26, XK_7},
    {28, XK_8}, {25, XK_9}, {29, XK_0},
    // Punctuation.
    {24, XK_equal}, {27, XK_minus}, {30, XK_bracketright}, {33, XK_bracketleft},
    {39, XK_apostrophe}, {41, XK_semicolon}, {42, XK_backslash}, {43, XK_comma},
    {44, XK_slash}, {47, XK_period}, {50, XK_grave},
    // Named keys. The key labelled "help" on Apple keyboards is insert on others.
    {36, XK_Return}, {48, XK_Tab}, {49, XK_space}, {51, XK_BackSpace}, {53, XK_Escape},
    {114, XK_Insert}, {115, XK_Home}, {116, XK_Prior}, {117, XK_Delete}, {119, XK_End},
    {121, XK_Next}, {123, XK_Left}, {124, XK_Right}, {125, XK_Down}, {126, XK_Up},
    // Function keys.
    {122, XK_F1}, {120, XK_F2}, {99, XK_F3}, {118, XK_F4}, {96, XK_F5}, {97, XK_F6},
    {98, XK_F7}, {100, XK_F8}, {101, XK_F9}, {109, XK_F10}, {103, XK_F11}, {111, XK_F12},
    {105, XK_F13}, {107, XK_F14}, {113, XK_F15}, {106, XK_F16}, {64, XK_F17}, {79, XK_F18},
    {80, XK_F19}, {90, XK_F20},
    // The numeric keypad.
    {65, XK_KP_Decimal}, {67, XK_KP_Multiply}, {69, XK_KP_Add}, {71, XK_Clear},
    {75, XK_KP_Divide}, {76, XK_KP_Enter}, {78, XK_KP_Subtract}, {81, XK_KP_Equal},
    {82, XK_KP_0}, {83, XK_KP_1}, {84, XK_KP_2}, {85, XK_KP_3}, {86, XK_KP_4},
    {87, XK_KP_5}, {88, XK_KP_6}, {89, XK_KP_7}, {91, XK_KP_8}, {92, XK_KP_9},
}};

} // namespace

// A linear scan over the 100 pairs. Only lower-case letters are stored, so XK_A gives nullopt;
// callers pass lower-cased letters, as levelZeroKeysym does.
std::optional<int> macKeyCodeForKeysym(std::uint32_t keysym)
{
    for (const auto& [code, symbol] : kKeysyms)
        if (symbol == keysym)
            return code;
    return std::nullopt;
}

// A code that no entry has, such as 10, gives nullopt.
std::optional<std::uint32_t> keysymForMacKeyCode(int keyCode)
{
    for (const auto& [code, keysym] : kKeysyms)
        if (code == keyCode)
            return keysym;
    return std::nullopt;
}

} // namespace os::desktop
