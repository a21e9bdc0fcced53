/*
 * Builds the main window from widgets at fixed pixel positions and turns clicks, keys and list
 * choices into calls on the hooks or on the attached USB list model. lockControls and
 * unlockControls switch it between running and idle. The first clears the abort and cancel flags;
 * the second reads the cancel flag with the result code to decide whether the port is kept, then
 * clears both. Both pump messages midway, so other handlers can run inside them. closeEvent weighs
 * the Stop button, applicationEnabled_ and the window's own enabled state before it lets the
 * window go.
 */
#include "app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QScreen>
#include <QSignalBlocker>

#include "app/help_menu.h"
#include "app/qt_text.h"
#include "link/device_profile.h"

namespace isp {

int shortcutCharOf(int key, Qt::KeyboardModifiers modifiers) {
  if (key == Qt::Key_Escape) return 27;
  if ((modifiers & Qt::ControlModifier) && key >= Qt::Key_A && key <= Qt::Key_Z) return key - Qt::Key_A + 1;
  return 0;
}

// Centres the window across the work area and puts it 200 pixels above the vertical centre. In a
// 1920x1080 area a 690x400 window gets left 615 and top 340 - 200 = 140. A window larger than the
// area starts at its left or top edge, so the title bar stays reachable.
QPoint MainWindow::placement(const QRect& workArea, const QSize& window) {
  int top = (workArea.height() - window.height()) / 2;
  top = top > 199 ? top - 200 : 0;
  const int left = std::max(0, (workArea.width() - window.width()) / 2);
  return {workArea.left() + left, workArea.top() + top};
}

QString MainWindow::makersNotice() {
  return QStringLiteral(" ISP firmware updater %1  \u00A9 its makers, built %2")
      .arg(QStringLiteral(ISP_VERSION), QStringLiteral(ISP_BUILD_DATE));
}

// The order matters: setUpControls reads the list's position and sets texts on the children, so it
// runs after they are created and placed. Hooks may be left empty, as they are tested before use.
MainWindow::MainWindow(IspContext& ctx, Pump& pump, Hooks hooks, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      ctx_(ctx),
      pump_(pump),
      hooks_(std::move(hooks)) {
  QFont base = font();
  base.setPointSize(8);
  setFont(base);
  menuBar = new QMenuBar(this);
  addHelpMenu(*menuBar, *this, [this] { return ctx_.firmware.ImageDescriptions; });
  // The menu's height depends on the style, so it is measured. The controls live in clientArea
  // below it, and their coordinates therefore do not depend on that height.
  const int menuHeight = menuBar->sizeHint().height();
  menuBar->setGeometry(0, 0, kClientWidth, menuHeight);
  clientArea = new QWidget(this);
  clientArea->setGeometry(0, menuHeight, kClientWidth, kClientHeight);
  setFixedSize(kClientWidth, kClientHeight + menuHeight);
  QWidget* const client = clientArea;

  auto place = [](QWidget* w, int l, int t, int wd, int h) { w->setGeometry(l, t, wd, h); };
  openButton = new PictureButton(client);
  place(openButton, 8, 8, 31, 31);
  programButton = new PictureButton(client);
  place(programButton, 48, 8, 31, 31);
  stopButton = new PictureButton(client);
  place(stopButton, 88, 8, 31, 31);
  infoButton = new PictureButton(client);
  place(infoButton, 128, 8, 31, 31);

  firmwareTitle = new QLabel(client);
  place(firmwareTitle, 168, 7, 512, 33);
  firmwareTitle->setAlignment(Qt::AlignCenter);
  firmwareTitle->setAutoFillBackground(true);
  firmwareTitle->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  QFont title = fixedPitchFont(10, true);
  // A pixel size replaces the point size given above, so the text keeps its proportion to the
  // label's fixed pixel geometry at other screen resolutions.
  title.setPixelSize(15);
  firmwareTitle->setFont(title);

  statusPanel = new StatusPanel(client);
  place(statusPanel, 8, 48, 672, 208);

  manualSelectBox = new QCheckBox(client);
  place(manualSelectBox, 8, 256, 233, 17);
  doNotScanBox = new QCheckBox(client);
  place(doNotScanBox, 8, 273, 233, 17);

  usbDeviceList = new QListWidget(client);
  place(usbDeviceList, 88, 257, 593, 32);
  QFont listFont = fixedPitchFont(8);
  listFont.setPixelSize(11);
  usbDeviceList->setFont(listFont);

  statusBar = new QStatusBar(client);
  place(statusBar, 0, kClientHeight - 24, kClientWidth, 24);
  statusBar->setSizeGripEnabled(false);
  noticePanel = new QLabel(statusBar);
  noticePanel->setFixedWidth(456);
  linkPanel = new QLabel(statusBar);
  statusBar->addWidget(noticePanel);
  statusBar->addWidget(linkPanel, 1);
  statusBar->setEnabled(false);

  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, [this] {
    if (hooks_.keepAliveTick) hooks_.keepAliveTick();
  });
  // Ticks every 100 ms from whichever event loop is running, which can be before the services
  // exist; the hook has to cope with that.
  timer->start(100);

  connect(programButton, &PictureButton::clicked, this, [this] {
    if (hooks_.program) hooks_.program();
  });
  connect(stopButton, &PictureButton::clicked, this, [this] {
    if (hooks_.stop) hooks_.stop();
  });
  connect(infoButton, &PictureButton::clicked, this, [this] {
    if (hooks_.info) hooks_.info();
  });
  connect(statusPanel, &StatusPanel::titleChanged, this, [this](const QString& t) { setWindowTitle(t); });
  // Installed on the application, not on this window, so that key presses are seen before the
  // focused child gets them. The destructor takes it off again.
  qApp->installEventFilter(this);
  setUpControls();
  // Tab goes through the commands in the order they are shown, then the boxes and the list.
  setTabOrder(openButton, programButton);
  setTabOrder(programButton, stopButton);
  setTabOrder(stopButton, infoButton);
  setTabOrder(infoButton, manualSelectBox);
  setTabOrder(manualSelectBox, doNotScanBox);
  setTabOrder(doNotScanBox, usbDeviceList);
}

// The child widgets are deleted later, by the base class, when this class's members are already
// gone. The filter and the list's connections must be off before that.
MainWindow::~MainWindow() {
  qApp->removeEventFilter(this);
  // The list's items go with the window; the model (gone already) hears nothing of that.
  QObject::disconnect(usbDeviceList, nullptr, this, nullptr);
}

// Gives the list's original top, saved by setUpControls, and not its present one, because
// paintUsbList moves the list to wherever the model says.
UsbListLayout MainWindow::usbListLayout() const { return {usbListTop, statusPanel->y()}; }

// The model is borrowed, not owned, and calls back through onChange. Call this once: a second call
// would add a second pair of connections, and each choice would then be reported twice.
void MainWindow::attachUsbList(UsbDeviceList& list) {
  usbModel_ = &list;
  list.onChange = [this] { paintUsbList(); };
  // Qt reports row -1 when no row is current, and that value is passed on to the model as it is.
  connect(usbDeviceList, &QListWidget::currentRowChanged, this, [this](int row) {
    if (usbModel_ != nullptr) usbModel_->select(row);
  });
  connect(usbDeviceList, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
    if (usbModel_ != nullptr) usbModel_->chooseLine(usbDeviceList->row(item));
  });
  // The model may already hold lines, and onChange tells only of later changes.
  paintUsbList();
}

