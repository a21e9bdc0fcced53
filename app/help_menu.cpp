/*
 * Adds a menu with two actions, each opening a modal window on demand. The manual is the first
 * readable candidate file, rendered from Markdown, with a message box in its place when none can
 * be opened. The About text is put together afresh at each opening from the firmware list the
 * caller's function returns. Both dialogs live on the stack and block in showWithButton until they
 * are closed.
 */
#include "app/help_menu.h"

#include <QAction>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <hidapi/hidapi.h>
#include <openssl/crypto.h>

#include "app/qt_text.h"

namespace isp {
namespace {

// Descriptions are placed inside rich text, where an unescaped < or & would be taken as markup.
QString escaped(const std::string& text) { return qtText(text).toHtmlEscaped(); }

// `content` above one standard button that closes the dialog, shown until it does.
void showWithButton(QDialog& dialog, QWidget* content, QDialogButtonBox::StandardButton button) {
  auto* buttons = new QDialogButtonBox(button, &dialog);
  // An Ok button raises accepted and a Close button raises rejected; with both connected, either
  // kind ends the dialog.
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(content);
  layout->addWidget(buttons);
  dialog.exec();
}

// The manual in a window of its own: no browser or viewer need be installed.
void showManual(QWidget& window) {
  const QString path = manualPath(QCoreApplication::applicationDirPath());
  QFile file(path);
  // Opening can still fail after manualPath found the file readable, so both failures lead to the
  // same message.
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("ISP manual"),
                    QStringLiteral("The manual is not installed with this copy of the program.\n\n"
                                   "In a terminal, \"man isp\" shows it where the package is installed, "
                                   "and \"isp --help\" lists the options."),
                    QMessageBox::Ok, &window);
    box.exec();
    return;
  }
  QDialog dialog(&window);
  dialog.setWindowTitle(QStringLiteral("ISP manual"));
  dialog.resize(640, 480);
  // The dialog is the parent, so it deletes this heap object when it leaves scope.
  auto* text = new QTextBrowser(&dialog);
  text->setMarkdown(QString::fromUtf8(file.readAll()));
  // Without this a click on a web link would make the text browser try to load the target into
  // itself.
  text->setOpenExternalLinks(true);
  showWithButton(dialog, text, QDialogButtonBox::Close);
}

void showAbout(QWidget& window, const std::vector<std::string>& firmware) {
  QDialog dialog(&window);
  dialog.setWindowTitle(QStringLiteral("About ISP"));
  auto* text = new QLabel(aboutText(firmware), &dialog);
  text->setTextFormat(Qt::RichText);
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text->setMinimumWidth(420);
  showWithButton(dialog, text, QDialogButtonBox::Ok);
}

}  // namespace

QString aboutText(const std::vector<std::string>& firmware) {
  QString images;
  for (const std::string& d : firmware) {
    // Leading spaces are dropped because the HTML supplies its own indent. A description of
    // nothing but spaces is skipped, so a list holding only such entries still reads as "none".
    const std::size_t start = d.find_first_not_of(' ');
    if (start != std::string::npos) images += QStringLiteral("<br>&nbsp;&nbsp;") + escaped(d.substr(start));
  }
  // The leading space is needed because %3 follows its colon directly, while real entries begin
  // with a line break.
  if (images.isEmpty()) images = QStringLiteral(" none (this copy carries no firmware)");
  const QString hidapi = QStringLiteral("%1.%2.%3").arg(HID_API_VERSION_MAJOR).arg(HID_API_VERSION_MINOR).arg(HID_API_VERSION_PATCH);
  // The one call with all six strings replaces the markers in a single pass. Chained calls would
  // search the inserted text again, so a firmware description containing "%4" would be altered.
  return QStringLiteral(
             "<p><b>ISP firmware updater %1</b><br>built %2</p>"
             "<p>Firmware carried:%3</p>"
             "<p>Libraries and their licences:<br>"
             "&nbsp;&nbsp;Qt %4: LGPL-3.0<br>"
             "&nbsp;&nbsp;hidapi %5: BSD-3-Clause (one of its three licences)<br>"
             "&nbsp;&nbsp;%6: Apache-2.0<br>"
             "&nbsp;&nbsp;CLI11: BSD-3-Clause<br>"
             "&nbsp;&nbsp;nlohmann/json: MIT</p>")
      .arg(QStringLiteral(ISP_VERSION), QStringLiteral(ISP_BUILD_DATE), images, QString::fromLatin1(qVersion()), hidapi,
           QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION)).toHtmlEscaped());
}

QString manualPath(const QString& programDir) {
  // Order is preference. The first and last paths are fixed at build time, the middle one follows
  // the running program: from /opt/isp/bin it leads to /opt/isp/share/doc/isp/README.md.
  const QString candidates[] = {
      QStringLiteral(ISP_DOC_DIR "/README.md"),
      programDir + QStringLiteral("/../share/doc/isp/README.md"),
      QStringLiteral(ISP_SOURCE_README),
  };
  for (const QString& c : candidates)
    if (QFileInfo(c).isReadable()) return QFileInfo(c).absoluteFilePath();
  return {};
}

void addHelpMenu(QMenuBar& bar, QWidget& window, std::function<std::vector<std::string>()> firmware) {
  QMenu* help = bar.addMenu(QStringLiteral("&Help"));
  // The window is also the connection's context object, so the connection ends with it and the
  // captured reference is not used afterwards.
  QAction* manual = help->addAction(QStringLiteral("&Manual"), &window, [&window] { showManual(window); });
  manual->setShortcut(QKeySequence::HelpContents);
  manual->setObjectName(QStringLiteral("manual"));
  // The function is copied into the handler, so it outlives this call; whatever it refers to must
  // live as long as the action. An empty function counts as an empty firmware list.
  QAction* about = help->addAction(QStringLiteral("&About ISP"), &window, [&window, firmware] {
    showAbout(window, firmware ? firmware() : std::vector<std::string>{});
  });
  about->setObjectName(QStringLiteral("about"));
}

}  // namespace isp
