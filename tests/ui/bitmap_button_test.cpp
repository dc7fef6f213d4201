// Bitmap button: picture per state, colour key, hover tracking, resource pictures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QMouseEvent>
#include <QPainter>

#include "support/qt/qt_application.h"
#include "ui/bitmap_button_ex.h"
#include "ui/skin_layout.h"

namespace {

// One colour fills the whole image, so any sampled pixel reveals which picture was drawn.
QImage Solid(QColor color, QSize size = QSize(8, 6)) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// Each state's picture gets its own colour; kCanvas shows wherever nothing was drawn.
const QColor kNormal(10, 20, 30), kSelected(200, 0, 0), kFocused(0, 200, 0), kDisabled(0, 0, 200),
    kHover(200, 200, 0), kCanvas(77, 77, 77);

// The colour the button paints over a grey canvas for the given state bits.
QColor Painted(CBitmapButtonEx& button, unsigned nState) {
    // The centre pixel (4,3) is sampled; an absent picture leaves the grey canvas colour there.
    QImage canvas = Solid(kCanvas, QSize(8, 6));
    QPainter painter(&canvas);
    button.DrawItem(&painter, QRect(0, 0, 8, 6), nState);
    painter.end();
    return canvas.pixelColor(4, 3);
}

void MoveOver(QWidget& widget) {
    // sendEvent delivers synchronously at local (2,2), so the button has handled the move when it
    // returns.
    QMouseEvent move(QEvent::MouseMove, QPointF(2, 2), widget.mapToGlobal(QPointF(2, 2)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &move);
}

void Leave(QWidget& widget) {
    // A bare Leave event, with no pointer position, is all the button receives.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&widget, &leave);
}

// Counts paintEvent calls, so a test can tell how many repaints hover changes cause.
class CountingButton : public CBitmapButtonEx {
public:
    int m_nPaints = 0;

protected:
    void paintEvent(QPaintEvent* pEvent) override {
        ++m_nPaints;
        CBitmapButtonEx::paintEvent(pEvent);
    }
};

class BitmapButtonTest : public ::testing::Test {
protected:
    // Members may be widgets: the application must exist before the fixture is built.
    static void SetUpTestSuite() { EnsureQtApplication(); }
    void SetUp() override { EnsureQtApplication(); }
};

TEST_F(BitmapButtonTest, ChoosesPictureByStateWithPressedFirstThenFocusThenDisabled) {
    CBitmapButtonEx button;
    ASSERT_TRUE(
        button.LoadBitmaps(Solid(kNormal), Solid(kSelected), Solid(kFocused), Solid(kDisabled)));
    button.SetHoverBitmap(Solid(kHover));

    struct Case {
        unsigned nState;
        QColor expected;
    };
    // Each case pairs state bits with the expected colour: pressed beats focus and disabled, and
    // focus beats disabled when both bits are set.
    const Case cases[] = {
        {0, kNormal},
        {ODS_SELECTED, kSelected},
        {ODS_FOCUS, kFocused},
        {ODS_DISABLED, kDisabled},
        {ODS_SELECTED | ODS_FOCUS, kSelected},
        {ODS_FOCUS | ODS_DISABLED, kFocused},
        {ODS_SELECTED | ODS_DISABLED, kSelected},
    };
    // The streamed state number labels a failing case.
    for (const Case& c : cases)
        EXPECT_EQ(Painted(button, c.nState), c.expected) << c.nState;

    // The pointer over the button wins over every state but disabled.
    MoveOver(button);
    // Checked first so the loop below really runs with the hover set.
    ASSERT_TRUE(button.IsHover());
    // Under the pointer only a set disabled bit keeps its own picture; every other case, pressed
    // included, shows kHover.
    for (const Case& c : cases)
        EXPECT_EQ(Painted(button, c.nState), (c.nState & ODS_DISABLED) ? c.expected : kHover)
            << c.nState;
}

TEST_F(BitmapButtonTest, MissingPicturesFallBackAsTheSkinButtonsNeed) {
    // The folder button: no pressed or focused picture, hover picture set.
    CBitmapButtonEx browse;
    // Empty QImages mark pictures not given; pressed and focused then fall back to the normal one.
    ASSERT_TRUE(browse.LoadBitmaps(Solid(kNormal), QImage(), QImage(), Solid(kDisabled)));
    browse.SetHoverBitmap(Solid(kHover));
    EXPECT_EQ(Painted(browse, ODS_SELECTED), kNormal);
    EXPECT_EQ(Painted(browse, ODS_FOCUS), kNormal);
    EXPECT_EQ(Painted(browse, ODS_DISABLED), kDisabled);
    MoveOver(browse);
    EXPECT_EQ(Painted(browse, ODS_SELECTED | ODS_FOCUS), kHover);  // pressed under the pointer

    // A caption box: focused picture, no disabled one.
    CBitmapButtonEx box;
    // kHover stands in as the focused picture so it differs from normal; with no disabled picture,
    // disabled falls back to normal.
    ASSERT_TRUE(box.LoadBitmaps(Solid(kNormal), QImage(), Solid(kHover), QImage()));
    EXPECT_EQ(Painted(box, ODS_FOCUS), kHover);
    EXPECT_EQ(Painted(box, ODS_DISABLED), kNormal);

    // Without a normal picture nothing is drawn for the states that fall back to it.
    CBitmapButtonEx empty;
    // The load fails when the normal picture is empty, even though a pressed one is given, and
    // that pressed picture is not drawn either.
    EXPECT_FALSE(empty.LoadBitmaps(QImage(), Solid(kSelected)));
    EXPECT_EQ(Painted(empty, 0), kCanvas);
    EXPECT_EQ(Painted(empty, ODS_SELECTED), kCanvas);
}

TEST_F(BitmapButtonTest, ItemStateFollowsTheWidget) {
    CBitmapButtonEx button;
    ASSERT_TRUE(
        button.LoadBitmaps(Solid(kNormal), Solid(kSelected), Solid(kFocused), Solid(kDisabled)));
    // GetItemState derives the bits from the widget: 0 when idle, ODS_SELECTED while down,
    // ODS_DISABLED when disabled.
    EXPECT_EQ(button.GetItemState(), 0u);
    button.setDown(true);
    EXPECT_EQ(button.GetItemState(), unsigned(ODS_SELECTED));
    button.setDown(false);
    button.setEnabled(false);
    EXPECT_EQ(button.GetItemState(), unsigned(ODS_DISABLED));

    QImage canvas = Solid(kCanvas);
    QPainter painter(&canvas);
    // Draw reads the state from the widget itself, so the disabled picture appears without bits
    // being passed.
    button.Draw(&painter, QRect(0, 0, 8, 6));
    painter.end();
    EXPECT_EQ(canvas.pixelColor(0, 0), kDisabled);
}

TEST_F(BitmapButtonTest, KeyColourLeavesThePixelBeneathAndItsNeighbourIsDrawn) {
    QImage picture = Solid(kNormal, QSize(4, 2));
    // Only exact magenta is the key; the two neighbours differ by one in a single channel and must
    // still be drawn.
    picture.setPixelColor(0, 0, QColor(255, 0, 255));
    picture.setPixelColor(1, 0, QColor(255, 0, 254));
    picture.setPixelColor(2, 0, QColor(254, 0, 255));

    CBitmapButtonEx button;
    ASSERT_TRUE(button.LoadBitmaps(picture));
    QImage canvas(4, 2, QImage::Format_RGB32);
    canvas.fill(QColor(1, 2, 3));
    // A distinct pixel under the key shows whether the key lets the canvas through.
    canvas.setPixelColor(0, 0, QColor(9, 8, 7));
    {
        // The inner scope ends the painter before any pixel is read.
        QPainter painter(&canvas);
        button.DrawItem(&painter, QRect(0, 0, 4, 2), 0);
    }
    EXPECT_EQ(canvas.pixelColor(0, 0), QColor(9, 8, 7));
    EXPECT_EQ(canvas.pixelColor(1, 0), QColor(255, 0, 254));
    EXPECT_EQ(canvas.pixelColor(2, 0), QColor(254, 0, 255));
    // kNormal at (3,1) shows the rest of the picture is drawn unchanged.
    EXPECT_EQ(canvas.pixelColor(3, 1), kNormal);

    // Another key: magenta is then drawn, the new key colour is not.
    button.SetTransparentColor(RGB(255, 0, 254));
    // Refilling resets (0,0) to (1,2,3), so magenta found there afterwards proves it is now drawn.
    canvas.fill(QColor(1, 2, 3));
    {
        QPainter painter(&canvas);
        button.DrawItem(&painter, QRect(0, 0, 4, 2), 0);
    }
    EXPECT_EQ(canvas.pixelColor(0, 0), QColor(255, 0, 255));
    EXPECT_EQ(canvas.pixelColor(1, 0), QColor(1, 2, 3));
}

TEST_F(BitmapButtonTest, DrawsAtTheItemCornerAtThePictureSize) {
    CBitmapButtonEx button;
    // A 3×2 picture drawn at item corner (4,5) may cover only x 4 to 6 and y 5 to 6.
    ASSERT_TRUE(button.LoadBitmaps(Solid(kNormal, QSize(3, 2))));
    QImage canvas = Solid(kCanvas, QSize(10, 10));
    {
        QPainter painter(&canvas);
        button.DrawItem(&painter, QRect(4, 5, 6, 5), 0);  // larger item: no stretching
    }
    EXPECT_EQ(canvas.pixelColor(4, 5), kNormal);
    EXPECT_EQ(canvas.pixelColor(6, 6), kNormal);
    // (7,6) and (6,7) lie just right of and below the picture, (3,5) just left of the item; all
    // keep the canvas colour.
    EXPECT_EQ(canvas.pixelColor(7, 6), kCanvas);
    EXPECT_EQ(canvas.pixelColor(6, 7), kCanvas);
    EXPECT_EQ(canvas.pixelColor(3, 5), kCanvas);
}

TEST_F(BitmapButtonTest, RepaintsOnceOnEnterAndOnceOnLeave) {
    QWidget window;
    window.resize(100, 60);
    auto* pButton = new CountingButton;
    // The window owns the button from here and deletes it.
    pButton->setParent(&window);
    ASSERT_TRUE(pButton->LoadBitmaps(Solid(kNormal, QSize(40, 20))));
    pButton->SetHoverBitmap(Solid(kHover, QSize(40, 20)));
    // Sizing to the 40×20 picture puts the move point (2,2) inside the button.
    pButton->SizeToContent();
    window.show();
    QApplication::processEvents();
    // Two passes let the initial paints from show finish before the counter is reset.
    QApplication::processEvents();
    pButton->m_nPaints = 0;

    // Only the first of the five moves changes the hover state, so only one repaint may follow.
    for (int i = 0; i < 5; ++i) {
        MoveOver(*pButton);
        QApplication::processEvents();
    }
    EXPECT_TRUE(pButton->IsHover());
    EXPECT_EQ(pButton->m_nPaints, 1);

    Leave(*pButton);
    QApplication::processEvents();
    EXPECT_FALSE(pButton->IsHover());
    // Leaving ends the hover and causes exactly one more paint.
    EXPECT_EQ(pButton->m_nPaints, 2);

    // A leave with no hover before it asks for nothing.
    Leave(*pButton);
    QApplication::processEvents();
    EXPECT_EQ(pButton->m_nPaints, 2);
}

TEST_F(BitmapButtonTest, DisabledUnderThePointerShowsItsDisabledPicture) {
    CBitmapButtonEx button;
    ASSERT_TRUE(
        button.LoadBitmaps(Solid(kNormal), Solid(kSelected), Solid(kFocused), Solid(kDisabled)));
    button.SetHoverBitmap(Solid(kHover));
    MoveOver(button);
    // ChoosePicture names the picture for given state bits, so the choice is checked without
    // painting.
    ASSERT_EQ(button.ChoosePicture(button.GetItemState()), CBitmapButtonEx::Picture::Hover);
    // Disabled while the pointer stays on it (Start once a download begins).
    button.setEnabled(false);
    EXPECT_EQ(button.ChoosePicture(button.GetItemState()), CBitmapButtonEx::Picture::Disabled);
    EXPECT_EQ(Painted(button, button.GetItemState()), kDisabled);
    // Enabled again under the pointer: the hover look is back.
    button.setEnabled(true);
    // The hover flag outlasts the disabled spell, since no leave came in between.
    EXPECT_EQ(button.ChoosePicture(button.GetItemState()), CBitmapButtonEx::Picture::Hover);
    button.setEnabled(false);
    Leave(button);
    // The leave still reaches the disabled button and clears the hover, as the IsHover check below
    // confirms.
    EXPECT_EQ(button.ChoosePicture(button.GetItemState()), CBitmapButtonEx::Picture::Disabled);
    // A disabled button takes no moves, so the hover does not start.
    MoveOver(button);
    EXPECT_FALSE(button.IsHover());

    // Without a disabled picture a disabled button shows its normal one, hovered or not.
    CBitmapButtonEx plain;
    ASSERT_TRUE(plain.LoadBitmaps(Solid(kNormal)));
    plain.SetHoverBitmap(Solid(kHover));
    MoveOver(plain);
    plain.setEnabled(false);
    // Disabled and hovered with no disabled picture chooses Normal, not Hover.
    EXPECT_EQ(plain.ChoosePicture(plain.GetItemState()), CBitmapButtonEx::Picture::Normal);
}

TEST_F(BitmapButtonTest, LoadsResourcePicturesAndSizesToTheNormalOne) {
    CBitmapButtonEx button;
    button.move(285, 320);
    // The normal picture decides the size that SizeToContent takes.
    EXPECT_TRUE(
        button.LoadBitmaps(IDB_START, IDB_START_HOVER, IDB_START_FOCUS, IDB_START_DISABLED));
    button.SizeToContent();
    // The position is kept and the size becomes the normal picture's 77×27.
    EXPECT_EQ(button.geometry(), QRect(285, 320, 77, 27));
    button.SetHoverBitmap(IDB_START_HOVER);
    EXPECT_EQ(button.GetHoverBitmapID(), unsigned(IDB_START_HOVER));
    EXPECT_EQ(button.ChoosePicture(ODS_SELECTED), CBitmapButtonEx::Picture::Selected);

    // A missing optional picture fails the call but keeps the others.
    EXPECT_FALSE(button.LoadBitmaps(IDB_BROWSE, 0, 9999, IDB_BROWSE_DISABLED));
    EXPECT_EQ(button.ChoosePicture(ODS_FOCUS), CBitmapButtonEx::Picture::Normal);
    EXPECT_EQ(button.ChoosePicture(ODS_DISABLED), CBitmapButtonEx::Picture::Disabled);
    // A missing normal picture loads nothing at all.
    EXPECT_FALSE(button.LoadBitmaps(9999, IDB_START_HOVER));
    // None means the normal picture was cleared too, so no state has a picture left to fall back
    // to.
    EXPECT_EQ(button.ChoosePicture(ODS_SELECTED), CBitmapButtonEx::Picture::None);

    button.SetHoverBitmap(0u);
    // Id 0 clears the hover picture's id.
    EXPECT_EQ(button.GetHoverBitmapID(), 0u);
}

TEST_F(BitmapButtonTest, KeyboardFocusPictureShowsOnlyForFocusTheKeyboardGave) {
    QWidget window;
    // pFirst takes focus away between cases, so each setFocus on pButton is a real focus change
    // carrying that case's reason.
    auto* pFirst = new CBitmapButtonEx(&window);
    auto* pButton = new CBitmapButtonEx(&window);
    ASSERT_TRUE(pButton->LoadBitmaps(Solid(kNormal), QImage(), QImage(), Solid(kDisabled)));
    pButton->SetKeyboardFocusBitmap(Solid(kFocused));
    pButton->SetHoverBitmap(Solid(kHover));
    window.show();
    // Activation lets setFocus give real focus; processEvents lets it arrive first.
    window.activateWindow();
    QCoreApplication::processEvents();

    struct Case {
        Qt::FocusReason reason;
        bool bShown;
    };
    // Tab, backtab and shortcut reasons show the cue; mouse, other and window-activation reasons
    // show the normal picture.
    const Case cases[] = {{Qt::TabFocusReason, true},      {Qt::BacktabFocusReason, true},
                          {Qt::ShortcutFocusReason, true}, {Qt::MouseFocusReason, false},
                          {Qt::OtherFocusReason, false},   {Qt::ActiveWindowFocusReason, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        pFirst->setFocus(Qt::OtherFocusReason);
        pButton->setFocus(c.reason);
        ASSERT_TRUE(pButton->hasFocus());
        EXPECT_EQ(
            pButton->ChoosePicture(pButton->GetItemState()),
            c.bShown ? CBitmapButtonEx::Picture::KeyboardFocus : CBitmapButtonEx::Picture::Normal);
    }
    // A window that comes back to the front keeps the cue the keyboard gave.
    pFirst->setFocus(Qt::OtherFocusReason);
    pButton->setFocus(Qt::TabFocusReason);
    // Deactivation and reactivation are imitated with focus events carrying the activation reason,
    // which must leave the cue given by Tab in place.
    QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QCoreApplication::sendEvent(pButton, &out);
    QFocusEvent in(QEvent::FocusIn, Qt::ActiveWindowFocusReason);
    QCoreApplication::sendEvent(pButton, &in);
    EXPECT_EQ(pButton->ChoosePicture(pButton->GetItemState()),
              CBitmapButtonEx::Picture::KeyboardFocus);
    // Pressed, hovered or disabled looks win over the cue.
    EXPECT_EQ(pButton->ChoosePicture(ODS_FOCUS | ODS_DISABLED), CBitmapButtonEx::Picture::Disabled);
    MoveOver(*pButton);
    EXPECT_EQ(pButton->ChoosePicture(pButton->GetItemState()), CBitmapButtonEx::Picture::Hover);
}

TEST_F(BitmapButtonTest, ClickReachesTheOwnerAsClicked) {
    CBitmapButtonEx button;
    ASSERT_TRUE(button.LoadBitmaps(Solid(kNormal, QSize(20, 10))));
    button.SizeToContent();
    int nClicks = 0;
    // click() emits clicked synchronously, so the count is final right after it.
    QObject::connect(&button, &QAbstractButton::clicked, [&] { ++nClicks; });
    button.click();
    EXPECT_EQ(nClicks, 1);
}

}  // namespace
