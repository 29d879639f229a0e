#pragma once

// What the resume dialog shows of one interrupted outgoing task and the device it was raised
// for, and how it answers. Made by the dialog presenter; the dialog reads it and calls decide().
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// moc cannot parse the records' headers and needs none of their declarations.
#ifndef Q_MOC_RUN
#include "infrastructure/transfer_records/transfer_records.h"
#include "modules/peer_transfer/services/resumable/resumable_transfer_task.h"
#endif

namespace wendro::peer_transfer {

class ResumableTransferPrompt : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The resume dialog's presenter makes its prompt")
    // The device's name now, not the one stored with the task.
    Q_PROPERTY(QString peerName READ peerName CONSTANT)
    Q_PROPERTY(QString fileName READ fileName CONSTANT)
    Q_PROPERTY(bool isFolder READ isFolder CONSTANT)
    // As numbers QML can read (exact below 2^53 bytes).
    Q_PROPERTY(double sizeBytes READ sizeBytes CONSTANT)
    Q_PROPERTY(double transferredBytes READ transferredBytes CONSTANT)
    // transferredBytes / sizeBytes within 0 … 1; 0 for an empty file.
    Q_PROPERTY(double progress READ progress CONSTANT)
    Q_PROPERTY(bool hasProgress READ hasProgress CONSTANT)

public:
    // In the order of ResumableTransferDecision.
    enum class Decision { ContinueTransfer, Later, Delete };
    Q_ENUM(Decision)

    ResumableTransferPrompt(const NearbyPeer &peer, const ResumableTransferTask &task, QObject *parent = nullptr);

    QString peerName() const { return _peerName; }
    QString fileName() const { return _task.fileName; }
    bool isFolder() const { return _task.isFolder; }
    double sizeBytes() const { return static_cast<double>(_task.sizeBytes); }
    double transferredBytes() const { return static_cast<double>(_task.transferredBytes); }
    double progress() const;
    bool hasProgress() const { return _task.transferredBytes > 0; }

    // Only the first decision counts.
    Q_INVOKABLE void decide(wendro::peer_transfer::ResumableTransferPrompt::Decision decision);

Q_SIGNALS:
    void decided(wendro::peer_transfer::ResumableTransferPrompt::Decision decision);

private:
    QString _peerName;
    ResumableTransferTask _task;
    bool _decided = false;
};

} // namespace wendro::peer_transfer
