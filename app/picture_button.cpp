#include "app/picture_button.h"

#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

// The pictures live in a static library: register them before the first lookup.
static void registerPictures() {
  static const bool done = [] {
    Q_INIT_RESOURCE(resources);
    return true;
  }();
  (void)done;
}

namespace isp {

PictureButton::PictureButton(QWidget* parent) : QAbstractButton(parent) {
  registerPictures();
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

void PictureButton::enable(const QString& resource) {
  setEnabled(true);
  load(resource);
}

void PictureButton::disable(const QString& resource) {
  setEnabled(false);
  load(resource);
}

void PictureButton::load(const QString& resource) {
  picture_ = resource.toUpper();
  // A missing picture leaves the button blank rather than failing.
  pixmap_ = QPixmap(QStringLiteral(":/data/") + picture_ + QStringLiteral(".png"));
  update();
}

void PictureButton::keyPressEvent(QKeyEvent* event) {
  // Space is the button's own key; Enter presses it too, as on a push button.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
    animateClick();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void PictureButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!pixmap_.isNull()) {
    const int offset = isDown() ? 1 : 0;
    p.drawPixmap((width() - pixmap_.width()) / 2 + offset, (height() - pixmap_.height()) / 2 + offset, pixmap_);
  }
  if (hasFocus()) {
    // The style's own focus frame, so the keyboard user sees where Space would act.
    QStyleOptionFocusRect frame;
    frame.initFrom(this);
    frame.rect = rect();
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &frame, &p, this);
  }
}

}  // namespace isp
