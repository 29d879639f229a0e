#pragma once

// The one fake of the file picker. Each pick takes the next queued answer (a file, or an error
// thrown), or else gives `next` (nothing: the user cancelled) or throws `error`. Every pick is
// written down, and waits while the gate is closed.
#include "infrastructure/transfer/native_file_picker.h"
#include "infrastructure/transfer_records/transfer_records.h"
#include "support/gate.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>

namespace wendro::test {

class FakeFilePicker : public peer_transfer::NativeFilePicker {
public:
    // Answers of the next picks, in order, one each.
    void answer(peer_transfer::TransferFile file)
    {
        answers.push_back([file] { return std::optional<peer_transfer::TransferFile>(file); });
    }
    template<typename Error>
    void fail(Error failure)
    {
        answers.push_back([failure]() -> std::optional<peer_transfer::TransferFile> { throw failure; });
    }
    std::deque<std::function<std::optional<peer_transfer::TransferFile>()>> answers;
    // The answer of every pick once the queue is empty.
    std::optional<peer_transfer::TransferFile> next;
    std::exception_ptr error;

    // The picks asked for, by kind ("file", "media", "folder"), and their number.
    QStringList calls;
    int picks = 0;
    // The size limit of the last folder pick.
    std::int64_t folderLimit = 0;
    Gate gate;

    QCoro::Task<std::optional<peer_transfer::TransferFile>> pickSingleFile() override { return pick(QStringLiteral("file")); }
    QCoro::Task<std::optional<peer_transfer::TransferFile>> pickMediaFile() override { return pick(QStringLiteral("media")); }
    QCoro::Task<std::optional<peer_transfer::TransferFile>> pickFolder(std::int64_t maxBytes) override
    {
        folderLimit = maxBytes;
        return pick(QStringLiteral("folder"));
    }

private:
    QCoro::Task<std::optional<peer_transfer::TransferFile>> pick(QString kind)
    {
        calls.append(kind);
        ++picks;
        co_await gate.pass();
        if (!answers.empty()) {
            auto queued = answers.front();
            answers.pop_front();
            co_return queued();
        }
        if (error)
            std::rethrow_exception(error);
        // A copy: QCoro's co_return of a non-const lvalue moves from it, and `next` answers
        // every pick.
        std::optional<peer_transfer::TransferFile> answer = next;
        co_return answer;
    }
};

} // namespace wendro::test
