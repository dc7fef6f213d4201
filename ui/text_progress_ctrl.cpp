/*
 * Paints a progress bar whose text changes colour exactly where the bar ends, and drives its
 * marquee mode. Range, position, step, colours and style flags are plain members, and most setters
 * repaint at once through Redraw. Each paint draws a one-pixel ring and splits the interior by the
 * position's fraction into before, bar and after parts. It then fills those parts and draws the
 * text once per part, clipped to that part. In marquee mode a timer moves the position back and
 * forth between the minimum and GetMarqueeLimit, and the bar becomes a segment that ends at the
 * position.
 */
#include "ui/text_progress_ctrl.h"

#include <QAccessible>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTimerEvent>
#include <algorithm>

#include "ui/memory_dc.h"

// One direction is shared by every instance, so each tick of any marquee bar reads and turns the
// same value.
int CTextProgressCtrl::s_nMarqueeDirection = 1;

namespace {

// Edges as the paint algorithm reasons about them: right and bottom exclusive.
struct Edges {
    int left, top, right, bottom;

    QRect ToQRect() const {
        return QRect(left, top, std::max(0, right - left), std::max(0, bottom - top));
    }
};

// The low 16 bits hold the minimum and the high 16 bits the maximum, so (0, 100) packs to 100 ×
// 65536 = 6553600.
uint32_t PackRange(int nMin, int nMax) {
    return (static_cast<uint32_t>(nMin) & 0xFFFFu) |
           ((static_cast<uint32_t>(nMax) & 0xFFFFu) << 16);
}

// The interior's parts: the background before the bar (a marquee's only), the bar and the
// background after it, each cut to the interior.
struct BarParts {
    QRect rcBefore, rcBar, rcAfter;
    bool bDrawBefore = true, bDrawAfter = true;
};

BarParts CutToInterior(const Edges& interior, const Edges& before, const Edges& bar,
                       const Edges& after, bool bDrawBefore, bool bDrawAfter) {
    // A position left outside a range that changed later must not paint over the edge.
    const QRect rcInterior = interior.ToQRect();
    // The & operator gives an empty rectangle for a part that lies wholly outside the interior.
    return {before.ToQRect() & rcInterior, bar.ToQRect() & rcInterior, after.ToQRect() & rcInterior,
            bDrawBefore, bDrawAfter};
}

// The bar grows from the left; a marquee is a segment of nSegmentPercent of the width, ending
// at the position.
BarParts SplitHorizontal(const Edges& interior, double fraction, bool bMarquee,
                         int nSegmentPercent) {
    Edges before = interior, bar = interior, after = interior;
    const int width = interior.right - interior.left;
    if (!bMarquee) {
        // For example, an interior from x 1 up to 248 (width 247) at fraction 0.5 gives a bar from
        // 1 to 124 and background from 124 onward. The before part is never drawn.
        bar.right = bar.left + static_cast<int>(width * fraction);
        after.left = bar.right;
        return CutToInterior(interior, before, bar, after, false, true);
    }
    bool bDrawBefore = true, bDrawAfter = true;
    // The segment length is rounded: 20 percent of 247 gives (4940 + 50) / 100 = 49. At fraction
    // 0.1 the end is 1 + 24 = 25, and the start −24 lies past the left edge, so the segment is cut
    // to 1..25 with no background before it.
    const int seg = (width * nSegmentPercent + 50) / 100;
    const int e = interior.left + static_cast<int>(width * fraction);
    bar.right = e;
    bar.left = e - seg;
    if (bar.left <= interior.left) {
        bDrawBefore = false;
        bar.left = interior.left;
    } else {
        before.right = bar.left;
    }
    // The marquee limit lets the position pass the maximum, so e can lie beyond the right edge
    // while the segment slides out.
    if (e >= interior.right) {
        bDrawAfter = false;
        bar.right = interior.right;
    } else {
        after.left = e;
    }
    return CutToInterior(interior, before, bar, after, bDrawBefore, bDrawAfter);
}

// The same from the bottom up.
BarParts SplitVertical(const Edges& interior, double fraction, bool bMarquee, int nSegmentPercent) {
    Edges before = interior, bar = interior, after = interior;
    const int height = interior.bottom - interior.top;
    if (!bMarquee) {
        bar.top = interior.bottom - static_cast<int>(height * fraction);
        after.bottom = bar.top;
        return CutToInterior(interior, before, bar, after, false, true);
    }
    bool bDrawBefore = true, bDrawAfter = true;
    const int seg = (height * nSegmentPercent + 50) / 100;
    // The segment hangs down from its top t, and the before part is the stretch below it.
    const int t = interior.bottom - static_cast<int>(height * fraction);
    bar.top = t;
    bar.bottom = t + seg;
    if (bar.bottom >= interior.bottom) {
        bDrawBefore = false;
        bar.bottom = interior.bottom;
    } else {
        before.top = bar.bottom;
    }
    if (t <= interior.top) {
        bDrawAfter = false;
        bar.top = interior.top;
    } else {
        after.bottom = t;
    }
    return CutToInterior(interior, before, bar, after, bDrawBefore, bDrawAfter);
}

// A flat sunken edge: of its two rings only the inner one, along the client border, lies
// inside the control, in the 3-D face colour. Returns what it encloses.
Edges DrawEdge(QPainter& dc, const QRect& rcClient, const QColor& crEdge) {
    dc.fillRect(rcClient.left(), rcClient.top(), rcClient.width(), 1, crEdge);
    dc.fillRect(rcClient.left(), rcClient.bottom(), rcClient.width(), 1, crEdge);
    dc.fillRect(rcClient.left(), rcClient.top(), 1, rcClient.height(), crEdge);
    dc.fillRect(rcClient.right(), rcClient.top(), 1, rcClient.height(), crEdge);
    // The right and bottom edges are exclusive at the client's last pixel, which leaves the ring
    // out. A 249 × 16 control gets x 1 up to 248 and y 1 up to 15.
    return {rcClient.left() + 1, rcClient.top() + 1, rcClient.right(), rcClient.bottom()};
}

// Where a text cx wide and cy high starts. A vertical bar's text is turned a quarter
// counter-clockwise, reading bottom to top; the origin is then the turned cell's, the text
// running up from it.
QPoint TextOrigin(const Edges& interior, int cx, int cy, bool bVertical, int nAlign) {
    int x, y;
    if (!bVertical) {
        // Align 0 is left with a 2-pixel margin, 2 is right with a 3-pixel margin, and any other
        // value centres the text.
        if (nAlign == 0)
            x = interior.left + 2;
        else if (nAlign == 2)
            x = interior.right - cx - 3;
        else
            x = interior.left + (interior.right - interior.left - cx) / 2;
        y = interior.top + (interior.bottom - interior.top - cy) / 2;
    } else {
        // Turned text runs up from y. Align 0 starts 3 pixels above the bottom, and align 2 ends
        // the text 2 pixels below the top. The cell's turned width cy is centred in x.
        if (nAlign == 0)
            y = interior.bottom - 3;
        else if (nAlign == 2)
            y = interior.top + 2 + cx;
        else
            y = interior.top + cx + (interior.bottom - interior.top - cx) / 2;
        x = interior.left + (interior.right - interior.left - cy) / 2;
    }
    return QPoint(x, y);
}

struct TextLine {
    const QString& strText;
    QPoint origin;
    int nAscent;
    bool bVertical;
};

// The same text up to three times, each clipped to one part of the bar, so each letter
// changes colour exactly where the bar ends.
void DrawTextParts(QPainter& dc, const TextLine& text, const BarParts& parts,
                   const QRect& rcInterior, const QColor& crText, const QColor& crBarText) {
    auto drawPart = [&](const QRect& rcPart, const QColor& color) {
        dc.save();
        dc.setClipRect(rcPart & rcInterior, Qt::IntersectClip);
        dc.setPen(color);
        // The painter translates first and rotates second, so vertical text pivots about the
        // origin. Drawing at the ascent puts the text cell's top at the origin.
        dc.translate(text.origin.x(), text.origin.y());
        if (text.bVertical)
            dc.rotate(-90);
        dc.drawText(QPoint(0, text.nAscent), text.strText);
        dc.restore();
    };
    if (parts.bDrawBefore)
        drawPart(parts.rcBefore, crText);
    drawPart(parts.rcBar, crBarText);
    if (parts.bDrawAfter)
        drawPart(parts.rcAfter, crText);
}

}  // namespace