void MainWindow::paintUsbList() {
  if (usbModel_ == nullptr) return;
  const UsbDeviceList& m = *usbModel_;
  // Painting the model's selection must not come back to it as the user's.
  const QSignalBlocker quiet(usbDeviceList);
  usbDeviceList->clear();
  for (const UsbDeviceList::Line& line : m.lines())
    usbDeviceList->addItem(QString::fromLatin1(line.text.data(), static_cast<qsizetype>(line.text.size())));
  usbDeviceList->setCurrentRow(m.selected());
  if (m.selected() < 0) usbDeviceList->clearSelection();
  const UsbListGeometry g = m.geometry();
  // The model decides the top and the height; the left edge and the width stay as the constructor
  // placed them.
  usbDeviceList->setGeometry(usbDeviceList->x(), g.top, usbDeviceList->width(), g.height);
  usbDeviceList->setEnabled(m.enabled());
  usbDeviceList->setVisible(m.visible());
  if (m.visible() && m.focused()) usbDeviceList->setFocus();
}

void MainWindow::setUpControls() {
  // Has to be read before the first paintUsbList, which may move the list. At this point it is the
  // 257 set in the constructor.
  usbListTop = usbDeviceList->y();
  usbDeviceList->setEnabled(false);
  usbDeviceList->hide();
  QApplication::setApplicationDisplayName(QString());
  setWindowTitle(QStringLiteral("ISP"));
  manualSelectBox->setText(QStringLiteral("&Manual firmware select"));
  doNotScanBox->setText(QStringLiteral("Do &not scan COM ports"));
  manualSelectBox->hide();
  doNotScanBox->hide();
  describeButtons();
  statusPanel->setAccessibleName(QStringLiteral("Status"));
  firmwareTitle->setAccessibleName(QStringLiteral("Firmware"));
  infoButton->hide();
  noticePanel->setText(makersNotice());
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // The frame adds the title bar; before the window is shown, assume a common one.
    const QSize frame(width() + 2, height() + 39);
    move(placement(screen->availableGeometry(), frame));
  }
}

