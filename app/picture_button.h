#pragma once
// PictureButton: a picture button. Enabling or disabling it also swaps its picture.
// It is a real button: it takes the focus by Tab or a click, Space and Enter press it,
// and screen readers learn its name and what it does.
#include <QAbstractButton>
#include <QPixmap>
#include <QString>

namespace isp {

class PictureButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit PictureButton(QWidget* parent = nullptr);
  // Resource names match without regard to case ("IA_prog" finds IA_PROG).
  void enable(const QString& resource);
  void disable(const QString& resource);
  const QString& pictureName() const { return picture_; }
  bool hasPicture() const { return !pixmap_.isNull(); }
  QSize sizeHint() const override { return {31, 31}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void load(const QString& resource);
  QPixmap pixmap_;
  QString picture_;
};

}  // namespace isp
