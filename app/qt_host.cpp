#include "app/qt_host.h"

#include <QApplication>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QSocketNotifier>
#include <poll.h>

#include "platform/poll_pump.h"

#include <optional>

namespace isp {

void QtPump::processMessages() {
  if (hidBus_ != nullptr) hidBus_->poll();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void QtPump::watchHidBus(HidBus* bus) {
  hidBus_ = bus;
  QObject::disconnect(&hidTimer_, nullptr, nullptr, nullptr);
  hidTimer_.stop();
  if (bus == nullptr) return;
  QObject::connect(&hidTimer_, &QTimer::timeout, [this] {
    if (hidBus_ != nullptr) hidBus_->poll();
  });
  hidTimer_.start(100);
}

void QtPump::idle(std::uint32_t maxMs, int fd) {
  if (maxMs == 0) return;
  if (idling_) {
    // A wait inside a handler that runs during an idle (the keep-alive timer): the
    // outer idle owns the event loop's wait, so this one polls the port alone.
    (void)waitForInput(fd, maxMs);
    return;
  }
  // One wait in the event loop's own poll: window events (Stop, repaints), Qt's
  // timers, the serial port's input and the end of the wait wake it, whichever
  // comes first; handlers of what woke it run before it returns.
  idling_ = true;
  std::optional<QSocketNotifier> port;
  // A hung-up line would wake the loop at once, every time: wait for the rest alone.
  if (fd >= 0 && !descriptorHungUp(fd)) port.emplace(static_cast<qintptr>(fd), QSocketNotifier::Read);
  QTimer end;
  end.setSingleShot(true);
  end.setTimerType(Qt::PreciseTimer);
  end.start(static_cast<int>(maxMs));
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  idling_ = false;
}

void QtPump::setTimer(std::uint32_t periodMs, std::function<void()> onTick) {
  onTick_ = std::move(onTick);
  QObject::disconnect(&timer_, nullptr, nullptr, nullptr);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    if (onTick_) onTick_();
  });
  timer_.start(static_cast<int>(periodMs));
}

bool runningHeadless() {
  const QString p = QGuiApplication::platformName();
  return p == QLatin1String("offscreen") || p == QLatin1String("minimal");
}

DialogResult QtDialogs::safeDefault(DialogButtons buttons) {
  return buttons == DialogButtons::Ok ? DialogResult::Ok : DialogResult::No;
}

bool QtDialogs::headless() const { return headless_ < 0 ? runningHeadless() : headless_ == 1; }

DialogResult QtDialogs::message(const std::string& text, DialogIcon icon, DialogButtons buttons) {
  if (headless()) {
    const DialogResult r = safeDefault(buttons);
    std::string oneLine = text;
    for (char& c : oneLine)
      if (c == '\r' || c == '\n') c = ' ';
    std::fprintf(log_, "dialog: %s -> %s\n", oneLine.c_str(), dialogResultName(r));
    std::fflush(log_);
    return r;
  }
  QMessageBox box(parent_);
  box.setWindowTitle(QStringLiteral("ISP"));
  box.setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
  switch (icon) {
    case DialogIcon::Information: box.setIcon(QMessageBox::Information); break;
    case DialogIcon::Confirmation: box.setIcon(QMessageBox::Question); break;
    case DialogIcon::Warning: box.setIcon(QMessageBox::Warning); break;
    case DialogIcon::Error: box.setIcon(QMessageBox::Critical); break;
  }
  switch (buttons) {
    case DialogButtons::Ok: box.setStandardButtons(QMessageBox::Ok); break;
    case DialogButtons::YesNo: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    case DialogButtons::YesNoYesToAll:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::YesToAll);
      break;
  }
  switch (box.exec()) {
    case QMessageBox::Ok: return DialogResult::Ok;
    case QMessageBox::Yes: return DialogResult::Yes;
    case QMessageBox::No: return DialogResult::No;
    case QMessageBox::YesToAll: return DialogResult::YesToAll;
    default: return DialogResult::Cancel;
  }
}

std::optional<std::string> QtDialogs::inputBox(const std::string& caption, const std::string& prompt,
                                               const std::string& initial) {
  if (headless()) {
    std::fprintf(log_, "dialog: %s: %s -> Cancel\n", caption.c_str(), prompt.c_str());
    std::fflush(log_);
    return std::nullopt;
  }
  bool ok = false;
  const QString answer = QInputDialog::getText(parent_, QString::fromStdString(caption),
                                               QString::fromStdString(prompt), QLineEdit::Normal,
                                               QString::fromStdString(initial), &ok);
  if (!ok) return std::nullopt;
  const QByteArray bytes = answer.toLatin1();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace isp