// Also serves as a reset: lockControls and showNoFirmware write reasons into single buttons'
// texts, and the next call here puts the normal ones back. Such reasons must therefore be written
// after this call.
void MainWindow::describeButtons() {
  // Screen readers name the buttons by what they do; the tooltips stay the hints.
  struct Description {
    PictureButton* button;
    const char* name;
    const char* toolTip;
    const char* description;
  };
  const Description rows[] = {
      {openButton, "Open file", "Open file (Ctrl+O)", "Ctrl+O"},
      {programButton, "Program", "Program (Ctrl+P)", "Programs the device with the firmware shown (Ctrl+P)"},
      {stopButton, "Stop", "Stop (ESC)", "Stops the run (Esc)"},
      {infoButton, "Info", "Info (Ctrl+I)", "Shows the firmware this program carries (Ctrl+I)"},
  };
  for (const Description& d : rows) {
    d.button->setAccessibleName(QString::fromUtf8(d.name));
    d.button->setToolTip(QString::fromUtf8(d.toolTip));
    d.button->setAccessibleDescription(QString::fromUtf8(d.description));
  }
}

// With lockAll the whole window is disabled, Stop included. Without it Stop is enabled and the
// other three buttons are disabled, so a run can be ended by the user.
void MainWindow::lockControls(bool lockAll) {
  if (doNotScanBox->isVisible()) doNotScanBox->setFocus();
  openButton->disable(QStringLiteral("II_open"));
  programButton->disable(QStringLiteral("II_prog"));
  if (lockAll)
    stopButton->disable(QStringLiteral("II_stop"));
  else
    stopButton->enable(QStringLiteral("IA_stop"));
  infoButton->disable(QStringLiteral("II_info"));
  manualSelectBox->hide();
  doNotScanBox->hide();
  describeButtons();
  if (lockAll) {
    // A greyed Stop says why it is greyed, and what still ends the run.
    const QString why =
        ctx_.options.autoMode
            ? QStringLiteral("Stop is locked during an automatic run (AUTO or FULLAUTO on the command line): "
                             "it ends by itself. A signal (SIGTERM) stops it; while the device is written, "
                             "the block in flight completes first.")
            : QStringLiteral("Stop is locked while the device is erased and written, which stopping would leave "
                             "half done: the block in flight completes first. A signal (SIGTERM) ends the write "
                             "after that block.");
    stopButton->setToolTip(QStringLiteral("Stop (ESC)\n") + why);
    stopButton->setAccessibleDescription(why);
  }
  // Locked, nothing may start a second exchange (keys, clicks, the close box);
  // otherwise Stop must be reachable, by the button and by Esc.
  if (lockAll) applicationEnabled_ = false;
  // A call with lockAll false re-enables the window but leaves applicationEnabled_ as it was, so
  // after a full lock closing is still refused until unlockControls or enableApplication sets it.
  setEnabled(!lockAll);
  // Events still queued are handled now, against the locked controls. Whatever they put in the two
  // flags is wiped by the next lines, so an old request cannot end the new run; the hook comes
  // last, and what it sets stays.
  pump_.processMessages();
  ctx_.flags.AbortRequested = false;
  ctx_.flags.Cancelled = false;
  if (hooks_.commandsLocked) hooks_.commandsLocked();
}

// Returns the window to idle and settles what happens to the port. An unset severalFirmwares or
// usesHid hook counts as "no".
void MainWindow::unlockControls(bool restore) {
  describeButtons();
  openButton->disable(QStringLiteral("II_open"));
  programButton->enable(QStringLiteral("IA_prog"));
  stopButton->disable(QStringLiteral("II_stop"));
  infoButton->enable(QStringLiteral("IA_info"));
  const bool several = hooks_.severalFirmwares && hooks_.severalFirmwares();
  manualSelectBox->setVisible(several);
  if (several) infoButton->show();
  const std::uint16_t type = ctx_.firmware.currentType;
  const bool hid = hooks_.usesHid && hooks_.usesHid(type);
  // lockControls hid this box. It comes back unless the device uses HID and its profile does not
  // keep the offer.
  if (!hid || profileOf(type).keepsDoNotScanOffer) doNotScanBox->show();
  setEnabled(true);
  applicationEnabled_ = true;
  if (restore && !runningOffscreen()) {
    showMinimized();
    showNormal();
  }
  // Must come before the result and the flags are read, since a handler run here can still change
  // them.
  pump_.processMessages();
  const std::uint8_t result = ctx_.resultCode();
  // The port stays selected after these three results, but not if the run was cancelled:
  // kResultWritten with Cancelled set still forgets it. This is why the flags are cleared only at
  // the end.
  const bool keepPort = (result == kResultFailed || result == kResultSame || result == kResultWritten) &&
                        !ctx_.flags.Cancelled;
  if (!keepPort) {
    if (hooks_.forgetPort) hooks_.forgetPort();
    if (!hid) linkPanel->setText(QStringLiteral(" "));
  }
  ctx_.flags.AbortRequested = false;
  ctx_.flags.Cancelled = false;
}

