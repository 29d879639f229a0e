// The production open panels as a person uses them: real file dialogs, driven by key events,
// answering with what was typed and chosen, and belonging to the program's window.
#include "host/platform/dialog_file_panel_presenter.h"

#include "support/async_test.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QStyle>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using wendro::host::DialogFilePanelPresenter;
using wendro::host::FilePanelKind;

namespace {

QFileDialog *shownDialog()
{
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        if (auto *dialog = qobject_cast<QFileDialog *>(widget); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

struct Answer {
    bool done = false;
    std::optional<QString> path;
};

class FilePanelDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        for (const char *folder : {"dest", "dest-2", "other", "dest/inner"})
            ASSERT_TRUE(QDir().mkpath(path(folder)));
    }
    void TearDown() override
    {
        // Nothing stays open for the next case.
        while (QFileDialog *dialog = shownDialog())
            dialog->reject();
        wendro::test::drainEvents();
    }

    QString path(const char *relative) const { return QDir(_dir.path()).filePath(QString::fromLatin1(relative)); }

    // Opens a panel of `kind` showing `start` and gives the shown dialog.
    QFileDialog *open(DialogFilePanelPresenter &presenter, FilePanelKind kind, const QString &start, Answer &answer)
    {
        presenter.present(kind, [&answer](std::optional<QString> picked) {
            answer.done = true;
            answer.path = std::move(picked);
        });
        QFileDialog *dialog = shownDialog();
        if (!dialog)
            return nullptr;
        dialog->setDirectory(start);
        QApplication::setActiveWindow(dialog);
        return dialog;
    }

    QTemporaryDir _dir;
};

struct TypedCase {
    const char *name;
    FilePanelKind kind;
    const char *start;  // the folder the panel shows, below the test folder ("" for the test folder)
    const char *typed;  // "@" stands for the test folder
    const char *chosen; // below the test folder
};

class TypedFolder : public FilePanelDialog, public ::testing::WithParamInterface<TypedCase> {};

} // namespace

// A folder typed into the name field without a trailing "/" and confirmed with Enter is the
// folder chosen: never the folder the panel shows, nor a neighbour whose name begins alike,
// on every try and however soon Enter follows the typing.
TEST_P(TypedFolder, IsTheFolderChosenOnEveryTry)
{
    const TypedCase &c = GetParam();
    const QString typed = QString::fromLatin1(c.typed).replace(QLatin1Char('@'), _dir.path());
    DialogFilePanelPresenter presenter;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Answer answer;
        QFileDialog *dialog = open(presenter, c.kind, path(c.start), answer);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
        auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(field, nullptr);
        field->setFocus();
        // The first try confirms at once, the later ones after the folder lists have loaded.
        QTest::keyClicks(field, typed, Qt::NoModifier, attempt == 0 ? 0 : 5);
        if (attempt > 0)
            QTest::qWait(100 * attempt);
        // Keys go to the completion list while it is open, as they do under a real keyboard.
        QWidget *target = QApplication::activePopupWidget() ? QApplication::activePopupWidget() : field;
        QTest::keyClick(target, Qt::Key_Return);
        ASSERT_TRUE(wendro::test::spinUntil([&] { return answer.done; }, 3000)) << "attempt " << attempt;
        ASSERT_TRUE(answer.path.has_value());
        EXPECT_EQ(QDir::cleanPath(*answer.path), path(c.chosen)) << "attempt " << attempt;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Panels, TypedFolder,
    ::testing::Values(TypedCase{"FromItsParent", FilePanelKind::DestinationFolder, "", "@/dest", "dest"},
                      TypedCase{"FromASibling", FilePanelKind::DestinationFolder, "other", "@/dest", "dest"},
                      TypedCase{"FromInsideIt", FilePanelKind::DestinationFolder, "dest/inner", "@/dest", "dest"},
                      TypedCase{"ByNameFromItsParent", FilePanelKind::DestinationFolder, "", "dest", "dest"},
                      TypedCase{"ToSend", FilePanelKind::Folder, "other", "@/dest", "dest"},
                      TypedCase{"ToSendByName", FilePanelKind::Folder, "", "dest", "dest"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FilePanelDialog, EscapeCancelsWithoutAnAnswerPath)
{
    DialogFilePanelPresenter presenter;
    Answer answer;
    QFileDialog *dialog = open(presenter, FilePanelKind::DestinationFolder, path("dest"), answer);
    ASSERT_NE(dialog, nullptr);
    QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(wendro::test::spinUntil([&] { return answer.done; }, 3000));
    EXPECT_FALSE(answer.path.has_value());
}

// Each kind of panel is transient for the program's window and opens centred over it; without
// a shown window it stands alone.
TEST_F(FilePanelDialog, BelongsToTheProgramWindowAndOpensCentredOverIt)
{
    QWindow owner;
    // Off the screen's centre, with room around it for the dialog.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    owner.setGeometry(area.adjusted(area.width() / 10, area.height() / 8, -area.width() / 20, 0));
    owner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
    DialogFilePanelPresenter presenter({}, {}, [&owner] { return &owner; });
    for (FilePanelKind kind : {FilePanelKind::SingleFile, FilePanelKind::Folder, FilePanelKind::DestinationFolder}) {
        Answer answer;
        QFileDialog *dialog = open(presenter, kind, path(""), answer);
        ASSERT_NE(dialog, nullptr);
        ASSERT_NE(dialog->windowHandle(), nullptr);
        EXPECT_EQ(dialog->windowHandle()->transientParent(), &owner);
        const QPoint offset = dialog->frameGeometry().center() - owner.frameGeometry().center();
        EXPECT_LE(offset.manhattanLength(), 4) << "dialog at " << dialog->frameGeometry().x() << "," << dialog->frameGeometry().y()
                                               << " size " << dialog->width() << "x" << dialog->height() << " on "
                                               << area.width() << "x" << area.height();
        dialog->reject();
        ASSERT_TRUE(wendro::test::spinUntil([&] { return answer.done; }, 3000));
    }

    owner.hide();
    DialogFilePanelPresenter alone({}, {}, [&owner] { return &owner; });
    Answer answer;
    QFileDialog *dialog = open(alone, FilePanelKind::SingleFile, path(""), answer);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowHandle() ? dialog->windowHandle()->transientParent() : nullptr, nullptr);
}

// Over a window narrower or lower than the dialog's own size the dialog takes the window's size
// (as far as its own least size allows) and stays inside it; over a roomy window it keeps its size.
TEST_F(FilePanelDialog, IsNoWiderOrTallerThanTheProgramWindow)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        QSize window;
        bool narrowed;
    };
    for (const Case &c : {Case{{420, 800}, true}, Case{{960, 360}, true}, Case{{1200, 760}, false}}) {
        QWindow owner;
        owner.setGeometry(QRect(area.topLeft() + QPoint(40, 20), c.window));
        owner.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
        DialogFilePanelPresenter presenter({}, {}, [&owner] { return &owner; });
        Answer answer;
        QFileDialog *dialog = open(presenter, FilePanelKind::SingleFile, path(""), answer);
        ASSERT_NE(dialog, nullptr);
        // The size a dialog of the kind takes by itself.
        QFileDialog alone;
        alone.setOptions(QFileDialog::DontUseNativeDialog);
        alone.setFileMode(QFileDialog::ExistingFile);
        alone.adjustSize();
        const QSize natural = alone.size();
        const QSize least = dialog->minimumSizeHint();
        ASSERT_TRUE(least.width() <= 420 && least.height() <= 360) << least.width() << "x" << least.height();
        const QRect shown = dialog->geometry();
        const QRect window = owner.geometry();
        EXPECT_TRUE(window.contains(shown)) << c.window.width() << "x" << c.window.height() << ": dialog " << shown.x() << ","
                                            << shown.y() << " " << shown.width() << "x" << shown.height();
        EXPECT_EQ(shown.width(), std::min(natural.width(), window.width())) << c.window.width();
        EXPECT_EQ(shown.height(), std::min(natural.height(), window.height())) << c.window.height();
        EXPECT_EQ(shown.size() != natural, c.narrowed);
        dialog->reject();
        ASSERT_TRUE(wendro::test::spinUntil([&] { return answer.done; }, 3000));
    }
}

