/*
 * Builds two ready-made control strips, each from a dict that names its entries, handed to a
 * QTablePanel laid out as a row and then given stretch factors, spacing and a maximum size. The
 * panels have no parent, so the caller owns them until it gives them one.
 */
#include <QBoxLayout>
#include <QLabel>

#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/utils/qttools/QColormapPanel.h"
#include "tavixsdk/vistane/utils/qttools/QGridMovepanel.h"
#include "tavixsdk/vistane/utils/qttools/QTablePanel.h"
#include "tavixsdk/vistane/utils/qttools/editors.h"

namespace tavixsdk::vistane::qttools {
namespace {

using tavixsdk::utils::Value;

Value entry(std::vector<Value> items) { return Value::list(std::move(items)); }

}  // namespace

QTablePanel* QColormapPanel() {
  Value table = Value::dict({
      {"channel", entry({"checklist", 0, entry({"B", "G", "R"}), "h", true})},
      {"colormap", entry({"option", 0, entry({"coolwarm", "jet", "viridis"})})},
      {"cm_scale", entry({"float", 130, 1, 250, 1})},
      {"cm_bias", entry({"float", 0.2, -0.5, 0.5, 0.01})},
  });
  auto* panel = new QTablePanel(nullptr, table, std::nullopt, "h");
  // The cast is unchecked, so the entry under this key must stay of kind "option".
  auto* colormap = static_cast<QOptionSelector*>(panel->widget("colormap"));
  colormap->name_label->setText(QStringLiteral("cm"));
  colormap->hbox->setStretch(1, 3);
  // Factors go by position in the dict: 2 for channel, 3 for colormap, 6 for both numeric entries;
  // reordering the entries means reordering these.
  panel->setStretchs({2, 3, 6, 6});
  panel->box->setSpacing(20);
  panel->box->setContentsMargins(0, 0, 0, 0);
  panel->setMaximumWidth(900);
  panel->setMaximumHeight(30);
  return panel;
}

QTablePanel* QGridMovepanel() {
  Value table = Value::dict({
      {"grid1", entry({"checkbutton", 1})},
      {"grid2", entry({"checkbutton", 0})},
      {"grid1_z", entry({"int", -5, -255, 255, 1})},
      {"grid2_z", entry({"int", 255, -255, 255, 1})},
  });
  auto* panel = new QTablePanel(nullptr, table, std::nullopt, "h");
  panel->setStretchs({1, 1, 5, 5});
  panel->box->setSpacing(30);
  panel->box->setContentsMargins(0, 0, 0, 0);
  panel->setMaximumWidth(800);
  panel->setMaximumHeight(30);
  return panel;
}

}  // namespace tavixsdk::vistane::qttools
