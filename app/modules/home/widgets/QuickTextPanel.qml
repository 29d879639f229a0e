import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.PeerTransfer

// The home page's Quick Text card: a short text to all nearby devices or to the nearby members
// of one device group. Every value it shows is the Quick Text composer's.
ShellCard {
    id: panel
    required property QuickTextComposer composer

    // Qt 6.4's qmllint has no type for 64-bit integer properties; the value is an int here.
    // qmllint disable
    readonly property int byteLength: composer.byteLength
    // qmllint enable
    readonly property bool tooLong: composer.tooLong
    readonly property real contentWidth: width - 2 * padding
    readonly property bool sideBySide: contentWidth >= 660
    readonly property bool pickerEnabled: !composer.sending && !composer.loadingGroups && !composer.loadingMembers

    // Below 1024 bytes the count and " B"; otherwise kilobytes with one decimal.
    function _formatBinaryBytes(n: int): string {
        return n < 1024 ? L10n.quickTextPanelBytes(n) : L10n.quickTextPanelKilobytes((n / 1024).toFixed(1));
    }

    objectName: "home-quick-text"
    implicitHeight: layout.implicitHeight + 2 * padding

    // A tap outside the field takes the keyboard focus away.
    TapHandler {
        onTapped: if (field.activeFocus) panel.forceActiveFocus()
    }

    ColumnLayout {
        id: layout
        x: panel.padding
        y: panel.padding
        width: panel.contentWidth
        spacing: AppTheme.spacing(4)

        RowLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(3.5)
            Rectangle {
                Layout.alignment: Qt.AlignTop
                implicitWidth: 44
                implicitHeight: 44
                radius: AppTheme.controlRadius
                color: AppTheme.primaryContainer
                AppIcon { anchors.centerIn: parent; name: "short_text"; color: AppTheme.primary }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: AppTheme.spacing(0.75)
                TitleText {
                    Layout.fillWidth: true
                    text: L10n.homeQuickTextTitle
                    font.pixelSize: AppTheme.textTitleSmall
                    wrapMode: Text.Wrap
                }
                BodyText {
                    Layout.fillWidth: true
                    text: L10n.quickTextPanelSubtitle
                    font.pixelSize: AppTheme.textBodySmall
                    wrapMode: Text.Wrap
                }
            }
        }

        GridLayout {
            Layout.fillWidth: true
            columns: panel.sideBySide ? 2 : 1
            columnSpacing: AppTheme.spacing(3.5)
            rowSpacing: AppTheme.spacing(3)

            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: AppTheme.spacing(1.5)
                Rectangle {
                    id: fieldFrame
                    Layout.fillWidth: true
                    readonly property real lineHeight: metrics.height
                    implicitHeight: Math.min(5, Math.max(3, field.lineCount)) * lineHeight + 24
                    radius: AppTheme.controlRadius
                    color: panel.composer.sending ? AppTheme.pageBackground : AppTheme.surface
                    border.width: field.activeFocus ? 2 : 1
                    border.color: panel.tooLong ? AppTheme.error : field.activeFocus ? AppTheme.primary : AppTheme.outline
                    FontMetrics { id: metrics; font: field.font }
                    AppIcon {
                        x: 12
                        y: 12 + (metrics.height - height) / 2
                        name: "short_text"
                        size: 20
                        color: AppTheme.textOnSurfaceVariant
                    }
                    ScrollView {
                        id: fieldScroll
                        anchors.fill: parent
                        anchors.leftMargin: AppTheme.spacing(10)
                        anchors.topMargin: AppTheme.spacing(0.5)
                        anchors.bottomMargin: AppTheme.spacing(0.5)
                        anchors.rightMargin: AppTheme.spacing(1)
                        TextArea {
                            id: field
                            objectName: "quick-text-input"
                            enabled: !panel.composer.sending
                            wrapMode: TextEdit.Wrap
                            placeholderText: L10n.quickTextPanelPlaceholder
                            textFormat: TextEdit.PlainText
                            selectByMouse: true
                            topPadding: AppTheme.spacing(2.5)
                            bottomPadding: AppTheme.spacing(2.5)
                            leftPadding: 0
                            font.pixelSize: AppTheme.textBody
                            color: AppTheme.textOnSurface
                            background: null
                            Accessible.name: L10n.homeQuickTextTitle
                            Component.onCompleted: text = panel.composer.editor.text
                            onTextChanged: {
                                if (panel.composer.editor.text !== text)
                                    panel.composer.editor.text = text;
                                panel.composer.updateText(text);
                            }
                            // Ctrl+Enter sends; Enter alone starts a new line.
                            Keys.onPressed: event => {
                                if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                                        && (event.modifiers & Qt.ControlModifier)) {
                                    event.accepted = true;
                                    if (panel.composer.canSend)
                                        panel.composer.requestSend();
                                }
                            }
                            // Tab and Backtab leave the field as they leave any other.
                            Keys.onTabPressed: field.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                            Keys.onBacktabPressed: field.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                            Connections {
                                target: panel.composer.editor
                                function onTextChanged() {
                                    if (field.text !== panel.composer.editor.text)
                                        field.text = panel.composer.editor.text;
                                }
                                function onFocusReleaseRequested() {
                                    if (field.activeFocus)
                                        panel.forceActiveFocus();
                                }
                            }
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: AppTheme.spacing(2)
                    CaptionText {
                        objectName: "quick-text-note"
                        Layout.fillWidth: true
                        text: panel.tooLong ? L10n.quickTextTooLong : L10n.quickTextPanelExplanation
                        color: panel.tooLong ? AppTheme.error : AppTheme.textOnSurfaceVariant
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    CaptionText {
                        objectName: "quick-text-counter"
                        Layout.alignment: Qt.AlignTop
                        text: L10n.quickTextPanelCounter(panel._formatBinaryBytes(panel.byteLength))
                        color: panel.tooLong ? AppTheme.error : AppTheme.textOnSurfaceVariant
                    }
                }
            }

            ColumnLayout {
                Layout.fillWidth: !panel.sideBySide
                Layout.preferredWidth: panel.sideBySide ? 248 : -1
                Layout.alignment: Qt.AlignTop
                spacing: AppTheme.spacing(2.5)
                RowLayout {
                    spacing: AppTheme.spacing(1.5)
                    AppIcon { name: "devices"; size: 18; color: AppTheme.textOnSurface }
                    BodyText {
                        text: L10n.quickTextPanelSendTo
                        color: AppTheme.textOnSurface
                        font.weight: Font.Bold
                        font.pixelSize: AppTheme.textBodySmall
                    }
                    BusyIndicator {
                        visible: panel.composer.loadingGroups
                        running: visible
                        implicitWidth: 16
                        implicitHeight: 16
                        padding: 0
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: AppTheme.spacing(0.75)
                    CaptionText { text: L10n.quickTextPanelReceivingDevice }
                    ComboBox {
                        id: picker
                        objectName: "quick-text-target"
                        Layout.fillWidth: true
                        enabled: panel.pickerEnabled
                        textRole: "label"
                        valueRole: "id"
                        Accessible.name: L10n.quickTextPanelReceivingDevice
                        model: {
                            const entries = [{ id: panel.composer.allDevicesTargetId, label: L10n.quickTextAllOnlineDevices }];
                            for (const group of panel.composer.groups)
                                entries.push({ id: group.id, label: L10n.quickTextPanelGroupEntry(group.displayName, Number(group.memberCount)) });
                            return entries;
                        }
                        currentIndex: {
                            const id = panel.composer.targetId;
                            for (let i = 0; i < model.length; ++i)
                                if (model[i].id === id)
                                    return i;
                            return 0;
                        }
                        onActivated: index => panel.composer.requestSelectTarget(model[index].id)
                        FocusRing { target: picker }
                        contentItem: BodyText {
                            leftPadding: AppTheme.spacing(3)
                            rightPadding: picker.indicator.width + 4
                            text: picker.displayText
                            color: picker.enabled ? AppTheme.textOnSurface : AppTheme.textOnSurfaceVariant
                            font.pixelSize: AppTheme.textBodySmall
                            verticalAlignment: Text.AlignVCenter
                            // A long group name gives way in its middle: its start and the
                            // member count stay.
                            elide: Text.ElideMiddle
                            mayElide: true
                            textFormat: Text.PlainText
                        }
                        background: Rectangle {
                            implicitHeight: 44
                            radius: AppTheme.controlRadius
                            color: picker.enabled ? AppTheme.surface : AppTheme.pageBackground
                            border.width: picker.visualFocus ? 2 : 1
                            border.color: picker.visualFocus ? AppTheme.primary : AppTheme.outline
                        }
                        // Qt 6.4's qmllint cannot see this file's ids from inside a delegate; they resolve at run time.
                        // qmllint disable unqualified
                        delegate: ItemDelegate {
                            id: entry
                            required property var modelData
                            required property int index
                            width: picker.width
                            objectName: "quick-text-target-" + modelData.id
                            contentItem: BodyText {
                                text: entry.modelData.label
                                color: AppTheme.textOnSurface
                                font.pixelSize: AppTheme.textBodySmall
                                elide: Text.ElideMiddle
                                mayElide: true
                                textFormat: Text.PlainText
                            }
                            highlighted: picker.highlightedIndex === index
                        }
                        // qmllint enable unqualified
                    }
                }
                CaptionText {
                    objectName: "quick-text-target-description"
                    readonly property bool failed: panel.composer.memberError !== "" || panel.composer.groupError !== ""
                    Layout.fillWidth: true
                    text: panel.composer.targetDescription
                    color: failed ? AppTheme.error : AppTheme.textOnSurfaceVariant
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                ShellButton {
                    id: sendButton
                    objectName: "send-quick-text"
                    Layout.fillWidth: true
                    implicitHeight: 48
                    iconName: "send"
                    busy: panel.composer.sending
                    enabled: panel.composer.canSend
                    text: panel.composer.sending ? L10n.quickTextPanelSending : L10n.quickTextPanelSendText
                    onClicked: panel.composer.requestSend()
                }
            }
        }
    }
}
