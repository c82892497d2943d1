#pragma once

// The few table-panel kinds the visualisation frame's two panels are built
// from ("checklist", "option", "int", "float", "checkbutton"), with the
// panel's members they use: the live table, the entry widgets by key, the
// box layout and its stretch factors, the change signal carrying the key.
// The full parameter panel replaces this file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>
#include <QWidget>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

class QBoxLayout;
class QComboBox;
class QHBoxLayout;
class QLabel;

namespace tavixsdk::vistane::qttools {

class TAVIX_EXPORT QOptionSelector : public QWidget {
  Q_OBJECT

 public:
  QOptionSelector(QWidget* parent, const QString& key, const QStringList& items, int index);
  QLabel* name_label = nullptr;
  QHBoxLayout* hbox = nullptr;
  QComboBox* combo = nullptr;
};

class TAVIX_EXPORT QTablePanel : public QWidget {
  Q_OBJECT

 public:
  /// One entry widget per key of `table` (a dict of key -> [kind, args...]),
  /// in order, in a row for "h" and a column otherwise, then a spacer.
  /// \throws std::invalid_argument for a kind it does not build or an entry
  /// too short for its kind, naming key and kind.
  QTablePanel(QWidget* parent, const tavixsdk::utils::Value& table, std::optional<std::string> name = std::nullopt,
              std::string_view type = "v");
  ~QTablePanel() override;

  /// Key -> current value (the given value until its editor changes it).
  tavixsdk::utils::ValueDict& table() { return table_; }
  const tavixsdk::utils::ValueDict& table() const { return table_; }
  /// The entry widget of `key`, or nullptr.
  QWidget* widget(const std::string& key) const;
  /// Stretch factor i of `box` for each number i.
  void setStretchs(const std::vector<int>& stretchs);

  QBoxLayout* box = nullptr;

 signals:
  /// After an edit's value was stored.
  void sigTableChanged(const QString& key);

 private:
  void store(const std::string& key, tavixsdk::utils::Value value);

  tavixsdk::utils::ValueDict table_;
  std::vector<std::pair<std::string, QWidget*>> widgets_;
};

}  // namespace tavixsdk::vistane::qttools
