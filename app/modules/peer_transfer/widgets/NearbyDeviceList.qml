import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.PeerTransfer

// The nearby devices as cards: a grid from 520 pixels of width (columns at most 320 wide, 10
// apart, 94 high), one column below that (9 apart); the searching state while the list is
// empty. Neither scrolls by itself: the page or the card scrolls.
Item {
    id: list
    required property NearbyPeerListModel peers
    property bool hasSelection: false
    property bool canSend: false
    // Called with the tapped device's deviceId, displayName and platform.
    signal peerSelected(string deviceId, string displayName, string platform)

    readonly property bool grid: width >= 520
    readonly property int columns: Math.max(1, Math.ceil(width / 330))

    implicitHeight: peers.count === 0 ? empty.implicitHeight : grid ? Math.max(0, gridView.contentHeight - 10) : listView.contentHeight

    ColumnLayout {
        id: empty
        objectName: "nearby-peers-searching"
        visible: list.peers.count === 0
        width: list.width
        spacing: AppTheme.spacing(2)
        Accessible.role: Accessible.StaticText
        Accessible.name: L10n.peerTransferSearchingAnnouncement
        Item { implicitHeight: 8 }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 64
            implicitHeight: 64
            radius: 32
            color: AppTheme.primaryContainer
            AppIcon { anchors.centerIn: parent; name: "track_changes"; size: 30; color: AppTheme.primary }
        }
        TitleText {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: L10n.peerTransferSearchingTitle
            font.pixelSize: AppTheme.textSubtitle
            wrapMode: Text.Wrap
        }
        BodyText {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: L10n.peerTransferSearchingBody
            font.pixelSize: AppTheme.textBodySmall
            wrapMode: Text.Wrap
        }
        Item { implicitHeight: 8 }
    }

    GridView {
        id: gridView
        objectName: "nearby-peer-grid"
        visible: list.peers.count > 0 && list.grid
        width: list.width + 10
        height: contentHeight
        interactive: false
        cellWidth: (list.width + 10) / list.columns
        cellHeight: 94 + 10
        model: visible ? list.peers : null
        // Each card fills its cell but the gaps at its right and bottom.
        // Qt 6.4's qmllint cannot see this file's ids from inside a delegate; they resolve at run time.
        // qmllint disable unqualified
        delegate: PeerCard {
            id: gridCard
            width: gridView.cellWidth - 10
            height: 94
            hasSelection: list.hasSelection
            canSend: list.canSend
            onSelected: list.peerSelected(gridCard.deviceId, gridCard.displayName, gridCard.platform)
        }
        // qmllint enable unqualified
    }

    ListView {
        id: listView
        objectName: "nearby-peer-list"
        visible: list.peers.count > 0 && !list.grid
        width: list.width
        height: contentHeight
        interactive: false
        spacing: AppTheme.spacing(2.25)
        model: visible ? list.peers : null
        // qmllint disable unqualified
        delegate: PeerCard {
            id: listCard
            width: listView.width
            hasSelection: list.hasSelection
            canSend: list.canSend
            onSelected: list.peerSelected(listCard.deviceId, listCard.displayName, listCard.platform)
        }
        // qmllint enable unqualified
    }
}
