#include "tavixsdk/vistane/utils/qttools/editors.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <QFileDialog>

#include "tavixsdk/vistane/utils/qttools/detail/value_args.h"
#include "tavixsdk/vistane/utils/qttools/module.h"

namespace tavixsdk::vistane::qttools {

using tavixsdk::utils::Value;

namespace {

constexpr int kRowMaxWidth = 450;

double checkedStep(double step) {
  if (!std::isfinite(step)) throw std::invalid_argument("step must be a finite number");
  if (step == 0.0) throw std::domain_error("float division by zero");
  return std::abs(step);
}

// N, the last grid position: truncated toward zero, as int() does.
int positionCount(double start, double stop, double step) {
  if (!std::isfinite(start) || !std::isfinite(stop)) {
    throw std::invalid_argument("start and stop must be finite numbers");
  }
  const double n = std::trunc((stop - start) / step);
  if (!(n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())) {
    throw std::invalid_argument("the slider's position count does not fit an int");
  }
  return static_cast<int>(n);
}

// The row every labelled editor is: at most 450 wide, a horizontal box on
// the widget with no margins.
QHBoxLayout* makeRow(QWidget* self, int spacing) {
  self->setMaximumWidth(kRowMaxWidth);
  auto* row = new QHBoxLayout(self);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  return row;
}

struct PathRow {
  QLabel* label;
  QLineEdit* editor;
  QPushButton* button;
};

PathRow makePathRow(QWidget* self, const QString& name, const QString& default_path) {
  loadQtTools();
  QHBoxLayout* row = makeRow(self, 0);
  PathRow r{new QLabel(name, self), new QLineEdit(default_path, self), new QPushButton("...", self)};
  r.button->setFixedWidth(30);
  row->addWidget(r.label, 2);
  row->addWidget(r.editor, 5);
  row->addWidget(r.button, 2);
  return r;
}

QFileDialog::Options dialogOptions() {
  return QFileDialog::Options() | QFileDialog::DontUseNativeDialog;
}

}  // namespace

// ---- QParamSlider

QParamSlider::QParamSlider(QWidget* parent, const QString& key, double value, double start,
                           double stop, double step, const QString& type)
    : QWidget(parent), key(key), type(type), start(start), stop(stop), step(checkedStep(step)) {
  const int positions = positionCount(start, stop, this->step);
  loadQtTools();
  initUI(positions);
  slider->setValue(val2idx(value));
  spinbox->setValue(value);
  connect(slider, &QSlider::valueChanged, this, [this](int idx) { spinbox->setValue(idx2val(idx)); });
  connect(spinbox, &QDoubleSpinBox::valueChanged, this, [this](double v) { slider->setValue(val2idx(v)); });
  connect(slider, &QSlider::valueChanged, this, &QParamSlider::sigValueChanged);
}

void QParamSlider::initUI(int positions) {
  QHBoxLayout* row = makeRow(this, 5);
  label = new QLabel(key, this);
  slider = new QSlider(Qt::Horizontal, this);
  slider->setMinimumWidth(40);
  slider->setRange(0, positions);
  spinbox = new QDoubleSpinBox(this);
  spinbox->setRange(start, stop);
  spinbox->setSingleStep(step);
  spinbox->setMinimumWidth(60);
  spinbox->setDecimals(type == QLatin1String("int") ? 0 : 3);
  row->addWidget(label, 2);
  row->addWidget(slider, 5);
  row->addWidget(spinbox, 2);
}

double QParamSlider::idx2val(int idx) const { return start + step * idx; }

int QParamSlider::val2idx(double val) const {
  const double idx = std::nearbyint((val - start) / step);
  // The slider clamps to 0..N anyway; a double beyond int must not reach the
  // conversion.
  if (std::isnan(idx)) return 0;
  if (idx <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (idx >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(idx);
}

int QParamSlider::index() const { return slider->value(); }

double QParamSlider::number() const { return spinbox->value(); }

Value QParamSlider::value() const {
  // The spin box holds whole numbers within start..stop for "int": finite,
  // and the truncation loses nothing.
  if (type == QLatin1String("int")) return Value(static_cast<std::int64_t>(std::trunc(spinbox->value())));
  return Value(spinbox->value());
}

void QParamSlider::setValue(double val) { spinbox->setValue(val); }

void QParamSlider::setValue(const Value& val) { setValue(detail::numberArg(val, "val")); }

// ---- QPathSelector

QPathSelector::QPathSelector(QWidget* parent, const QString& name, const QString& default_path)
    : QWidget(parent) {
  const PathRow r = makePathRow(this, name, default_path);
  name_label = r.label;
  path_editor = r.editor;
  path_button = r.button;
  connect(path_button, &QPushButton::clicked, this, [this] { select_path(); });
  connect(path_editor, &QLineEdit::editingFinished, this, &QPathSelector::sigValueChanged);
}

QString QPathSelector::text() const { return path_editor->text(); }
Value QPathSelector::value() const { return detail::toValue(text()); }

void QPathSelector::setText(const QString& val) {
  if (val == path_editor->text()) return;
  path_editor->setText(val);
  emit sigValueChanged();
}

void QPathSelector::setValue(const Value& val) { setText(detail::textArg(val, "val")); }

void QPathSelector::select_path() {
  const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Select Path"), QString(),
                                                    QString(), nullptr, dialogOptions());
  if (path.isEmpty() || path == text()) return;
  path_editor->setText(path);
  emit sigValueChanged();
}

void QPathSelector::setTight() { detail::tighten(name_label); }

// ---- QDirectorySelector

QDirectorySelector::QDirectorySelector(QWidget* parent, const QString& name,
                                       const QString& default_path)
    : QWidget(parent) {
  const PathRow r = makePathRow(this, name, default_path);
  name_label = r.label;
  dir_editor = r.editor;
  path_button = r.button;
  connect(path_button, &QPushButton::clicked, this, [this] { select_path(); });
  connect(dir_editor, &QLineEdit::editingFinished, this, &QDirectorySelector::sigValueChanged);
}

QString QDirectorySelector::text() const { return dir_editor->text(); }
Value QDirectorySelector::value() const { return detail::toValue(text()); }

void QDirectorySelector::setText(const QString& val) { dir_editor->setText(val); }

void QDirectorySelector::setValue(const Value& val) { setText(detail::textArg(val, "val")); }

void QDirectorySelector::select_path() {
  const QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("Select Directory"),
                                                        QString(), dialogOptions());
  if (dir.isEmpty() || dir == text()) return;
  dir_editor->setText(dir);
  emit sigValueChanged();
}

void QDirectorySelector::setTight() { detail::tighten(name_label); }

// ---- QTextEditor

QTextEditor::QTextEditor(QWidget* parent, const QString& name, const QString& default_text,
                         bool editable)
    : QWidget(parent) {
  loadQtTools();
  QHBoxLayout* row = makeRow(this, 0);
  name_label = new QLabel(name, this);
  text_editor = new QLineEdit(default_text, this);
  if (!editable) text_editor->setFocusPolicy(Qt::NoFocus);
  row->addWidget(name_label, 2);
  row->addWidget(text_editor, 7);
  connect(text_editor, &QLineEdit::returnPressed, this, &QTextEditor::sigValueChanged);
}

QString QTextEditor::text() const { return text_editor->text(); }
Value QTextEditor::value() const { return detail::toValue(text()); }
void QTextEditor::setText(const QString& val) { text_editor->setText(val); }
void QTextEditor::setValue(const Value& val) { setText(detail::textArg(val, "val")); }
void QTextEditor::setTight() { detail::tighten(name_label); }

// ---- QOptionSelector

QOptionSelector::QOptionSelector(QWidget* parent, const QString& name, const QStringList& items)
    : QWidget(parent) {
  loadQtTools();
  hbox = makeRow(this, 0);
  name_label = new QLabel(name, this);
  options = new QComboBox(this);
  options->setMinimumWidth(65);
  options->addItems(items);
  hbox->addWidget(name_label, 1);
  hbox->addWidget(options, 2);
  connect(options, &QComboBox::currentIndexChanged, this, &QOptionSelector::sigValueChanged);
}

QString QOptionSelector::text() const { return options->currentText(); }
Value QOptionSelector::value() const { return detail::toValue(text()); }

void QOptionSelector::setText(const QString& val) {
  // On a combo box that is not editable this selects the first entry equal
  // to `val`, letter case included, or nothing.
  options->setCurrentText(val);
}

void QOptionSelector::setValue(const Value& val) { setText(detail::textArg(val, "val")); }
int QOptionSelector::currentIndex() const { return options->currentIndex(); }

void QOptionSelector::updateItems(const QStringList& items) {
  options->clear();
  options->addItems(items);
}

void QOptionSelector::setTight() { detail::tighten(name_label); }

}  // namespace tavixsdk::vistane::qttools
