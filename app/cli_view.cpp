/*
 * Implements the view for the command line: item texts live in a map, and each message goes to
 * stderr after any open progress line is closed.
 */
#include "app/cli_view.h"

#include <cstdio>

#include "core/user_prompt.h"

std::string CCliView::GetItemText(int control) const {
    const auto it = m_texts.find(control);
    return it == m_texts.end() ? std::string() : it->second;
}

void CCliView::SetItemText(int control, const std::string& text) {
    m_texts[control] = text;
}

int CCliView::ShowMessage(int messageId, const std::string& text, unsigned type) {
    m_nLastMessage = messageId;
    EndProgressLine();
    std::fprintf(stderr, "%s\n", text.c_str());
    // A yes/no question gets IDNO and anything else IDOK, so no prompt ever waits for input.
    return (type & 0xF) == MB_YESNO ? IDNO : IDOK;
}

void CCliView::EndProgressLine() {
    if (m_bProgressLineOpen) {
        m_bProgressLineOpen = false;
        std::printf("\n");
        std::fflush(stdout);
    }
}