// Qt names the platform it really loaded, so a fallback from an unreachable display to offscreen
// is recognised too.
bool MainWindow::runningOffscreen() {
  const QString p = QGuiApplication::platformName();
  return p == QLatin1String("offscreen") || p == QLatin1String("minimal");
}

// Latin-1 maps each byte to one character, so no byte is rejected as it could be in UTF-8, and the
// explicit length keeps the text whole even if it holds a zero byte.
void MainWindow::showFirmwareTitle(const std::string& text) {
  firmwareTitle->setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
}

void MainWindow::setLinkText(const std::string& text) {
  linkPanel->setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
}

// Leaves applicationEnabled_ alone: a window enabled this way can still refuse to close.
void MainWindow::setMainWindowEnabled(bool on) { setEnabled(on); }

// The commands stay locked; the window itself (its close box, Alt+F4, the Help menu)
// is what the user needs to leave.
void MainWindow::enableApplication() {
  // closeEvent tests both of these, so setting one alone would not let the user leave.
  applicationEnabled_ = true;
  setEnabled(true);
}

void MainWindow::showNoFirmware(const std::string& cause, const std::string& hint) {
  // Start-up locked everything; nothing is running that Stop would be waiting for.
  describeButtons();
  statusPanel->showNotice(kNoFirmware, cause, hint);
  firmwareTitle->setText(QString::fromLatin1(kNoFirmware));
  setWindowTitle(QString::fromLatin1(kNoFirmware) + QStringLiteral(" \u2014 ") + qtText(cause));
  const QString why = QStringLiteral("Not available: ") + QString::fromLatin1(kNoFirmware).toLower();
  programButton->setToolTip(QStringLiteral("Program (Ctrl+P)\n") + why);
  programButton->setAccessibleDescription(why);
}

// Hiding the button also turns Ctrl+O off, because handleShortcut ignores a button that is not
// visible.
void MainWindow::hideOpenCommand() { openButton->hide(); }

// A window system may decline a plain raise or activation; hiding and showing first makes the
// window appear anew.
void MainWindow::bringToFront() {
  hide();
  show();
  raise();
  activateWindow();
}

// The quit is queued so that the caller can finish first. If it is delivered before the main loop
// starts it has no effect, so the flag is kept for the start-up code to test before entering that
// loop.
void MainWindow::requestTerminate() {
  terminateRequested_ = true;
  QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

bool MainWindow::handleShortcut(int ch) {
  PictureButton* target = nullptr;
  std::function<void()>* action = nullptr;
  switch (ch) {
    case 9: target = infoButton; action = &hooks_.info; break;
    case 15: target = openButton; break;
    case 16: target = programButton; action = &hooks_.program; break;
    case 27: target = stopButton; action = &hooks_.stop; break;
    default: return false;
  }
  // A shortcut works just when its button could be clicked, and isEnabled also covers a disabled
  // window. Returning false lets the key travel on to the focused control.
  if (!target->isVisible() || !target->isEnabled()) return false;
  if (action && *action) (*action)();
  return true;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // The window sees every key first, whichever control has the focus.
  if (event->type() == QEvent::KeyPress) {
    const auto* pressed = static_cast<QKeyEvent*>(event);
    const bool enter = pressed->key() == Qt::Key_Return || pressed->key() == Qt::Key_Enter;
    // Return and keypad Enter both reach the model as 13, and the list widget never sees them.
    if (watched == usbDeviceList && enter && usbModel_ != nullptr) {
      usbModel_->keyPress(13);
      return true;
    }
    auto* w = qobject_cast<QWidget*>(watched);
    // The filter also sees keys meant for other windows. Comparing window() leaves those alone, so
    // Esc in a dialog does not press Stop here.
    if (w && w->window() == this && isEnabled()) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if (const int ch = shortcutCharOf(key->key(), key->modifiers()); ch && handleShortcut(ch)) return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// isEnabledTo(this) judges Stop without regard to the window's own state, so an enabled Stop
// blocks closing even in a disabled window. After unlockControls Stop is off and both other tests
// pass, so the close is accepted.
void MainWindow::closeEvent(QCloseEvent* event) {
  // While a run can be stopped, or the window is locked for one, it stays open. Idle
  // without firmware it is neither: start-up enables it so it can be closed.
  if (stopButton->isEnabledTo(this) || !applicationEnabled_ || !isEnabled()) {
    event->ignore();
    return;
  }
  // Done only once closing is certain; a refused close leaves the model attached and the list
  // working.
  if (usbModel_ != nullptr) usbModel_->detach();
  event->accept();
}

}  // namespace isp
