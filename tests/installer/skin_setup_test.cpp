// The skin's set-up of the window's buttons and bars from the layout's tables.
#include <gtest/gtest.h>

#include <QPainter>

#include "installer/skin_setup.h"
#include "support/qt/qt_application.h"
#include "ui/bitmap_button_ex.h"
#include "ui/text_progress_ctrl.h"

namespace {

// Widgets need a Qt application object, so the suite makes sure one exists before any test builds
// a button or bar.
class SkinSetUpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureQtApplication(); }
};

TEST_F(SkinSetUpTest, PlacesEveryButtonWithItsPictures) {
    // Each layout entry gets a fresh button. A zero picture id in the entry means that state falls
    // back to the normal picture, and each expectation below encodes this.
    for (const SkinButton& skin : SKIN_BUTTONS) {
        CBitmapButtonEx button;
        EXPECT_TRUE(SetUpSkinButton(button, skin)) << skin.nId;
        // The button must sit exactly on the rectangle that the layout table gives for the same
        // control id.
        EXPECT_EQ(button.geometry(), FindSkinControl(skin.nId)->rc) << skin.nId;
        EXPECT_EQ(button.GetHoverBitmapID(), skin.nHover);
        const auto picture = [&](unsigned nState) { return button.ChoosePicture(nState); };
        using P = CBitmapButtonEx::Picture;
        EXPECT_EQ(picture(ODS_SELECTED), skin.nSelected ? P::Selected : P::Normal) << skin.nId;
        EXPECT_EQ(picture(ODS_FOCUS | ODS_NOFOCUSRECT), skin.nFocused ? P::Focused : P::Normal)
            << skin.nId;
        // Focus from the keyboard shows on every button, Browse's by its own picture.
        EXPECT_EQ(picture(ODS_FOCUS), skin.nFocused                 ? P::Focused
                                      : skin.nId == IDC_CHANGE_PATH ? P::KeyboardFocus
                                                                    : P::Normal)
            << skin.nId;
        EXPECT_EQ(picture(ODS_DISABLED), skin.nDisabled ? P::Disabled : P::Normal) << skin.nId;
    }
}

// The image starts as an odd colour, (1, 2, 3), so any pixel the bar fails to paint matches none
// of the expected colours. At position 50 the test expects the edge colour at the corner, orange
// inside the filled part and black at x 240 in the empty part.
TEST_F(SkinSetUpTest, GivesTheTotalBarItsLook) {
    CTextProgressCtrl bar;
    bar.setGeometry(FindSkinControl(IDC_TOTAL_PROGRESS)->rc);
    bar.setFont(SkinDialogFont());
    SetUpSkinProgressBar(bar, SKIN_PROGRESS_BARS[1]);
    bar.SetPos(50);
    QImage image(bar.size(), QImage::Format_RGB32);
    image.fill(QColor(1, 2, 3));
    QPainter painter(&image);
    bar.Draw(&painter, bar.rect());
    painter.end();
    EXPECT_EQ(image.pixelColor(0, 0), ColorRefToQColor(SKIN_BAR_EDGE_COLOR));
    EXPECT_EQ(image.pixelColor(2, 2), ColorRefToQColor(SKIN_ORANGE));
    EXPECT_EQ(image.pixelColor(240, 2), QColor(0, 0, 0));
    // The white percentage over both parts: only its pixels carry blue.
    int nWhite = 0;
    for (int y = 1; y < 15; ++y)
        for (int x = 100; x < 150; ++x)
            nWhite += image.pixelColor(x, y).blue() > 100;
    EXPECT_GT(nWhite, 20);
}

}  // namespace
