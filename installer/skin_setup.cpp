/*
 * Applies the skin tables to the painted controls. A button is placed at its control's rectangle,
 * given its bitmaps and sized to them; a bar gets its range, colours, text alignment and
 * percentage display.
 */
#include "installer/skin_setup.h"

#include <QPalette>

#include "ui/bitmap_button_ex.h"
#include "ui/text_progress_ctrl.h"

bool SetUpSkinButton(CBitmapButtonEx& button, const SkinButton& skin) {
    // Without a matching control entry, the button keeps its current position.
    if (const SkinControl* pControl = FindSkinControl(skin.nId))
        button.move(pControl->rc.topLeft());
    const bool bLoaded =
        button.LoadBitmaps(skin.nNormal, skin.nSelected, skin.nFocused, skin.nDisabled);
    button.SizeToContent();
    button.SetHoverBitmap(skin.nHover);
    // Buttons that have no entry in SKIN_KEYBOARD_FOCUS keep no keyboard-focus bitmap of their
    // own.
    for (const SkinKeyboardFocus& focus : SKIN_KEYBOARD_FOCUS) {
        if (focus.nId == skin.nId)
            button.SetKeyboardFocusBitmap(focus.nBitmap);
    }
    // True only when the four state bitmaps loaded, and the hover bitmap is either absent (0) or
    // loads. Focus bitmaps are not checked.
    return bLoaded && (skin.nHover == 0 || !LoadBitmapResource(skin.nHover).isNull());
}

void SetUpSkinProgressBar(CTextProgressCtrl& bar, const SkinProgressBar& skin) {
    QPalette palette = bar.palette();
    // The bar's edge colour travels in the palette's Button role.
    palette.setColor(QPalette::Button, ColorRefToQColor(SKIN_BAR_EDGE_COLOR));
    bar.setPalette(palette);
    bar.SetRange(skin.nMin, skin.nMax);
    bar.SetBkColor(skin.crBk);
    bar.SetBarColor(skin.crBar);
    bar.SetTextColor(skin.crText);
    bar.SetBarTextColor(skin.crBarText);
    bar.SetTextAlign(skin.nTextAlign);
    bar.SetShowPercent(skin.bShowPercent);
}
