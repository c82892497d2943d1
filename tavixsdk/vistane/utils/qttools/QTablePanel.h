#pragma once

// Panels built from tables: QTablePanel turns a parameter table (key →
// [kind, arguments…, visibility flag]) into a column or row of editors and
// keeps the current value of every key; QTableSlider does the same for a
// table of sliders only.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <QBoxLayout>
#include <QString>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::vistane::qttools {

/// A panel of editors over a parameter table. Kinds: "int", "float"
/// [value, start, stop, step], "path", "directory", "str" [text], "bool",
/// "checkbutton", "status" [flag], "option" [index, items], "button" [],
/// "label" [], "checklist" [index, items, "h"|"v", exclusive], "line" [],
/// "spacer" [size]; an optional element after the arguments is the
/// visibility flag. Values are stored as written until their editor
/// changes them; every stored change is reported by its key, before the
/// edit or write that caused it returns.
class TAVIX_EXPORT QTablePanel : public QWidget {
  Q_OBJECT

 public:
  using const_iterator = std::vector<tavixsdk::utils::ValueDict::Entry>::const_iterator;

  /// `type` "v" gives a column, "h" a row; `name` becomes the object name.
  /// \throws std::invalid_argument "table must be dict, not <type>" before
  /// anything is built; for a `type` other than "v" or "h"; for an entry
  /// that is not a list, whose kind is unknown or that lacks an element its
  /// kind reads (naming key and kind), or whose key is not text; what an
  /// editor's constructor throws; std::out_of_range for an "option" index
  /// outside its items. No usable panel results from a failed construction.
  QTablePanel(QWidget* parent, const tavixsdk::utils::Value& table,
              const std::optional<QString>& name = std::nullopt, const QString& type = "v");

  /// The value stored under `key`.
  /// \throws std::out_of_range with the key's repr for a key with no value.
  const tavixsdk::utils::Value& operator[](const QString& key) const;
  /// Writes `val` into the key's editor unless the table already holds an
  /// equal value, then stores what the editor took. Keys without a value
  /// are ignored. An editor that signals the change stores it and emits
  /// sigTableChanged before this returns.
  /// \throws what the editor's setValue throws; the stored value stays.
  void set(const QString& key, const tavixsdk::utils::Value& val);
  /// set() for each pair of `new_table`, in its order; a failing write ends
  /// it, the earlier writes stay.
  /// \throws std::invalid_argument "new_table must be dict, not <type>"
  /// before anything is written.
  void update(const tavixsdk::utils::Value& new_table);
  /// The value under `key`, or `default_value` when there is none.
  tavixsdk::utils::Value get(const QString& key,
                             const tavixsdk::utils::Value& default_value = {}) const;
  /// The keys with a value, in table order.
  QStringList keys() const;
  /// The live map of current values: writing into it touches no editor.
  tavixsdk::utils::ValueDict& table() { return table_.asDict(); }
  const tavixsdk::utils::ValueDict& table() const { return table_.asDict(); }
  /// (key, value) pairs in table order.
  const_iterator begin() const { return table().begin(); }
  const_iterator end() const { return table().end(); }
  /// "QTablePanel(" + the table's Python repr + ")".
  std::string repr() const;
  /// The editor or label built for `key`; null for "line" and "spacer"
  /// entries and unknown keys.
  QWidget* widget(const QString& key) const;
  /// box's setStretch; `index` counts layout items (one per entry, then the
  /// trailing spacer), not keys.
  void setStretch(int index, int stretch);
  void setStretchs(const std::vector<int>& stretchs);

  /// The column or row: one item per entry in table order, then the
  /// trailing spacer; spacing 10.
  QBoxLayout* box = nullptr;

 public slots:
  /// Stores the sending editor's value under its object name and emits
  /// sigTableChanged. Only meaningful as the receiver of an editor's
  /// signal; an exception there is reported and goes no further.
  /// \throws std::logic_error "onTableChanged has no sender" when called
  /// directly.
  void onTableChanged();

 signals:
  void sigTableChanged(const QString& key);

 private:
  void buildEntry(const tavixsdk::utils::Value& key, const tavixsdk::utils::Value& entry,
                  bool row);
  tavixsdk::utils::Value table_;
  std::vector<std::pair<QString, QWidget*>> widgets_;
};

/// The panel's text form, repr().
TAVIX_EXPORT std::ostream& operator<<(std::ostream& os, const QTablePanel& panel);

/// The panel as YAML, exactly as Python's yaml.dump writes a plain mapping of
/// its keys to their current values (no tag, no class name).
TAVIX_EXPORT std::string dumpYaml(const QTablePanel& panel);

/// A column of parameter sliders over a table key → [value, start, stop,
/// step, optional type]; keeps the current value of each key and reports
/// every stored change without saying which key changed.
class TAVIX_EXPORT QTableSlider : public QWidget {
  Q_OBJECT

 public:
  /// \throws std::invalid_argument "table must be dict, not <type>" before
  /// anything is built; for an entry that is not a list of four or five
  /// elements, a type element or key that is not text, or what the
  /// slider's constructor refuses.
  QTableSlider(QWidget* parent, const tavixsdk::utils::Value& table);

  /// The live map of current values.
  tavixsdk::utils::ValueDict& table() { return table_.asDict(); }
  const tavixsdk::utils::ValueDict& table() const { return table_.asDict(); }

  QVBoxLayout* vbox = nullptr;

 public slots:
  /// \throws std::logic_error "onTableChanged has no sender" when called
  /// directly.
  void onTableChanged();

 signals:
  void sigTableChanged();

 private:
  tavixsdk::utils::Value table_;
};

}  // namespace tavixsdk::vistane::qttools
