#include "app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QScreen>

namespace isp {

int shortcutCharOf(int key, Qt::KeyboardModifiers modifiers) {
  if (key == Qt::Key_Escape) return 27;
  if ((modifiers & Qt::ControlModifier) && key >= Qt::Key_A && key <= Qt::Key_Z) return key - Qt::Key_A + 1;
  return 0;
}

QPoint TispFORM::placement(const QRect& workArea, const QSize& window) {
  int top = (workArea.height() - window.height()) / 2;
  top = top > 199 ? top - 200 : 0;
  const int left = std::max(0, (workArea.width() - window.width()) / 2);
  return {workArea.left() + left, workArea.top() + top};
}

QString TispFORM::makersNotice() {
  return QStringLiteral(" ISP firmware updater %1  \u00A9 its makers, built %2")
      .arg(QStringLiteral(ISP_VERSION), QStringLiteral(ISP_BUILD_DATE));
}

TispFORM::TispFORM(IspContext& ctx, Pump& pump, Hooks hooks, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      ctx_(ctx),
      pump_(pump),
      hooks_(std::move(hooks)) {
  setFixedSize(kClientWidth, kClientHeight);
  QFont base = font();
  base.setPointSize(8);
  setFont(base);

  auto place = [](QWidget* w, int l, int t, int wd, int h) { w->setGeometry(l, t, wd, h); };
  Iopen = new TAMImage(this);
  place(Iopen, 8, 8, 31, 31);
  Iprogram = new TAMImage(this);
  place(Iprogram, 48, 8, 31, 31);
  Istop = new TAMImage(this);
  place(Istop, 88, 8, 31, 31);
  Iinfo = new TAMImage(this);
  place(Iinfo, 128, 8, 31, 31);

  Lver = new QLabel(this);
  place(Lver, 168, 7, 512, 33);
  Lver->setAlignment(Qt::AlignCenter);
  Lver->setAutoFillBackground(true);
  Lver->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  QFont title = fixedPitchFont(10, true);
  title.setPixelSize(15);
  Lver->setFont(title);

  Info1 = new TAMStatus(this);
  place(Info1, 8, 48, 672, 208);

  CBman = new QCheckBox(this);
  place(CBman, 8, 256, 233, 17);
  CBdonotscan = new QCheckBox(this);
  place(CBdonotscan, 8, 273, 233, 17);

  LBhiddevs = new QListWidget(this);
  place(LBhiddevs, 88, 257, 593, 32);
  QFont listFont = fixedPitchFont(8);
  listFont.setPixelSize(11);
  LBhiddevs->setFont(listFont);

  StatusBar1 = new QStatusBar(this);
  place(StatusBar1, 0, kClientHeight - 24, kClientWidth, 24);
  StatusBar1->setSizeGripEnabled(false);
  panel0 = new QLabel(StatusBar1);
  panel0->setFixedWidth(456);
  panel1 = new QLabel(StatusBar1);
  StatusBar1->addWidget(panel0);
  StatusBar1->addWidget(panel1, 1);
  StatusBar1->setEnabled(false);

  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, [this] {
    if (hooks_.keepAliveTick) hooks_.keepAliveTick();
  });
  timer->start(100);

  connect(Iprogram, &TAMImage::clicked, this, [this] {
    if (hooks_.program) hooks_.program();
  });
  connect(Istop, &TAMImage::clicked, this, [this] {
    if (hooks_.stop) hooks_.stop();
  });
  connect(Iinfo, &TAMImage::clicked, this, [this] {
    if (hooks_.info) hooks_.info();
  });
  connect(Info1, &TAMStatus::titleChanged, this, [this](const QString& t) { setWindowTitle(t); });
  qApp->installEventFilter(this);
  FormCreate();
}

TispFORM::~TispFORM() { qApp->removeEventFilter(this); }

void TispFORM::FormCreate() {
  hidListTop = LBhiddevs->y();
  LBhiddevs->setEnabled(false);
  LBhiddevs->hide();
  QApplication::setApplicationDisplayName(QString());
  setWindowTitle(QStringLiteral("ISP"));
  CBman->setText(QStringLiteral("&Manual firmware select"));
  CBdonotscan->setText(QStringLiteral("Do &not scan COM ports"));
  CBman->hide();
  CBdonotscan->hide();
  Iopen->setToolTip(QStringLiteral("Open file (Ctrl+O)"));
  Iprogram->setToolTip(QStringLiteral("Program (Ctrl+P)"));
  Istop->setToolTip(QStringLiteral("Stop (ESC)"));
  Iinfo->setToolTip(QStringLiteral("Info (Ctrl+I)"));
  Iinfo->hide();
  panel0->setText(makersNotice());
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // The frame adds the title bar; before the window is shown, assume a common one.
    const QSize frame(kClientWidth + 2, kClientHeight + 39);
    move(placement(screen->availableGeometry(), frame));
  }
}

