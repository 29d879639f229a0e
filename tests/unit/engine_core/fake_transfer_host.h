#pragma once

// A stand-in host for a transfer worker run without the application: it answers every platform
// operation at once, through the runtime's message-posting function, and records what it was
// asked. Shared by the worker's hand-played tests and the transfer protocol's fuzz target.
#include "runtime.h"
#include "transfer_protocol.h"
#include "wire.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <string>
#include <thread>
#include <vector>

namespace wend {

// What the host was asked, as far as the cases look at it.
struct Asked {
    PlatformOperationKindDto kind{};
    std::optional<std::string> relativePath;
    std::optional<bool> preservePartial;
};

// The stand-in host. The posting function is a plain function pointer, so the host in use is a
// global of this file.
class FakeHost {
public:
    explicit FakeHost(std::filesystem::path folder) : _folder(std::move(folder)) {}
    ~FakeHost()
    {
        for (std::thread &late : _late)
            late.join();
    }
    FakeHost(const FakeHost &) = delete;
    FakeHost &operator=(const FakeHost &) = delete;
    const std::filesystem::path &folder() const { return _folder; }

    // What openSource answers.
    std::string sourcePath;
    // For a folder: openSource answers this path, "/" and the member's path, and refuses, as the
    // host does, once the path no longer leads to the folder it led to when it was set.
    std::string sourceFolder;
    // Runs once openSource has answered for that member, before the worker sees the answer.
    std::map<std::string, std::function<void()>> afterOpen;
    void setSourceFolder(const std::filesystem::path &path)
    {
        sourceFolder = path.string();
        struct stat info {};
        if (::stat(sourceFolder.c_str(), &info) != 0)
            throw std::runtime_error("no folder at " + sourceFolder);
        _picked = {info.st_dev, info.st_ino};
    }
    // The names the commits answer with, as a host that kept an existing entry in place would.
    std::string committedFileName = "photo (1).jpg";
    std::string committedFolderName = "photos (1)";
    // What every prepared file already holds, recorded as the peer's (a resume's partial data).
    std::string heldBytes;
    // How long the host takes over each commit (commitReceive, finishReceiveFolder) before it
    // answers, as a slow drive's rename and flush would; the answer comes from a thread of its own.
    std::chrono::milliseconds commitTakes{0};

    std::vector<Asked> asked() const
    {
        std::lock_guard lock(_mutex);
        return _asked;
    }
    std::vector<Asked> askedFor(PlatformOperationKindDto kind) const
    {
        std::vector<Asked> found;
        for (const Asked &a : asked()) {
            if (a.kind == kind)
                found.push_back(a);
        }
        return found;
    }

    static bool post(WendPort, const WendValue *message);
    static inline FakeHost *current = nullptr;

private:
    PlatformOperationResultDto answer(const Asked &asked)
    {
        PlatformOperationResultDto result;
        switch (asked.kind) {
        case PlatformOperationKindDto::openSource:
            if (!sourceFolder.empty() && asked.relativePath) {
                struct stat info {};
                if (::stat(sourceFolder.c_str(), &info) != 0 || std::pair{info.st_dev, info.st_ino} != _picked) {
                    result.errorCode = StableErrorCode::fileAccessLost;
                    result.message = "the picked folder was moved or replaced";
                    break;
                }
                result.path = sourceFolder + "/" + *asked.relativePath;
                if (auto hook = afterOpen.extract(*asked.relativePath))
                    hook.mapped()();
                break;
            }
            result.path = sourcePath;
            break;
        case PlatformOperationKindDto::prepareReceive: {
            const std::string name = ".part-" + std::to_string(++_prepared);
            std::ofstream(_folder / name, std::ios::binary) << heldBytes;
            result.path = (_folder / name).string();
            if (!heldBytes.empty())
                ::setxattr(result.path->c_str(), "user.wendro.sender", "the-peer", 8, 0);
            result.commitToken = "commit-" + std::to_string(_prepared);
            break;
        }
        case PlatformOperationKindDto::commitReceive:
            result.path = (_folder / (asked.relativePath ? *asked.relativePath : committedFileName)).string();
            break;
        case PlatformOperationKindDto::finishReceiveFolder:
            result.path = (_folder / committedFolderName).string();
            break;
        default:
            break;
        }
        return result;
    }

    std::filesystem::path _folder;
    std::vector<std::thread> _late; // answers given after commitTakes
    std::pair<dev_t, ino_t> _picked{};
    mutable std::mutex _mutex;
    std::vector<Asked> _asked;
    int _prepared = 0;
};


inline std::optional<std::string> textOf(const WendValue *v)
{
    return v->type == WEND_VALUE_STRING ? std::optional<std::string>(v->value.as_string) : std::nullopt;
}

inline bool FakeHost::post(WendPort, const WendValue *message)
{
    if (message->type != WEND_VALUE_ARRAY || message->value.as_array.length != 4)
        return true; // a call-back let go
    const WendValue *const *items = message->value.as_array.values;
    if (items[0]->value.as_int64 != WEND_CALLBACK_MESSAGE_REQUEST || !current)
        return true;
    // The fields of the operation in record order: kind first, the relative path sixth, the
    // partial data's fate last.
    const WendValue *const *fields = items[3]->value.as_array.values;
    const auto fieldCount = items[3]->value.as_array.length;
    Asked asked;
    asked.kind = static_cast<PlatformOperationKindDto>(fields[0]->value.as_int64);
    asked.relativePath = textOf(fields[5]);
    if (fields[fieldCount - 1]->type == WEND_VALUE_BOOL)
        asked.preservePartial = fields[fieldCount - 1]->value.as_bool;
    PlatformOperationResultDto result;
    std::chrono::milliseconds takes{0};
    {
        std::lock_guard lock(current->_mutex);
        current->_asked.push_back(asked);
        result = current->answer(asked);
        if (asked.kind == PlatformOperationKindDto::commitReceive || asked.kind == PlatformOperationKindDto::finishReceiveFolder)
            takes = current->commitTakes;
    }
    WireWriter w;
    w.little<std::uint8_t>(WEND_REPLY_SUCCESS);
    write(w, result);
    const auto callId = static_cast<std::int32_t>(items[2]->value.as_int64);
    if (takes.count() == 0) {
        Runtime::instance().deliverCallbackOutput(callId, w.bytes.data(), w.bytes.size());
        return true;
    }
    std::lock_guard lock(current->_mutex);
    current->_late.emplace_back([callId, takes, bytes = std::move(w.bytes)] {
        std::this_thread::sleep_for(takes);
        Runtime::instance().deliverCallbackOutput(callId, bytes.data(), bytes.size());
    });
    return true;
}

} // namespace wend
