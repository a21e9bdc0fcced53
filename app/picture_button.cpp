#include "app/picture_button.h"

#include <QMouseEvent>
#include <QPainter>

// The pictures live in a static library: register them before the first lookup.
static void registerPictures() {
  static const bool done = [] {
    Q_INIT_RESOURCE(resources);
    return true;
  }();
  (void)done;
}

namespace isp {

PictureButton::PictureButton(QWidget* parent) : QWidget(parent) {
  registerPictures();
  setCursor(Qt::PointingHandCursor);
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

void PictureButton::paintEvent(QPaintEvent*) {
  if (pixmap_.isNull()) return;
  QPainter p(this);
  const int offset = pressed_ ? 1 : 0;
  p.drawPixmap((width() - pixmap_.width()) / 2 + offset, (height() - pixmap_.height()) / 2 + offset, pixmap_);
}

void PictureButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  pressed_ = true;
  update();
}

void PictureButton::mouseReleaseEvent(QMouseEvent* event) {
  const bool wasPressed = pressed_;
  pressed_ = false;
  update();
  if (wasPressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
      isEnabled())
    Q_EMIT clicked();
}

}  // namespace isp
