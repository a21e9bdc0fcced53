#pragma once
// StatusPanel: the status panel. The text model (platform/status_screen.h) holds what is
// shown; this widget measures the cell from the real font and paints the model.
#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QTimer>
#include <QWidget>

#include "platform/status_screen.h"

namespace isp {

class StatusPanel : public QWidget, public StatusSink {
  Q_OBJECT
 public:
  explicit StatusPanel(QWidget* parent = nullptr);

  // Colours from the system palette, a fixed-pitch 12-point font, then clear.
  void reset();
  // The host may change the font size between reset and clear.
  void setFontPointSize(int points);
  const QFont& panelFont() const { return font_; }

  void clear() override;
  void addLine(const std::string& text) override { screen_.addLine(text); }
  void replaceLine(const std::string& text) override { screen_.replaceLine(text); }
  void insertLine(const std::string& text) override { screen_.insertLine(text); }
  void setStatus(const std::string& text, std::int32_t width, std::uint8_t attr) override {
    screen_.setStatus(text, width, attr);
  }
  void setProgress(std::int32_t position, std::int32_t total, std::int32_t minStep) override {
    screen_.setProgress(position, total, minStep);
  }
  std::string LastStatus() const override { return screen_.LastStatus(); }
  // What the engine knows of a step's outcome reaches the record through the screen.
  void explain(const std::string& cause) override { screen_.explain(cause); }

  StatusScreen& screen() { return screen_; }
  const StatusColours& colours() const { return colours_; }

 Q_SIGNALS:
  // The task-bar title: caption, " - ", the current step.
  void titleChanged(const QString& title);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void requestRepaint();

  StatusScreen screen_;
  QElapsedTimer lastPaint_;
  QTimer repaintLater_;
  StatusColours colours_;
  QFont font_;
};

// A fixed-pitch font of the given size that exists on this system: Courier New where
// installed (or its metric twin), else the system's fixed font.
QFont fixedPitchFont(int pointSize, bool bold = false);

}  // namespace isp
