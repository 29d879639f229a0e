// The incoming-offer presenter over a dialog host that opens no window.
#include "incoming_fakes.h"
#include "modules/peer_transfer/services/dialog_incoming_transfer_presenter.h"
#include "support/async_test.h"

#include <gtest/gtest.h>

using namespace wendro;
using namespace wendro::test;

namespace {

// Gives each test one presenter over fakes that record what it asks for: dialogs opened, close
// requests, end notices and attention calls. The tests read these records together with the
// presenter's active and pending offer ids.
class PresenterTest : public ::testing::Test {
protected:
    // Builds a new object on every call, so two shows of "a" share only the offer id, and a repeat
    // has to be recognised by that id.
    std::shared_ptr<IncomingTransferPresentation> presentation(const QString &id)
    {
        auto p = std::make_shared<IncomingTransferPresentation>();
        p->offer = incomingOffer(id, QDateTime::currentDateTimeUtc().addSecs(60));
        return p;
    }
    // Starts show without waiting; `done` turns true when its completion arrives.
    void showDetached(const QString &id, bool *done = nullptr, std::exception_ptr *failure = nullptr)
    {
        // The lambda captures nothing and takes everything as parameters, because parameters are
        // copied into the coroutine frame while captures would die with the temporary lambda at
        // the first suspension. The done and failure pointers must outlive the show.
        core::runDetached(
            [](DialogIncomingTransferPresenter *presenter, std::shared_ptr<IncomingTransferPresentation> p, bool *done,
               std::exception_ptr *failure) -> QCoro::Task<void> {
                try {
                    co_await presenter->show(std::move(p));
                } catch (...) {
                    if (failure)
                        *failure = std::current_exception();
                }
                // Set after a failure as well, so a test can wait for done and then inspect
                // failure.
                if (done)
                    *done = true;
            }(&presenter, presentation(id), done, failure),
            QStringLiteral("test"));
        // Lets the sequence get as far as opening its dialog before the test goes on; show itself
        // normally stays pending until that dialog closes.
        drainEvents();
    }