// The detailed list shows every kind and date of the shown folder whole, in Chinese too, where a
// folder's kind is Chinese; the name column keeps the dialog's own width.
TEST_F(FilePanelDialog, ShowsKindsAndDatesWholeInEitherLanguage)
{
    for (const char *name : {"a.txt", "b.json"}) {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{}");
    }
    for (const char *language : {"zh-Hans", "en"}) {
        DialogFilePanelPresenter presenter([language] { return QString::fromLatin1(language); });
        Answer answer;
        QFileDialog *dialog = open(presenter, FilePanelKind::SingleFile, path(""), answer);
        ASSERT_NE(dialog, nullptr);
        auto *list = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
        ASSERT_NE(list, nullptr);
        QAbstractItemModel *model = list->model();
        const auto cell = [&](int row, int column) { return model->index(row, column, list->rootIndex()).data().toString(); };
        const QFontMetrics metrics(list->font());
        // The text and the margins the style's item delegate draws it within, on both sides.
        const int margin = list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
        const auto fits = [&](int row, int column) {
            return metrics.horizontalAdvance(cell(row, column)) + 2 * margin <= list->header()->sectionSize(column);
        };
        // Three folders and two files, their dates read and their columns widened.
        const auto shownWhole = [&] {
            if (model->rowCount(list->rootIndex()) != 5)
                return false;
            for (int row = 0; row < 5; ++row) {
                for (int column = 1; column <= 3; ++column) {
                    if ((column == 3 && cell(row, column).isEmpty()) || !fits(row, column))
                        return false;
                }
            }
            return true;
        };
        EXPECT_TRUE(wendro::test::spinUntil(shownWhole, 5000)) << language;
        ASSERT_EQ(model->rowCount(list->rootIndex()), 5) << language;
        const QString folderKind = QString::fromUtf8(QByteArray(language) == "en" ? "Folder" : "文件夹");
        int folders = 0;
        for (int row = 0; row < 5; ++row) {
            if (QFileInfo(model->index(row, 0, list->rootIndex()).data(QFileSystemModel::FilePathRole).toString()).isDir()) {
                EXPECT_EQ(cell(row, 2), folderKind) << language;
                ++folders;
            }
            for (int column = 1; column <= 3; ++column)
                EXPECT_TRUE(fits(row, column)) << language << " column " << column << " cuts \"" << cell(row, column).toStdString()
                                               << "\" (" << metrics.horizontalAdvance(cell(row, column)) << " wide) in "
                                               << list->header()->sectionSize(column);
        }
        EXPECT_EQ(folders, 3) << language;
        dialog->reject();
        ASSERT_TRUE(wendro::test::spinUntil([&] { return answer.done; }, 3000));
    }
}
