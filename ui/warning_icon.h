// The warning icon of the prerequisite dialog at a screen's device pixel ratio.
// Thread: the user-interface thread (it paints).
#pragma once

#include <QIcon>
#include <QPixmap>

// The style's icon where it has a drawing for size x ratio device pixels; otherwise (the
// style's message box icons are 32 px drawings only) the same sign painted at that resolution,
// so that a high-DPI screen never shows the small drawing scaled up.
QPixmap WarningIconPixmap(const QIcon& styleIcon, int size, qreal ratio);
