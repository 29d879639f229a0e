#pragma once

// Quick Text on the sending side: the text as typed, whom it goes to (every nearby device or the
// nearby members of one device group) with the groups and members that choice needs, and the
// send, whose outcome is told in a toast. The device-transfer controller owns one, starts and
// closes it with itself, and hands it to the home page's Quick Text panel. What may be sent, and
// to whom, is QuickTextRules' to say.
//
// Every operation is a coroutine for C++ callers; the panel calls the `request…` slots, which
// start the same operation without waiting. Everything runs on the UI thread.
#include "modules/peer_transfer/controllers/nearby_peer_list_model.h"
#include "modules/peer_transfer/controllers/quick_text_editor.h"
#include "modules/peer_transfer/controllers/quick_text_records.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

// moc cannot parse the coroutine headers and needs none of their declarations.
#ifndef Q_MOC_RUN
#include "core/serial_chain.h"
#include "core/subscription.h"
#include "core/task_scope.h"
#include "infrastructure/device_directory/device_group_repository.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "infrastructure/transfer_records/quick_text_rules.h"
#endif

#include <memory>
#include <optional>

namespace wendro::peer_transfer {

class QuickTextComposer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The Quick Text composer belongs to the device-transfer controller")

    // The text as the field last reported it (see updateText).
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
    Q_PROPERTY(wendro::peer_transfer::QuickTextEditor *editor READ editor CONSTANT)
    Q_PROPERTY(bool sending READ sending NOTIFY sendingChanged)
    Q_PROPERTY(QList<wendro::peer_transfer::QuickTextGroup> groups READ groupRecords NOTIFY groupsChanged)
    // allDevicesTargetId or the id of one of `groups`.
    Q_PROPERTY(QString targetId READ targetId NOTIFY targetIdChanged)
    Q_PROPERTY(bool loadingGroups READ loadingGroups NOTIFY loadingGroupsChanged)
    Q_PROPERTY(bool loadingMembers READ loadingMembers NOTIFY loadingMembersChanged)
    // The message of the last failed load; empty while the last load succeeded.
    Q_PROPERTY(QString groupError READ groupErrorText NOTIFY groupErrorChanged)
    Q_PROPERTY(QString memberError READ memberErrorText NOTIFY memberErrorChanged)
    // The chosen group's member ids, lower-cased and sorted.
    Q_PROPERTY(QStringList memberIds READ memberIdList NOTIFY memberIdsChanged)
    Q_PROPERTY(QString allDevicesTargetId READ allDevicesTargetId CONSTANT)

    // Derived values, computed on every read; derivedStateChanged tells that one may differ.
    Q_PROPERTY(qint64 byteLength READ byteLength NOTIFY derivedStateChanged)
    Q_PROPERTY(bool tooLong READ tooLong NOTIFY derivedStateChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY derivedStateChanged)
    Q_PROPERTY(QList<wendro::peer_transfer::QuickTextTarget> targets READ targetRecords NOTIFY derivedStateChanged)
    Q_PROPERTY(int targetCount READ targetCount NOTIFY derivedStateChanged)
    Q_PROPERTY(wendro::peer_transfer::QuickTextGroup selectedGroup READ selectedGroupRecord NOTIFY derivedStateChanged)
    Q_PROPERTY(QString targetLabel READ targetLabel NOTIFY derivedStateChanged)
    Q_PROPERTY(QString targetDescription READ targetDescription NOTIFY derivedStateChanged)

public:
#ifndef Q_MOC_RUN
    struct Dependencies {
        std::shared_ptr<PeerPresenceRepository> presenceRepository;
        // May be null: then only all nearby devices can be chosen.
        std::shared_ptr<device_groups::DeviceGroupRepository> deviceGroupRepository;
    };

    // `nearby` lists the nearby devices in the order texts go out; it outlives the composer.
    QuickTextComposer(Dependencies dependencies, const NearbyPeerListModel *nearby, QObject *parent = nullptr);
#endif
    ~QuickTextComposer() override;

    // Follows the device groups and loads them; only the first call does anything.
    void start();
    // From now on nothing is sent or loaded and the editor ignores edits; only the first call
    // does anything.
    void close();
#ifndef Q_MOC_RUN
    // Ends the tokens of this composer's coroutines and completes once every task it started has
    // ended; after close().
    QCoro::Task<void> closeTasks() { return _scope.close(); }
#endif
    bool isClosed() const { return _closed; }

