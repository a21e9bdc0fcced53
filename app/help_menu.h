#pragma once
// The Help menu: the manual (the installed README, shown in a window of its own) and
// the About box (version, the firmware carried, the licence of every library used).
#include <QString>
#include <functional>
#include <string>
#include <vector>

class QMenuBar;
class QWidget;

namespace isp {

// The About box's text (rich text): the program, its build, the firmware it carries
// (each image's description; none is said so) and the libraries with their licences.
QString aboutText(const std::vector<std::string>& firmware);

// The README to show as the manual: the installed one, the one beside an installation
// moved elsewhere (../share/doc/isp from the program), else the one of the sources it
// was built from. Empty when none is there.
QString manualPath(const QString& programDir);

// Adds "&Help" with "&Manual" (F1) and "&About ISP" to `bar`. `firmware` is asked
// when the About box opens.
void addHelpMenu(QMenuBar& bar, QWidget& window, std::function<std::vector<std::string>()> firmware);

}  // namespace isp