    // Both fakes are declared before presenter, whose initialiser uses them.
    std::shared_ptr<FakeDestinationHost> platform = std::make_shared<FakeDestinationHost>();
    std::shared_ptr<FakeDialogHost> dialogs = std::make_shared<FakeDialogHost>();
    DialogIncomingTransferPresenter presenter{platform, dialogs};
};

TEST_F(PresenterTest, TheSameOfferShownTwiceOpensOneDialog)
{
    bool first = false;
    bool second = false;
    showDetached(QStringLiteral("a"), &first);
    showDetached(QStringLiteral("a"), &second);
    EXPECT_EQ(dialogs->opened, QStringList{QStringLiteral("a")});
    EXPECT_EQ(dialogs->closeRequests, 0);
    EXPECT_FALSE(first);
    EXPECT_FALSE(second) << "a repeated show waits for the running sequence";
    EXPECT_EQ(platform->attention, QStringList{QStringLiteral("request")});
    // Closing the single dialog must complete both waiting shows, and the attention is cancelled
    // once for the pair.
    dialogs->closeDialog();
    ASSERT_TRUE(spinUntil([&] { return first && second; }));
    EXPECT_EQ(platform->attention, (QStringList{QStringLiteral("request"), QStringLiteral("cancel")}));
    EXPECT_FALSE(presenter.isRunning());
    EXPECT_FALSE(presenter.activeOfferId());
    // Shown again once nothing runs: a new sequence.
    showDetached(QStringLiteral("a"));
    // A finished offer is not remembered: the same id opens a second dialog once the first
    // sequence has ended.
    EXPECT_EQ(dialogs->opened.size(), 2);
    // Ends the second sequence before the fixture destroys the presenter.
    dialogs->closeDialog();
    drainEvents();
}

TEST_F(PresenterTest, ANewerOfferClosesTheShownOneAndReplacesTheWaitingOne)
{
    showDetached(QStringLiteral("a"));
    // "b" waits while "a" closes, and "c" replaces it.
    core::runDetached(
        [](DialogIncomingTransferPresenter *presenter, std::shared_ptr<IncomingTransferPresentation> b,
           std::shared_ptr<IncomingTransferPresentation> c) -> QCoro::Task<void> {
            // A QCoro task starts running when it is called, so "b" is already pending before
            // anything is awaited. With no suspension in between, the second show finds "b" still
            // waiting and takes its place.
            QCoro::Task<void> showB = presenter->show(std::move(b));
            EXPECT_EQ(presenter->pendingOfferId(), QStringLiteral("b"));
            QCoro::Task<void> showC = presenter->show(std::move(c));
            EXPECT_EQ(presenter->pendingOfferId(), QStringLiteral("c"));
            co_await std::move(showB);
            co_await std::move(showC);
        }(&presenter, presentation(QStringLiteral("b")), presentation(QStringLiteral("c"))),
        QStringLiteral("test"));
    drainEvents();
    // "b" never opens a dialog, and it adds no attention call either: the list below is the
    // request for "a", its cancel, and the request for "c", which is still open.
    EXPECT_EQ(dialogs->opened, (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
    EXPECT_EQ(presenter.activeOfferId(), QStringLiteral("c"));
    EXPECT_EQ(platform->attention,
              (QStringList{QStringLiteral("request"), QStringLiteral("cancel"), QStringLiteral("request")}));
    await(presenter.dismiss(QStringLiteral("c")));
    ASSERT_TRUE(spinUntil([&] { return !presenter.isRunning(); }));
}

TEST_F(PresenterTest, DismissDropsAWaitingOfferAndClosesOnlyItsOwnDialog)
{
    showDetached(QStringLiteral("a"));
    // An id that is neither shown nor waiting changes nothing, so the dialog for "a" gets no close
    // request.
    await(presenter.dismiss(QStringLiteral("other")));
    EXPECT_TRUE(dialogs->isDialogOpen());
    EXPECT_EQ(dialogs->closeRequests, 0);

    // "b" waits while "a" closes; dismissed before its turn, it is dropped.
    core::runDetached(
        [](DialogIncomingTransferPresenter *presenter, std::shared_ptr<IncomingTransferPresentation> b) -> QCoro::Task<void> {
            // Showing "b" is what makes "a" close. Once "b" is dismissed no offer is left to
            // follow, so the sequence runs out and showB still completes.
            QCoro::Task<void> showB = presenter->show(std::move(b));
            co_await presenter->dismiss(QStringLiteral("b"));
            EXPECT_FALSE(presenter->pendingOfferId());
            co_await std::move(showB);
        }(&presenter, presentation(QStringLiteral("b"))),
        QStringLiteral("test"));
    ASSERT_TRUE(spinUntil([&] { return !presenter.isRunning(); }));
    EXPECT_EQ(dialogs->opened, QStringList{QStringLiteral("a")}) << "the dismissed offer is never shown";
}

TEST_F(PresenterTest, AnEndedOfferIsToldInItsDialogUntilANewerOfferTakesItsPlace)
{
    showDetached(QStringLiteral("a"));
    await(presenter.endOffer(QStringLiteral("other"), IncomingOfferEnd::expired));
    EXPECT_TRUE(dialogs->endedNotices.isEmpty());
    // Unlike dismiss, endOffer on the shown offer sends no close request; it only passes the
    // reason to the open dialog.
    await(presenter.endOffer(QStringLiteral("a"), IncomingOfferEnd::withdrawn));
    EXPECT_EQ(dialogs->endedNotices, QStringList{QStringLiteral("withdrawn")});
    EXPECT_TRUE(dialogs->isDialogOpen()) << "the notice stays until it is closed";
    EXPECT_EQ(dialogs->closeRequests, 0);

    // A newer offer closes the notice; one that ends while it waits is never shown.
    core::runDetached(
        [](DialogIncomingTransferPresenter *presenter, std::shared_ptr<IncomingTransferPresentation> b) -> QCoro::Task<void> {
            QCoro::Task<void> showB = presenter->show(std::move(b));
            // Ending a waiting offer drops it as dismiss would, without a notice: endedNotices
            // keeps the single "withdrawn" entry that belongs to "a".
            co_await presenter->endOffer(QStringLiteral("b"), IncomingOfferEnd::expired);
            EXPECT_FALSE(presenter->pendingOfferId());
            co_await std::move(showB);
        }(&presenter, presentation(QStringLiteral("b"))),
        QStringLiteral("test"));
    ASSERT_TRUE(spinUntil([&] { return !presenter.isRunning(); }));
    EXPECT_EQ(dialogs->opened, QStringList{QStringLiteral("a")});
    EXPECT_EQ(dialogs->endedNotices.size(), 1);
}

TEST_F(PresenterTest, AttentionFailuresAreOnlyLogged)
{
    // Makes the attention calls fail. The dialog must open all the same and show must finish
    // without an exception, since drawing attention is only an aid to the offer.
    platform->attentionError = std::make_exception_ptr(platformError(QStringLiteral("internal")));
    bool done = false;
    std::exception_ptr failure;
    showDetached(QStringLiteral("a"), &done, &failure);
    EXPECT_TRUE(dialogs->isDialogOpen());
    await(presenter.dismiss(QStringLiteral("a")));
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_FALSE(failure);
    // The failed request does not stop the later cancel from being attempted.
    EXPECT_EQ(platform->attention, (QStringList{QStringLiteral("request"), QStringLiteral("cancel")}));
}

TEST_F(PresenterTest, AFailureToOpenEndsTheSequenceAfterTheAttentionIsCancelled)
{
    // Here the error does reach the caller of show, unlike an attention failure. The request made
    // before the dialog failed to open must still be paired with a cancel.
    dialogs->openError = std::make_exception_ptr(core::StateError(QStringLiteral("no window")));
    bool done = false;
    std::exception_ptr failure;
    showDetached(QStringLiteral("a"), &done, &failure);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_TRUE(failure);
    EXPECT_EQ(platform->attention, (QStringList{QStringLiteral("request"), QStringLiteral("cancel")}));
    // Running state and active id are reset on the failure path too; otherwise the presenter would
    // still count the failed offer as shown.
    EXPECT_FALSE(presenter.isRunning());
    EXPECT_FALSE(presenter.activeOfferId());
}

} // namespace
