/*
 * Shows the session's questions and notices as modal Qt message boxes. It turns the MB_ bits of
 * type into an icon and buttons, and the button pressed back into IDYES, IDNO or IDOK.
 */
#include "installer/message_box_prompt.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

// completeBaseName drops only the last suffix, so "setup.bin" gives "setup"; an empty name falls
// back to the fixed caption.
QString CMessageBoxPrompt::GetCaption() {
    const QString path = QCoreApplication::applicationFilePath();
    const QString name = QFileInfo(path).completeBaseName();
    return name.isEmpty() ? QStringLiteral("Quellbridger") : name;
}

int CMessageBoxPrompt::MessageBox(const std::string& text, unsigned type) {
    QMessageBox box(m_pParent);
    box.setWindowTitle(GetCaption());
    box.setText(QString::fromStdString(text));
    // The low four bits choose the buttons, the next four the icon; any button set other than
    // yes/no gets a single OK and returns IDOK.
    const bool yesNo = (type & 0xF) == MB_YESNO;
    if ((type & 0xF0) == MB_ICONERROR) {
        box.setIcon(QMessageBox::Critical);
    } else {
        box.setIcon(yesNo ? QMessageBox::Question : QMessageBox::Warning);
    }
    if (yesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton((type & MB_DEFBUTTON2) != 0 ? QMessageBox::No : QMessageBox::Yes);
        // Escape, or closing the box, answers No.
        box.setEscapeButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return IDOK;
}
