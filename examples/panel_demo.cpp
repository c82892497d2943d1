// A panel with one of each value item and number editor; every change is
// printed. With --screenshot [file] it draws the panel once into a PNG
// (panel_demo.png in the working directory by default) and exits; run it
// with QT_QPA_PLATFORM=offscreen where there is no display.

#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QVBoxLayout>
#include <QWidget>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/vistane/utils/toolbox/toolbox.h"

namespace {

using namespace tavixsdk::vistane::utils::toolbox;

// Turns an editor's value into one line of text, calling itself for the elements of a list: 400
// and 700 become "[400, 700]", and an empty list becomes "[]".
std::string show(const QVariant& v) {
  if (v.metaType().id() == QMetaType::QVariantList) {
    std::string out = "[";
    const QVariantList list = v.toList();
    for (qsizetype i = 0; i < list.size(); ++i) out += (i ? ", " : "") + show(list[i]);
    return out + "]";
  }
  return v.toString().toStdString();
}

// The callback keeps the pointer and not the text, so the label must outlive the widget that holds
// the callback. The string literals passed here last as long as the program.
ValueCallback report(const char* label) {
  return [label](const QVariant& v) { tavixsdk::utils::printLine(std::string(label) + ": " + show(v)); };
}

// Adding a widget to the layout makes the panel its parent, so the plain new calls need no
// matching delete: the items go when the panel does.
void fill(QWidget* panel) {
  auto* column = new QVBoxLayout(panel);
  column->addWidget(new ButtonItem("Record", true, true,
                                   [](bool on) { tavixsdk::utils::printLine(on ? "Record: on" : "Record: off"); }));
  column->addWidget(new CheckBoxItem("Show markers", true,
                                     [](bool on) { tavixsdk::utils::printLine(on ? "Show markers: yes" : "Show markers: no"); }));
  column->addWidget(new CheckListItem("Output", {"Depth", "Flow", "Force"}, 1, true, true, report("Output")));
  column->addWidget(new ComboItem("Colour map", {"viridis", "jet", "Grün-Blau"}, 0,
                                  [](const QString& t) { tavixsdk::utils::printLine("Colour map: " + t.toStdString()); }));
  column->addWidget(new TextEditorItem("Session", "Größe 3 — é", true, report("Session")));
  column->addWidget(new SliderItem("Threshold", 0.35, 0LL, 1LL, 0.05, 2, report("Threshold")));
  column->addWidget(new ArrayTypeItem("Image size", {400LL, 700LL}, ElementType::Integer, true, {}, report("Image size")));
  column->addWidget(new ArrayTypeItem("Scale", {0.5, 1.25, 2LL}, ElementType::Floating, true, QString("%.2f x"),
                                      report("Scale")));
  column->addWidget(new DragValueItem("Gain", 7.5, 5LL, 10LL, 0.1, 2, QString("%.1f dB"), report("Gain")));
  column->addWidget(new ProcessBarItem("Progress", 62.5, 0LL, 100LL, 1LL, 1, std::nullopt, report("Progress")));
  // Step, decimals and format are given per element, while the limits -20 and 20 are given once.
  // The second value, -2.5, moves by 0.5 and shows one decimal.
  column->addWidget(new DragArrayItem("Position", {10LL, -2.5, 0.25}, -20LL, 20LL, {1LL, 0.5, 0.05},
                                      std::vector<int>{0, 1, 2}, QStringList{"x %d", "y %.1f", "z %.2f"},
                                      report("Position")));
  column->addWidget(new DirectorySelectItem("Recordings", QDir::homePath(),
                                            [](const QString& p) { tavixsdk::utils::printLine("Recordings: " + p.toStdString()); }));
  column->addWidget(new PathSelectItem("Calibration", "",
                                       [](const QString& p) { tavixsdk::utils::printLine("Calibration: " + p.toStdString()); }));
  // The stretch takes up spare height, so the rows stay together at the top when the window grows.
  column->addStretch(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string screenshot;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--screenshot") == 0) {
      // The file name is optional: the next argument is taken, and skipped by the loop, unless it
      // starts with a dash. A lone --screenshot at the end selects panel_demo.png.
      screenshot = (i + 1 < argc && argv[i + 1][0] != '-') ? argv[++i] : "panel_demo.png";
    } else {
      std::cerr << "usage: panel_demo [--screenshot [file.png]]\n";
      return 2;
    }
  }
  try {
    // Qt needs the application object before the first widget. Being declared before the panel,
    // this handle is also released after it.
    const auto app = tavixsdk::vistane::getQApplication();
    QWidget panel;
    panel.setWindowTitle("Panel demo");
    fill(&panel);
    // The height comes from the filled layout, so this has to follow fill.
    panel.resize(460, panel.sizeHint().height());
    panel.show();
    if (screenshot.empty()) return QApplication::exec();

    // No event loop runs in this mode, so the pending show and layout events are handled here
    // before the panel is drawn.
    QApplication::processEvents();
    const QImage image = panel.grab().toImage();
    const QString path = QString::fromStdString(screenshot);
    // The file is read back as well, since a size that differs from the drawn image, such as the 0
    // x 0 of an unreadable file, also counts as a failed write.
    if (image.isNull() || !image.save(path, "PNG") || QImage(path).size() != image.size()) {
      std::cerr << "panel_demo: could not write " << screenshot << '\n';
      return 1;
    }
    tavixsdk::utils::printLine("panel_demo: wrote " + QDir(path).absolutePath().toStdString());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "panel_demo: " << e.what() << '\n';
    return 1;
  }
}
