/*
 * Serves the skinned window's tables and pictures: id lookups in the constant tables, the dialog
 * font, and pictures read from the embedded resources. Bitmaps pass through one mutex-guarded
 * cache keyed by id and picture ratio, so each file is read once per ratio.
 */
#include "ui/skin_layout.h"

#include <QString>
#include <map>
#include <mutex>
#include <utility>

// The artwork is an object library archived into qb_ui; calling its initialiser keeps the
// linker from dropping it.
static void InitSkinResources() {
    // The function-local static is initialised once, so Q_INIT_RESOURCE runs a single time however
    // often the loaders call this.
    static const bool bDone = [] {
        Q_INIT_RESOURCE(skin);
        return true;
    }();
    (void)bDone;
}

const SkinControl* FindSkinControl(int nId) {
    for (const SkinControl& control : SKIN_CONTROLS) {
        if (control.nId == nId)
            return &control;
    }
    return nullptr;
}

QFont SkinDialogFont() {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(9);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

int SkinPictureRatio(qreal dDevicePixelRatio) {
    // Any ratio above 1, such as 1.25, picks the 2x pictures.
    return dDevicePixelRatio > 1.0 ? SKIN_HIGH_DPI_RATIO : 1;
}

QImage LoadBitmapResource(unsigned nId, qreal dDevicePixelRatio) {
    InitSkinResources();
    static std::mutex s_lock;
    static std::map<std::pair<unsigned, int>, QImage> s_cache;
    const int nRatio = SkinPictureRatio(dDevicePixelRatio);
    const std::lock_guard<std::mutex> lock(s_lock);
    const auto key = std::make_pair(nId, nRatio);
    // Null images are cached too, so a missing file is not searched for again.
    if (const auto it = s_cache.find(key); it != s_cache.end())
        return it->second;
    QImage image;
    if (nRatio > 1) {
        image = QImage(QStringLiteral(":/bitmaps/%1@%2x.png").arg(nId).arg(nRatio));
        image.setDevicePixelRatio(nRatio);
    }
    // Without a 2x file, the 1x picture is used at ratio 1.
    if (image.isNull())
        image = QImage(QStringLiteral(":/bitmaps/%1.png").arg(nId));
    s_cache.emplace(key, image);
    return image;
}

const char* SkinAccessibleName(int nId) {
    for (const SkinControlName& entry : SKIN_CONTROL_NAMES) {
        if (entry.nId == nId)
            return entry.szName;
    }
    return "";
}

QRect SkinLabelTextRect(int nId) {
    const SkinControl* pControl = FindSkinControl(nId);
    if (pControl == nullptr)
        return QRect();
    QRect rc = pControl->rc;
    constexpr int kGap = 3;
    // For example, IDC_TIME_ELAPSED spans x 373 to 439, and "Time Left :" starts at 442 on the
    // same rows. Since 442 − 3 ≤ 439, the right edge becomes 438. The nearest caption wins
    // whatever the table order.
    for (const SkinCaption& caption : SKIN_CAPTIONS) {
        const bool bSameLine =
            caption.rcBox.top() <= rc.bottom() && caption.rcBox.bottom() >= rc.top();
        if (bSameLine && caption.rcBox.left() > rc.left() &&
            caption.rcBox.left() - kGap <= rc.right())
            rc.setRight(caption.rcBox.left() - kGap - 1);
    }
    return rc;
}

QImage LoadIconResource(unsigned nId) {
    InitSkinResources();
    return QImage(QStringLiteral(":/icons/%1.png").arg(nId));
}