CTextProgressCtrl::CTextProgressCtrl(QWidget* pParent, uint32_t dwStyle)
    : QWidget(pParent), m_dwStyle(dwStyle) {
    // Every paint covers the whole control; nothing is erased first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

CTextProgressCtrl::~CTextProgressCtrl() = default;

void CTextProgressCtrl::ModifyStyle(uint32_t dwRemove, uint32_t dwAdd) {
    // Flags are removed first and added second, so a flag in both sets ends up set. Nothing is
    // repainted.
    m_dwStyle = (m_dwStyle & ~dwRemove) | dwAdd;
}

void CTextProgressCtrl::SetWindowText(const std::string& strText) {
    m_strText = QString::fromStdString(strText);
    update();
}

std::string CTextProgressCtrl::GetWindowText() const {
    return m_strText.toStdString();
}

QString CTextProgressCtrl::GetDisplayText() const {
    // For example, a range of 0 to 80 at position 37 gives 46.25, and 46.25 + 0.5 truncates to 46,
    // so the text is "46%". An empty range gives empty text, and Draw skips empty text.
    if (!m_bShowPercent)
        return m_strText;
    if (m_nMin >= m_nMax)
        return QString();
    const double fraction = double(m_nPos - m_nMin) / double(m_nMax - m_nMin);
    return QString::number(static_cast<int>(fraction * 100.0 + 0.5)) + u'%';
}

void CTextProgressCtrl::Redraw() {
    // repaint paints synchronously, unlike update, so each setter's change shows before the setter
    // returns.
    repaint();
}

COLORREF CTextProgressCtrl::Resolve(COLORREF cr, QPalette::ColorRole role) const {
    // CLR_DEFAULT makes each getter follow its own palette role.
    return cr == CLR_DEFAULT ? QColorToColorRef(palette().color(role)) : cr;
}

uint32_t CTextProgressCtrl::SetRange(int nLower, int nUpper) {
    const uint32_t dwOld = PackRange(m_nMin, m_nMax);
    // The 16-bit casts keep each limit in 0 to 65535, so −1 becomes 65535. Neither SetRange nor
    // SetRange32 clamps the position or repaints.
    m_nMin = static_cast<uint16_t>(nLower);
    m_nMax = static_cast<uint16_t>(nUpper);
    return dwOld;
}

uint32_t CTextProgressCtrl::SetRange32(int nLower, int nUpper) {
    const uint32_t dwOld = PackRange(m_nMin, m_nMax);
    m_nMin = nLower;
    m_nMax = nUpper;
    return dwOld;
}

int CTextProgressCtrl::GetRange(bool bWhichLimit, PBRANGE* pRange) const {
    if (pRange != nullptr) {
        pRange->iLow = m_nMin;
        pRange->iHigh = m_nMax;
    }
    // true asks for the lower limit and false for the upper.
    return bWhichLimit ? m_nMin : m_nMax;
}

void CTextProgressCtrl::GetRange(int& nLower, int& nUpper) const {
    nLower = m_nMin;
    nUpper = m_nMax;
}

int CTextProgressCtrl::GetMarqueeLimit() const {
    // Rounds (size + 100) percent of the maximum. Size 20 with maximum 100 gives 120, which is far
    // enough for the segment to leave the right edge entirely.
    return static_cast<int>((double(m_nMarqueeSize + 100) * double(m_nMax) + 0.5) / 100.0);
}

int CTextProgressCtrl::SetPos(int nPos) {
    const int nOld = m_nPos;
    m_nPos = std::max(nPos, m_nMin);
    // The lower clamp comes first, and outside marquee style the upper bound is the maximum.
    const int nUpper = (m_dwStyle & PBS_MARQUEE) ? GetMarqueeLimit() : m_nMax;
    if (m_nPos > nUpper)
        m_nPos = nUpper;
    if (m_nPos != nOld && QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(this, m_nPos);
        QAccessible::updateAccessibility(&event);
    }
    Redraw();
    return nOld;
}

int CTextProgressCtrl::OffsetPos(int nDelta) {
    return SetPos(m_nPos + nDelta);
}

int CTextProgressCtrl::SetStep(int nStep) {
    const int nOld = m_nStep;
    m_nStep = nStep;
    return nOld;
}

int CTextProgressCtrl::StepIt() {
    int nPos = m_nPos + m_nStep;
    // The position wraps around. In a range of 0 to 100, 95 + 10 becomes 5 and 3 − 10 becomes 93.
    // SetPos then clamps a step larger than the range.
    if (nPos < m_nMin)
        nPos = m_nMax - (m_nMin - nPos);
    else if (nPos > m_nMax)
        nPos = m_nMin + (nPos - m_nMax);
    return SetPos(nPos);
}

COLORREF CTextProgressCtrl::SetBarColor(COLORREF cr) {
    // Each colour setter swaps in the new value, repaints and returns the old value.
    std::swap(m_crBar, cr);
    Redraw();
    return cr;
}

COLORREF CTextProgressCtrl::GetBarColor() const {
    return Resolve(m_crBar, QPalette::Highlight);
}

COLORREF CTextProgressCtrl::SetBkColor(COLORREF cr) {
    std::swap(m_crBk, cr);
    Redraw();
    return cr;
}

COLORREF CTextProgressCtrl::GetBkColor() const {
    return Resolve(m_crBk, QPalette::Button);
}

COLORREF CTextProgressCtrl::SetTextColor(COLORREF cr) {
    std::swap(m_crText, cr);
    Redraw();
    return cr;
}

COLORREF CTextProgressCtrl::GetTextColor() const {
    return Resolve(m_crText, QPalette::WindowText);
}

COLORREF CTextProgressCtrl::SetBarTextColor(COLORREF cr) {
    std::swap(m_crBarText, cr);
    Redraw();
    return cr;
}

COLORREF CTextProgressCtrl::GetBarTextColor() const {
    return Resolve(m_crBarText, QPalette::Base);
}

bool CTextProgressCtrl::SetShowPercent(bool bShow) {
    std::swap(m_bShowPercent, bShow);
    Redraw();
    return bShow;
}

int CTextProgressCtrl::SetTextAlign(int nAlign) {
    std::swap(m_nTextAlign, nAlign);
    Redraw();
    return nAlign;
}

bool CTextProgressCtrl::SetMarquee(bool bOn, int nInterval) {
    // Turning the marquee on or off always drops the percent text. Any running timer is stopped
    // first, so at most one marquee timer is live.
    m_bShowPercent = false;
    if (m_nMarqueeTimer != 0) {
        killTimer(m_nMarqueeTimer);
        m_nMarqueeTimer = 0;
    }
    if (bOn) {
        m_dwStyle |= PBS_MARQUEE;
        // A zero interval would spin the event loop; window timers never fire faster than this.
        m_nMarqueeTimer = startTimer(std::max(10, nInterval));
    } else {
        m_dwStyle &= ~PBS_MARQUEE;
    }
    Redraw();
    return bOn;
}

int CTextProgressCtrl::SetMarqueeSize(int nPercent) {
    m_nMarqueeSize = nPercent;
    Redraw();
    return nPercent;
}

int CTextProgressCtrl::GetMarqueeDirection() {
    return s_nMarqueeDirection;
}

void CTextProgressCtrl::OnTimer(int nIDEvent) {
    if (nIDEvent != MARQUEE_TIMER_ID)
        return;
    const int nPos = GetPos();
    // The direction turns at GetMarqueeLimit and at the minimum, and the position moves one unit
    // per tick.
    if (s_nMarqueeDirection == 1 && nPos >= GetMarqueeLimit())
        s_nMarqueeDirection = -1;
    if (s_nMarqueeDirection == -1 && nPos <= m_nMin)
        s_nMarqueeDirection = 1;
    SetPos(nPos + s_nMarqueeDirection);
}

void CTextProgressCtrl::timerEvent(QTimerEvent* pEvent) {
    // Only the live marquee timer is handled here, and any other timer goes to the base class.
    if (pEvent->timerId() == m_nMarqueeTimer && m_nMarqueeTimer != 0)
        OnTimer(MARQUEE_TIMER_ID);
    else
        QWidget::timerEvent(pEvent);
}

void CTextProgressCtrl::mousePressEvent(QMouseEvent* pEvent) {
    // Accepting the event keeps mouse presses from reaching the parent.
    pEvent->accept();
}
void CTextProgressCtrl::mouseReleaseEvent(QMouseEvent* pEvent) {
    pEvent->accept();
}
void CTextProgressCtrl::mouseMoveEvent(QMouseEvent* pEvent) {
    pEvent->accept();
}

void CTextProgressCtrl::paintEvent(QPaintEvent* pEvent) {
    QPainter painter(this);
    painter.setClipRect(pEvent->rect());
    Draw(&painter, pEvent->rect());
}

void CTextProgressCtrl::Draw(QPainter* pDC, const QRect& rcPaint) {
    // An empty or reversed range paints nothing, which also keeps the fraction's divisor non-zero.
    if (m_nMin >= m_nMax)
        return;

    pDC->save();
    pDC->setClipRect(rcPaint, Qt::IntersectClip);
    {
        CMemoryDC dc(pDC, this);
        const QFont font = this->font();
        dc->setFont(font);

        // The ring always takes the palette's Button colour, which is also the colour a default
        // background resolves to.
        const Edges interior = DrawEdge(*dc, rect(), palette().color(QPalette::Button));
        // The fraction is not clamped: a marquee position past the maximum gives a fraction above
        // 1, which the split functions cut to the interior.
        const double fraction = double(m_nPos - m_nMin) / double(m_nMax - m_nMin);
        const bool bVertical = (m_dwStyle & PBS_VERTICAL) != 0;
        const bool bMarquee = (m_dwStyle & PBS_MARQUEE) != 0;
        const BarParts parts = bVertical
                                   ? SplitVertical(interior, fraction, bMarquee, m_nMarqueeSize)
                                   : SplitHorizontal(interior, fraction, bMarquee, m_nMarqueeSize);
        const QColor crBk = ColorRefToQColor(GetBkColor());
        if (parts.bDrawBefore)
            dc->fillRect(parts.rcBefore, crBk);
        dc->fillRect(parts.rcBar, ColorRefToQColor(GetBarColor()));
        if (parts.bDrawAfter)
            dc->fillRect(parts.rcAfter, crBk);

        const QString strText = GetDisplayText();
        if (!strText.isEmpty()) {
            const QFontMetrics metrics(font);
            const QPoint origin = TextOrigin(interior, metrics.horizontalAdvance(strText),
                                             metrics.height(), bVertical, m_nTextAlign);
            const TextLine text{strText, origin, metrics.ascent(), bVertical};
            DrawTextParts(*dc, text, parts, interior.ToQRect(), ColorRefToQColor(GetTextColor()),
                          ColorRefToQColor(GetBarTextColor()));
        }
    }
    pDC->restore();
}