    // Observable state.
    const QString &text() const { return _text; }
    QuickTextEditor *editor() { return &_editor; }
    bool sending() const { return _sending; }
    const QString &targetId() const { return _targetId; }
    bool loadingGroups() const { return _loadingGroups; }
    bool loadingMembers() const { return _loadingMembers; }
#ifndef Q_MOC_RUN
    const QList<device_groups::DeviceGroup> &groups() const { return _groups; }
    const std::optional<QString> &groupError() const { return _groupError; }
    const std::optional<QString> &memberError() const { return _memberError; }
    const QSet<QString> &memberIds() const { return _memberIds; }
    QList<NearbyPeer> targets() const;
    std::optional<device_groups::DeviceGroup> selectedGroup() const;
#endif
    static QString allDevicesTargetId();

    // Derived values.
    qint64 byteLength() const;
    bool tooLong() const;
    bool canSend() const;
    int targetCount() const;
    QString targetLabel() const;
    QString targetDescription() const;

#ifndef Q_MOC_RUN
    // Arguments by value: the coroutine outlives the caller's frame.
    QCoro::Task<void> selectTarget(std::optional<QString> id);
    // Sends the editor's text to every target, one after the other.
    QCoro::Task<void> send();
    // Completes once every group reload asked for so far has ended.
    QCoro::Task<void> groupReloadsIdle() { return _groupReloadQueue.idle(); }
#endif

    // Immediate: the Quick Text field reports every edit here.
    Q_INVOKABLE void updateText(const QString &text);
    // The panel's entry points: each starts the operation above without waiting for it.
    Q_INVOKABLE void requestSelectTarget(const QString &id);
    Q_INVOKABLE void requestSend();

Q_SIGNALS:
    void textChanged();
    void sendingChanged();
    void groupsChanged();
    void targetIdChanged();
    void loadingGroupsChanged();
    void loadingMembersChanged();
    void groupErrorChanged();
    void memberErrorChanged();
    void memberIdsChanged();
    void derivedStateChanged();

private:
    QList<QuickTextGroup> groupRecords() const;
    QString groupErrorText() const { return _groupError.value_or(QString()); }
    QString memberErrorText() const { return _memberError.value_or(QString()); }
    QStringList memberIdList() const;
    QList<QuickTextTarget> targetRecords() const;
    QuickTextGroup selectedGroupRecord() const;

#ifndef Q_MOC_RUN
    // Writes a value and announces it, only when it changed.
    template<typename T>
    void assign(T &field, T value, void (QuickTextComposer::*changed)());
    void setSending(bool value);
    void setTargetId(QString value);
    void setLoadingGroups(bool value);
    void setLoadingMembers(bool value);
    void setGroupError(std::optional<QString> value);
    void setMemberError(std::optional<QString> value);
    void setMemberIds(QSet<QString> value);

    QuickTextRules::SendState sendState(const QString &text, qsizetype recipientCount) const;
    // The toast that tells why a send was refused; none for a send already under way.
    void tellRefusal(QuickTextRules::SendRefusal refusal) const;

    QCoro::Task<void> listenToGroupChanges();
    QCoro::Task<void> reloadGroups();
    QCoro::Task<void> reloadGroupsNow();
    QCoro::Task<void> loadTargetMembers(QString groupId, bool toastFailure);
    void fallBackToAllDevices();
    void runRequest(QCoro::Task<void> task, const QString &what);

    Dependencies _deps;
    const NearbyPeerListModel *_nearby;
    QList<device_groups::DeviceGroup> _groups;
    std::optional<QString> _groupError;
    std::optional<QString> _memberError;
    QSet<QString> _memberIds;
    core::Subscription<core::StreamEvent> _groupChangesSubscription;
    core::SerialChain _groupReloadQueue;
    core::TicketCounter _memberLoadOperation;
    core::TaskScope _scope;
#endif
    QString _text;
    bool _sending = false;
    QString _targetId;
    bool _loadingGroups = false;
    bool _loadingMembers = false;
    bool _started = false;
    bool _closed = false;
    QuickTextEditor _editor;
};

} // namespace wendro::peer_transfer
