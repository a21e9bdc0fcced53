#pragma once
// PictureButton: a picture button. Enabling or disabling it also swaps its picture.
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace isp {

class PictureButton : public QWidget {
  Q_OBJECT
 public:
  explicit PictureButton(QWidget* parent = nullptr);
  // Resource names match without regard to case ("IA_prog" finds IA_PROG).
  void enable(const QString& resource);
  void disable(const QString& resource);
  const QString& pictureName() const { return picture_; }
  bool hasPicture() const { return !pixmap_.isNull(); }

 Q_SIGNALS:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void load(const QString& resource);
  QPixmap pixmap_;
  QString picture_;
  bool pressed_ = false;
};

}  // namespace isp
