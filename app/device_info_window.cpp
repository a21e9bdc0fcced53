#include "app/device_info_window.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTextDocument>
#include <QVBoxLayout>

#include "app/main_window.h"
#include "app/qt_host.h"
#include "app/qt_text.h"
#include "app/status_panel.h"

namespace isp {

DeviceInfoWindow::DeviceInfoWindow(QWidget* parent, std::FILE* log)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      log_(log) {
  setWindowTitle(QStringLiteral("Info"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  textView = new QPlainTextEdit(this);
  textView->setReadOnly(true);
  // Read-only, but the caret still moves and the text can be selected and copied.
  textView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // The versions stand in one column: lines must not wrap.
  textView->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont memoFont = fixedPitchFont(11);
  memoFont.setPixelSize(15);
  textView->setFont(memoFont);
  // A short list makes a low window: the memo must not insist on its scroll-area minimum.
  textView->setMinimumSize(1, 1);
  // The window is sized at 9 x 17 pixels a character plus 10: that leaves 5 pixels a
  // side for frame and margin, so the memo's usual 4-pixel margin would bring in scroll bars.
  textView->document()->setDocumentMargin(1);
  layout->addWidget(textView);
  textView->installEventFilter(this);
  installEventFilter(this);
}

void DeviceInfoWindow::present(const InfoView& view) {
  QStringList lines;
  for (const std::string& l : view.lines) lines << qtText(l);
  textView->setPlainText(lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
  QTextCursor end = textView->textCursor();
  end.movePosition(QTextCursor::End);
  textView->setTextCursor(end);
  resize(view.width, view.height);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    move(area.left() + (area.width() - view.width) / 2, area.top() + (area.height() - view.height) / 2);
  }
}

void DeviceInfoWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Scroll bars decided while the window was hidden narrow the memo so much that they
  // then seem needed for good; decide again now that it has its real size.
  for (auto policy : {Qt::ScrollBarAlwaysOff, Qt::ScrollBarAsNeeded}) {
    textView->setVerticalScrollBarPolicy(policy);
    textView->setHorizontalScrollBarPolicy(policy);
  }
  textView->ensureCursorVisible();
}

bool DeviceInfoWindow::headless() const { return headless_ < 0 ? runningHeadless() : headless_ == 1; }

void DeviceInfoWindow::runInfoCommand(WindowHost& host, const InfoView& view) {
  present(view);
  host.lockControls(true);
  if (headless()) {
    for (const std::string& l : view.lines) std::fprintf(log_, "info: %s\n", l.c_str());
    std::fflush(log_);
  } else {
    setEnabled(true);  // the locked main window disables its children
    exec();
  }
  host.unlockControls(false);
}

bool DeviceInfoWindow::handleShortcut(int ch) {
  switch (ch) {
    case 1: textView->selectAll(); return true;
    case 27: close(); return true;
    default: return false;
  }
}

bool DeviceInfoWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (const int ch = shortcutCharOf(key->key(), key->modifiers()); ch && handleShortcut(ch)) return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace isp