void TispFORM::AllDisable(bool lockAll) {
  if (CBdonotscan->isVisible()) CBdonotscan->setFocus();
  Iopen->AMdisable(QStringLiteral("II_open"));
  Iprogram->AMdisable(QStringLiteral("II_prog"));
  if (lockAll)
    Istop->AMdisable(QStringLiteral("II_stop"));
  else
    Istop->AMenable(QStringLiteral("IA_stop"));
  Iinfo->AMdisable(QStringLiteral("II_info"));
  CBman->hide();
  CBdonotscan->hide();
  // Locked, nothing may start a second exchange (keys, clicks, the close box);
  // otherwise Stop must be reachable, by the button and by Esc.
  if (lockAll) applicationEnabled_ = false;
  setEnabled(!lockAll);
  pump_.processMessages();
  ctx_.flags.AbortRequested = false;
  ctx_.flags.Cancelled = false;
  if (hooks_.commandsLocked) hooks_.commandsLocked();
}

void TispFORM::AllEnable(bool restore) {
  Iopen->AMdisable(QStringLiteral("II_open"));
  Iprogram->AMenable(QStringLiteral("IA_prog"));
  Istop->AMdisable(QStringLiteral("II_stop"));
  Iinfo->AMenable(QStringLiteral("IA_info"));
  const bool several = hooks_.severalFirmwares && hooks_.severalFirmwares();
  CBman->setVisible(several);
  if (several) Iinfo->show();
  const std::uint16_t type = ctx_.firmware.currentType;
  const bool hid = hooks_.usesHid && hooks_.usesHid(type);
  // Bus modules reachable both ways keep the option.
  if (!hid || type == 159 || type == 190 || type == 217 || type == 225 || type == 226) CBdonotscan->show();
  setEnabled(true);
  applicationEnabled_ = true;
  if (restore && !runningOffscreen()) {
    showMinimized();
    showNormal();
  }
  pump_.processMessages();
  const std::uint8_t result = ctx_.resultCode();
  const bool keepPort = (result == kResultFailed || result == kResultSame || result == kResultWritten) &&
                        !ctx_.flags.Cancelled;
  if (!keepPort) {
    if (hooks_.forgetPort) hooks_.forgetPort();
    if (!hid) panel1->setText(QStringLiteral(" "));
  }
  ctx_.flags.AbortRequested = false;
  ctx_.flags.Cancelled = false;
}

bool TispFORM::runningOffscreen() {
  const QString p = QGuiApplication::platformName();
  return p == QLatin1String("offscreen") || p == QLatin1String("minimal");
}

void TispFORM::showFirmwareTitle(const std::string& text) {
  Lver->setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
}

void TispFORM::setLinkText(const std::string& text) {
  panel1->setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
}

void TispFORM::setMainWindowEnabled(bool on) { setEnabled(on); }

void TispFORM::enableApplication() { applicationEnabled_ = true; }

void TispFORM::hideOpenCommand() { Iopen->hide(); }

void TispFORM::bringToFront() {
  hide();
  show();
  raise();
  activateWindow();
}

void TispFORM::requestTerminate() {
  terminateRequested_ = true;
  QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

bool TispFORM::FormKeyPress(int ch) {
  TAMImage* target = nullptr;
  std::function<void()>* action = nullptr;
  switch (ch) {
    case 9: target = Iinfo; action = &hooks_.info; break;
    case 15: target = Iopen; break;
    case 16: target = Iprogram; action = &hooks_.program; break;
    case 27: target = Istop; action = &hooks_.stop; break;
    default: return false;
  }
  if (!target->isVisible() || !target->isEnabled()) return false;
  if (action && *action) (*action)();
  return true;
}

bool TispFORM::eventFilter(QObject* watched, QEvent* event) {
  // The window sees every key first, whichever control has the focus.
  if (event->type() == QEvent::KeyPress) {
    auto* w = qobject_cast<QWidget*>(watched);
    if (w && w->window() == this && isEnabled()) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if (const int ch = shortcutCharOf(key->key(), key->modifiers()); ch && FormKeyPress(ch)) return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TispFORM::closeEvent(QCloseEvent* event) {
  // While a run can be stopped, or the window is locked for one, it stays open.
  if (Istop->isEnabledTo(this) || !applicationEnabled_ || !isEnabled()) {
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace isp
