// The production open panels as a person uses them: real file dialogs, driven by key events,
// answering with what was typed and chosen, and belonging to the program's window.
#include "host/platform/dialog_file_panel_presenter.h"

#include "support/async_test.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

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
