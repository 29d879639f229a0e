#pragma once

// A link-share source repository whose every step waits at a gate of the test's, counting its
// calls, over one sparse local file; and the readable sources it hands out, counted while they
// live (a request's source lives exactly as long as the request's frame).
#include "modules/lan_share/services/file_lan_share_readable_source.h"
#include "modules/lan_share/services/lan_share_source_repository.h"

#include "support/gate.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>

namespace wendro::test {

class GatedLanShareSources : public lan_share::LanShareSourceRepository {
public:
    static constexpr std::int64_t kBodyBytes = std::int64_t(16) << 20;
    // What a source without a descriptor yields per chunk: far above what the connection lets
    // wait unsent, so the first write of it waits for a client that reads nothing.
    static constexpr qsizetype kChunkBytes = 4 << 20;

    // A sparse file of kBodyBytes at `path`.
    explicit GatedLanShareSources(QString path) : _path(std::move(path))
    {
        QFile file(_path);
        if (file.open(QIODevice::WriteOnly))
            file.resize(kBodyBytes);
    }

    Gate preparing, resolving, measuring, reading, disposing, releasing;
    int prepares = 0, resolves = 0, measures = 0, reads = 0, disposals = 0, releases = 0;
    // Sources handed out and not yet destroyed.
    int liveSources = 0;
    // Whether the sources offer their descriptor to sendfile.
    bool withDescriptor = true;

    lan_share::PreparedLanShareSource prepared(const peer_transfer::TransferFile &file = {}) const
    {
        lan_share::PreparedLanShareSource p;
        p.source = file;
        p.downloadName = QStringLiteral("body.bin");
        p.sizeBytes = kBodyBytes;
        p.sha256 = QString(64, QLatin1Char('a'));
        return p;
    }

    // Gives its result whatever the cancel check says, as a preparation that just finished does.
    QCoro::Task<lan_share::PreparedLanShareSource> prepare(peer_transfer::TransferFile file, CancelCheck, Progress) override
    {
        ++prepares;
        co_await preparing.pass();
        co_return prepared(file);
    }

    QCoro::Task<std::shared_ptr<lan_share::LanShareReadableSource>> resolveDownloadSource(lan_share::PreparedLanShareSource) override
    {
        ++resolves;
        co_await resolving.pass();
        co_return std::make_shared<Source>(*this);
    }

    QCoro::Task<void> disposePrepared(lan_share::PreparedLanShareSource prepared, bool releaseSource) override
    {
        ++disposals;
        co_await disposing.pass();
        if (releaseSource) {
            QCoro::Task<void> release = releaseSourceToken(prepared.source);
            co_await std::move(release);
        }
    }

    QCoro::Task<void> releaseSourceToken(peer_transfer::TransferFile) override
    {
        ++releases;
        co_await releasing.pass();
    }

    void openAll()
    {
        for (Gate *gate : {&preparing, &resolving, &measuring, &reading, &disposing, &releasing})
            gate->open();
    }

private:
    class Source : public lan_share::LanShareReadableSource {
    public:
        explicit Source(GatedLanShareSources &owner) : _owner(owner), _file(owner._path) { ++_owner.liveSources; }
        ~Source() override { --_owner.liveSources; }

        QCoro::Task<std::int64_t> length() override
        {
            ++_owner.measures;
            co_await _owner.measuring.pass();
            const std::int64_t n = co_await _file.length();
            co_return n;
        }
        QCoro::AsyncGenerator<QByteArray> openRead(std::int64_t start, std::optional<std::int64_t> end) override
        {
            ++_owner.reads;
            co_await _owner.reading.pass();
            for (std::int64_t at = start; at < end.value_or(kBodyBytes); at += kChunkBytes)
                co_yield QByteArray(kChunkBytes, 'z');
        }
        int fileDescriptor() override { return _owner.withDescriptor ? _file.fileDescriptor() : -1; }

    private:
        GatedLanShareSources &_owner;
        lan_share::FileLanShareReadableSource _file;
    };

    QString _path;
};

} // namespace wendro::test
