// Thread: UI thread only.
// The skin's set-up of the window's painted controls, from the layout's tables.
#pragma once

#include "ui/skin_layout.h"

class CBitmapButtonEx;
class CTextProgressCtrl;

// A button: LoadBitmaps, SizeToContent at its place, SetHoverBitmap; false when a picture is
// missing. A bar: range, colours, alignment and percentage in the table's order, and the edge
// colour.
bool SetUpSkinButton(CBitmapButtonEx& button, const SkinButton& skin);
void SetUpSkinProgressBar(CTextProgressCtrl& bar, const SkinProgressBar& skin);
