// The path and directory selectors (their dialogs answered as a user
// would), the text editor and the option selector.

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>

#include <gtest/gtest-spi.h>

#include "tavixsdk/vistane/utils/qttools/editors.h"
#include "tests/vistane/utils/qttools/qttools_fixture.h"

namespace tavixsdk::vistane::qttools {
namespace {

using fixture::QtToolsTest;
using fixture::Value;
using fixture::answerFileDialog;

class SelectorTest : public QtToolsTest {
 protected:
  void SetUp() override {
    QtToolsTest::SetUp();
    const QString root = QString::fromStdString(dir_.path().string());
    // A name that is not ASCII, with a blank, as users name their files.
    file_a_ = root + "/größe a.txt";
    file_b_ = root + "/b.txt";
    for (const QString& f : {file_a_, file_b_}) {
      QFile out(f);
      ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    }
    sub_ = root + "/数据";
    ASSERT_TRUE(QDir().mkpath(sub_));
  }

  test::TempDir dir_;
  QString file_a_, file_b_, sub_;
};

TEST_F(SelectorTest, PathDialogReportsOnlyANewPath) {
  QPathSelector s(nullptr, "path", file_a_);
  QSignalSpy spy(&s, &QPathSelector::sigValueChanged);
  QString seen;
  QObject::connect(&s, &QPathSelector::sigValueChanged, [&] { seen = s.value().asStr().c_str(); });

  answerFileDialog("Select Path", QString(), [&] { s.path_button->click(); });  // cancel
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(s.text(), file_a_);

  answerFileDialog("Select Path", file_a_, [&] { s.select_path(); });  // the path already shown
  EXPECT_EQ(spy.count(), 0);

  answerFileDialog("Select Path", file_b_, [&] { s.select_path(); });
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(s.text(), file_b_);
  EXPECT_EQ(seen, file_b_);
}

TEST_F(SelectorTest, DirectoryDialogReportsOnlyANewDirectory) {
  QDirectorySelector s(nullptr, "dir", "");
  EXPECT_EQ(s.value().asStr(), "");
  QSignalSpy spy(&s, &QDirectorySelector::sigValueChanged);
  answerFileDialog("Select Directory", QString(), [&] { s.select_path(); });
  EXPECT_EQ(spy.count(), 0);
  answerFileDialog("Select Directory", sub_, [&] { s.select_path(); });
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(s.text(), sub_);
}

// The answering helper itself: whatever goes wrong with a dialog, the case
// fails naming it and the call returns, rather than a modal loop waiting
// for an answer nobody gives.
TEST_F(SelectorTest, DialogHelperFailsInsteadOfHanging) {
  QPathSelector s(nullptr, "path", file_a_);
  const QString root = QString::fromStdString(dir_.path().string());
  struct Case {
    const char* what;
    QString title, path;
    std::function<void()> open;
    const char* failure;
  };
  const std::vector<Case> cases = {
      // The dialog reports the file back but refuses it on accepting (it is
      // not there) and raises a message box of its own.
      {"refused selection", "Select Path", root + "/missing.txt", [&] { s.select_path(); },
       "a modal widget other than the file dialog \"Select Path\" opened: QMessageBox"},
      // Another modal dialog comes first: it is not given the answer.
      {"another dialog", "Select Path", file_b_,
       [&] {
         QMessageBox box(QMessageBox::Question, "Replace?", "Replace the recording?");
         box.exec();
       },
       "opened: QMessageBox \"Replace?\": Replace the recording?"},
      // A dialog of another title is not the one asked for.
      {"other title", "Select Directory", sub_, [&] { s.select_path(); },
       "other than the file dialog \"Select Directory\" opened: QFileDialog \"Select Path\""},
      // A selection the dialog never reports back: its folder is missing.
      {"never selectable", "Select Path", root + "/nowhere/x.txt", [&] { s.select_path(); },
       "the file dialog \"Select Path\" was not answered in time"},
      {"no dialog", "Select Path", file_b_, [] {}, "no file dialog \"Select Path\" opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NONFATAL_FAILURE(answerFileDialog(c.title, c.path, c.open, std::chrono::seconds(3)), c.failure);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(s.text(), file_a_);
  }
}

TEST_F(QtToolsTest, SelectorWritesAndReturn) {
  QPathSelector path(nullptr, "p", "a");
  QDirectorySelector dir(nullptr, "d", "a");
  QSignalSpy path_spy(&path, &QPathSelector::sigValueChanged);
  QSignalSpy dir_spy(&dir, &QDirectorySelector::sigValueChanged);
  path.setValue(Value("a"));
  EXPECT_EQ(path_spy.count(), 0);
  path.setValue(Value("b c"));
  EXPECT_EQ(path_spy.count(), 1);
  dir.setValue(Value("b"));
  dir.setValue(Value("b"));
  EXPECT_EQ(dir_spy.count(), 0);
  EXPECT_EQ(dir.text(), "b");
  // Return reports even an unchanged text, exactly as typed.
  QTest::keyClick(path.path_editor, Qt::Key_Return);
  EXPECT_EQ(path_spy.count(), 2);
  QTest::keyClick(dir.dir_editor, Qt::Key_Return);
  EXPECT_EQ(dir_spy.count(), 1);
  path.path_editor->setText("  x/../y ");
  QTest::keyClick(path.path_editor, Qt::Key_Enter);
  EXPECT_EQ(path.value().asStr(), "  x/../y ");
  EXPECT_THROW_MSG(path.setValue(Value(1)), std::invalid_argument, "val must be str, not int");
  EXPECT_THROW_MSG(dir.setValue(Value()), std::invalid_argument, "val must be str, not NoneType");
}

TEST_F(QtToolsTest, SelectorGeometry) {
  QPathSelector s(nullptr, "a rather long parameter name", "/tmp");
  s.resize(900, 30);
  s.show();
  QApplication::processEvents();
  EXPECT_LE(s.width(), 450);
  EXPECT_EQ(s.path_button->width(), 30);
  EXPECT_EQ(s.path_button->text(), "...");
  s.setTight();
  const int tight = s.name_label->width();
  s.resize(300, 30);
  QApplication::processEvents();
  EXPECT_EQ(s.name_label->width(), tight);
  EXPECT_EQ(s.name_label->minimumWidth(), s.name_label->maximumWidth());
}

TEST_F(QtToolsTest, TextEditorTakesFocusOnlyWhenEditable) {
  QTextEditor fixed(nullptr, "name", "text");
  EXPECT_EQ(fixed.text_editor->focusPolicy(), Qt::NoFocus);
  EXPECT_FALSE(fixed.text_editor->isReadOnly());
  EXPECT_TRUE(fixed.text_editor->isEnabled());
  QSignalSpy fixed_spy(&fixed, &QTextEditor::sigValueChanged);
  fixed.setValue(Value("new"));
  EXPECT_EQ(fixed.value().asStr(), "new");
  EXPECT_EQ(fixed_spy.count(), 0);

  QTextEditor editable(nullptr, "name", "", true);
  EXPECT_NE(editable.text_editor->focusPolicy(), Qt::NoFocus);
  QSignalSpy spy(&editable, &QTextEditor::sigValueChanged);
  QTest::keyClicks(editable.text_editor, "ab");
  EXPECT_EQ(editable.value().asStr(), "ab");  // before Return
  EXPECT_EQ(spy.count(), 0);
  QTest::keyClick(editable.text_editor, Qt::Key_Return);
  QTest::keyClick(editable.text_editor, Qt::Key_Return);
  EXPECT_EQ(spy.count(), 2);
  EXPECT_THROW_MSG(editable.setValue(Value(true)), std::invalid_argument, "val must be str, not bool");
}

TEST_F(QtToolsTest, OptionSelectorEntries) {
  QOptionSelector empty(nullptr, "o", {});
  EXPECT_EQ(empty.value().asStr(), "");
  EXPECT_EQ(empty.currentIndex(), -1);
  QSignalSpy empty_spy(&empty, &QOptionSelector::sigValueChanged);
  empty.setValue(Value("a"));
  empty.updateItems({});
  EXPECT_EQ(empty_spy.count(), 0);
  EXPECT_EQ(empty.currentIndex(), -1);

  QOptionSelector s(nullptr, "o", {"x", "Y", "x"});
  EXPECT_EQ(s.hbox->stretch(0), 1);
  EXPECT_EQ(s.hbox->stretch(1), 2);
  EXPECT_GE(s.options->minimumWidth(), 65);
  QSignalSpy spy(&s, &QOptionSelector::sigValueChanged);
  s.setValue(Value("y"));  // letter case differs
  EXPECT_EQ(spy.count(), 0);
  s.setValue(Value("Y"));
  EXPECT_EQ(spy.count(), 1);
  s.options->setCurrentIndex(2);
  spy.clear();
  s.setValue(Value("x"));  // the first equal entry
  EXPECT_EQ(s.currentIndex(), 0);
  EXPECT_EQ(spy.count(), 1);
  s.setValue(Value("x"));
  EXPECT_EQ(spy.count(), 1);

  s.options->setCurrentIndex(1);
  spy.clear();
  s.updateItems({"p", "q"});
  EXPECT_EQ(spy.count(), 2);
  EXPECT_EQ(s.value().asStr(), "p");
  EXPECT_EQ(s.currentIndex(), 0);
  spy.clear();
  s.updateItems({});
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(s.value().asStr(), "");
  EXPECT_EQ(s.currentIndex(), -1);
  s.setTight();
  EXPECT_EQ(s.value().asStr(), "");
}

}  // namespace
}  // namespace tavixsdk::vistane::qttools
