#pragma once
// StatusPanel: the status panel. The text model (platform/status_screen.h) holds what is
// shown; this widget measures the cell from the real font and paints the model.
#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QTimer>
#include <QWidget>
#include <string>
#include <vector>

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
  // What the engine knows of a failure goes with the line into the record.
  void explain(const std::string& cause) override { screen_.explain(cause); }

  StatusScreen& screen() { return screen_; }
  const StatusColours& colours() const { return colours_; }

  // Why a finished step failed and what usually helps: shown under the step's line,
  // wrapped to the panel's width, never cut, until the panel is cleared. `text` is the
  // step's text as the record has it (an empty one: the line just finished).
  void explainLine(const std::string& text, const std::string& cause, const std::string& hint);
  // A notice that belongs to no step (the program carries no firmware), after the last line.
  void showNotice(const std::string& headline, const std::string& cause, const std::string& hint);

  // One row as painted: a line of the screen (its row there), or a row the window adds
  // (screenRow 0): the rest of a line too long for the panel, a cause or a hint.
  struct PaintedRow {
    int screenRow = 0;
    std::string text;
    std::uint8_t attr = 0;
    std::string tip;  // the tooltip: the whole line and what explains it
  };
  // The rows from the top of the panel down; the newest always stay in view.
  std::vector<PaintedRow> paintedRows() const;
  // The tooltip at a point of the panel (empty: none).
  QString tipAt(const QPoint& at) const;

 Q_SIGNALS:
  // The task-bar title: caption, " - ", the current step.
  void titleChanged(const QString& title);

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void requestRepaint();

  // What the window adds under a line (by the line's number; 0: after the last line).
  struct Explanation {
    std::uint32_t lineNumber = 0;
    std::string headline, cause, hint;
  };
  std::vector<PaintedRow> explanationRows(const Explanation& e, const std::string& lineText) const;

  StatusScreen screen_;
  std::vector<Explanation> explanations_;
  QElapsedTimer lastPaint_;
  QTimer repaintLater_;
  StatusColours colours_;
  QFont font_;
};

// A fixed-pitch font of the given size that exists on this system: Courier New where
// installed (or its metric twin), else the system's fixed font.
QFont fixedPitchFont(int pointSize, bool bold = false);

}  // namespace isp
