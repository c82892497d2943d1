/*
 * Drives the directory and file selectors through direct writes, their button and Qt's file
 * dialog, and checks the stored path, the dialog's title and the reports to a callback. A test
 * first arms answerDialog and then opens the dialog, since the opening call comes back only once
 * the dialog has been answered. The list of recorded reports tells a silent action from a reported
 * one. Direct writes report even an unchanged value, while a repeated or cancelled choice in the
 * dialog reports nothing.
 */
#include "tavixsdk/vistane/utils/toolbox/selectors.h"

#include <filesystem>
#include <fstream>

#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>

#include "tests/vistane/utils/toolbox/toolbox_fixture.h"

namespace tavixsdk::vistane::utils::toolbox {
namespace {

using fixture::Calls;
using fixture::whenModal;

// Answers the next file dialog: in `directory`, types `name` into the
// dialog's name field and accepts; with an empty name it cancels. Returns
// where the dialog's title will be stored.
std::shared_ptr<QString> answerDialog(const QString& directory, const QString& name) {
  // Shared ownership keeps the string alive for the callback, which runs after this function has
  // returned.
  auto title = std::make_shared<QString>();
  whenModal([=](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr) << modal->metaObject()->className();
    *title = dialog->windowTitle();
    if (name.isEmpty()) {
      // Queued, so that the dialog closes from its own event loop and not in the middle of this
      // callback.
      QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
      return;
    }
    dialog->setDirectory(directory);
    // This is the object name of the name field in Qt's own dialog; a native dialog has no such
    // child widget, and the assertion below would stop the answer.
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(edit, nullptr);
    fixture::typeText(edit, name);
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
  });
  // Still empty at this point: read it only after the call that opened the dialog has returned.
  return title;
}

QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// QIcon has no equality operator, so both icons are rendered at the same size and compared pixel
// by pixel.
bool sameIcon(const QIcon& a, const QIcon& b) {
  return a.pixmap(16, 16).toImage() == b.pixmap(16, 16).toImage();
}

TEST(DirectorySelectItem, RowAndFocus) {
  DirectorySelectItem item("Output", "");
  EXPECT_EQ(item.value(), QVariant(QString()));
  EXPECT_EQ(item.text_editor->focusPolicy(), Qt::NoFocus);
  EXPECT_FALSE(item.text_editor->isReadOnly());
  EXPECT_EQ(item.path_button->minimumWidth(), 30);
  EXPECT_EQ(item.path_button->maximumWidth(), 30);
  EXPECT_TRUE(sameIcon(item.path_button->icon(), item.style()->standardIcon(QStyle::SP_DirOpenIcon)));
  EXPECT_EQ(item.box1->itemAt(0)->widget(), item.text_editor);
  EXPECT_EQ(item.box1->stretch(0), 4);
  EXPECT_EQ(item.box1->itemAt(1)->widget(), item.path_button);
  EXPECT_EQ(item.box1->spacing(), 5);
  EXPECT_EQ(item.box->itemAt(1)->widget(), item.name_label);
  EXPECT_EQ(item.box->stretch(0), 5);
  EXPECT_EQ(item.box->stretch(1), 2);

  PathSelectItem file("Input", "");
  EXPECT_TRUE(sameIcon(file.path_button->icon(), file.style()->standardIcon(QStyle::SP_FileIcon)));
  DirectorySelectItem* base = &file;
  // Connected through the base pointer, so the write on the file selector has to arrive as the
  // base's signal, and exactly once.
  QSignalSpy spy(base, &DirectorySelectItem::sigChanged);
  file.set("x");
  EXPECT_EQ(spy.count(), 1);
}

TEST(DirectorySelectItem, WritesAlwaysReport) {
  Calls<QString> calls;
  DirectorySelectItem item("Output", "/data/é", calls.callback());
  // Equal to the initial value, yet it must be reported, as the two recorded entries below show.
  item.set("/data/é");
  item.setValue(QStringLiteral(""));
  EXPECT_EQ(item.get(), "");
  EXPECT_EQ(calls.seen, (std::vector<QString>{"/data/é", ""}));
  EXPECT_THROW(item.setValue(1), std::invalid_argument);
}

TEST(DirectorySelectItem, ChoosesADirectoryInQtsOwnDialog) {
  test::TempDir root;
  std::filesystem::create_directory(root.path() / "é");
  std::filesystem::create_directory(root.path() / "other dir");
  const QString chosen = QDir(qpath(root.path())).filePath(QStringLiteral("é"));
  Calls<QString> calls;
  DirectorySelectItem item("Output", "", calls.callback());
  item.show();

  auto title = answerDialog(qpath(root.path()), QStringLiteral("é"));
  QTest::mouseClick(item.path_button, Qt::LeftButton);
  EXPECT_EQ(*title, "Select Directory");
  EXPECT_EQ(item.get(), chosen);
  EXPECT_EQ(calls.seen, (std::vector<QString>{chosen}));

  answerDialog(qpath(root.path()), QStringLiteral("é"));  // the one already shown
  item.select_path();
  answerDialog(qpath(root.path()), QString());  // cancelled
  item.select_path();
  // Still the one report from the first choice: neither picking the same directory again nor
  // cancelling added another.
  EXPECT_EQ(calls.seen.size(), 1u);
  EXPECT_EQ(item.get(), chosen);

  answerDialog(qpath(root.path()), QStringLiteral("other dir"));
  item.select_path();
  EXPECT_EQ(calls.seen.back(), QDir(qpath(root.path())).filePath(QStringLiteral("other dir")));
}

TEST(PathSelectItem, ChoosesAFileInQtsOwnDialog) {
  test::TempDir root;
  std::filesystem::create_directory(root.path() / "é");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // dialog lists the folder.
  std::ofstream(root.path() / "é" / "Aufnahme 1.h5") << "x";
  const QString folder = QDir(qpath(root.path())).filePath(QStringLiteral("é"));
  Calls<QString> calls;
  PathSelectItem item("Input", "", calls.callback());
  item.show();

  auto title = answerDialog(folder, QStringLiteral("Aufnahme 1.h5"));
  QTest::mouseClick(item.path_button, Qt::LeftButton);  // the button reaches the file dialog
  EXPECT_EQ(*title, "Select Path");
  const QString file = QDir(folder).filePath(QStringLiteral("Aufnahme 1.h5"));
  EXPECT_EQ(item.get(), file);
  EXPECT_EQ(calls.seen, (std::vector<QString>{file}));

  answerDialog(folder, QString());
  QTest::mouseClick(item.path_button, Qt::LeftButton);
  // A cancelled file dialog leaves the count at the one report of the earlier choice.
  EXPECT_EQ(calls.seen.size(), 1u);
}

}  // namespace
}  // namespace tavixsdk::vistane::utils::toolbox
