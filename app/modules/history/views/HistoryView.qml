import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.History

// The Transfer History page: the finished device transfers and link-share downloads of this
// device, grouped by local day, newest first, with the result filter and, on wide windows, the
// search field. Read-only.
AdaptiveAppShell {
    id: page
    // Handed over by the navigator; the history binding registered it for the route.
    required property HistoryController controller

    currentRoute: AppRoutes.name(AppRoutes.History)
    title: L10n.historyTitle
    mobilePadding: ({ left: 16, top: 18, right: 16, bottom: 30 })
    // The list scrolls the whole body itself, header included, so that only the rows in view
    // are ever made.
    scrollable: false
    pageScroller: list

    readonly property bool compact: !wide
    // What the body shows: "loading", "error", "list" or "empty". A reload or a failed reload
    // while rows are held leaves the list on screen.
    readonly property string bodyState: controller.isLoading && !controller.hasRecords ? "loading"
                                       : controller.hasError && !controller.hasRecords ? "error"
                                       : rows.count > 0 ? "list" : "empty"

    HistoryRecordsModel {
        id: rows
        controller: page.controller
        applySearch: page.wide
    }

    // The list's header and delegates are components that use the page's state by its id; this
    // Qt has no bound component behaviour that would let qmllint see that.
    // qmllint disable unqualified
    ListView {
        id: list
        objectName: "history-list"
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        model: rows
        // No row is current: rows cannot be opened, and a current row would take the keyboard
        // from the search field in the header whenever the rows change under it.
        currentIndex: -1
        reuseItems: true
        boundsBehavior: Flickable.StopAtBounds
        // Rows are drawn up to the edges of the page body, where the shell clips them.
        clip: false
        displayMarginBeginning: 60
        displayMarginEnd: 60
        cacheBuffer: 600
        ScrollBar.vertical: ScrollBar {
            objectName: "history-scrollbar"
            // However long the history, the thumb stays long enough to see and to grab.
            minimumSize: height > 0 ? Math.min(1, 48 / height) : 0
            policy: page.wide ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            visible: list.contentHeight > list.height
        }

        header: ColumnLayout {
            objectName: "history-header"
            width: ListView.view ? ListView.view.width - (page.wide ? 14 : 0) : 0
            spacing: 0

            PillCaption {
                icon: "lock"
                text: L10n.historyStoredLocally
            }
            HeadlineText {
                Layout.topMargin: AppTheme.spacing(3.5)
                Layout.fillWidth: true
                text: L10n.historyTitle
                wrapMode: Text.Wrap
            }
            BodyText {
                Layout.topMargin: AppTheme.spacing(2)
                Layout.fillWidth: true
                text: L10n.historySubtitle
                wrapMode: Text.Wrap
            }

            RowLayout {
                objectName: "history-tools"
                Layout.topMargin: AppTheme.spacing(5)
                Layout.fillWidth: true
                spacing: AppTheme.spacing(3)

                HistoryFilterTabs {
                    controller: page.controller
                    compact: page.compact
                    Layout.fillWidth: page.compact
                }
                Item {
                    visible: page.wide
                    Layout.fillWidth: true
                }
                TextField {
                    id: search
                    objectName: "history-search"
                    visible: page.wide
                    Layout.preferredWidth: 260
                    Layout.preferredHeight: 42
                    leftPadding: AppTheme.spacing(10)
                    rightPadding: AppTheme.spacing(3)
                    placeholderText: L10n.historySearchHint
                    placeholderTextColor: AppTheme.textOnSurfaceVariant
                    color: AppTheme.textOnSurface
                    font.pixelSize: AppTheme.textLabel
                    selectByMouse: true
                    inputMethodHints: Qt.ImhNoPredictiveText
                    EnterKey.type: Qt.EnterKeySearch
                    Accessible.name: L10n.historySearchHint
                    Component.onCompleted: text = page.controller.searchQuery
                    onTextChanged: page.controller.updateSearchQuery(text)
                    background: Rectangle {
                        radius: AppTheme.controlRadius
                        color: AppTheme.surface
                        border.width: search.activeFocus ? 2 : 1
                        border.color: search.activeFocus ? AppTheme.primary : AppTheme.outline
                    }
                    AppIcon {
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        name: "search"
                        size: 20
                        color: AppTheme.textOnSurfaceVariant
                    }
                }
            }

            HistoryStateCard {
                // "history-loading", "history-error" or "history-empty".
                objectName: page.bodyState === "list" ? "history-state" : "history-" + page.bodyState
                visible: page.bodyState !== "list"
                Layout.topMargin: AppTheme.spacing(5)
                Layout.fillWidth: true
                kind: page.bodyState
                errorText: page.controller.errorMessage
                emptyTitle: page.wide && page.controller.hasSearchText ? L10n.historyNoMatchTitle
                            : page.controller.filter === 2 ? L10n.historyNoIncompleteTitle
                            : page.controller.filter === 1 ? L10n.historyNoSuccessTitle
                            : L10n.historyNoHistoryTitle
                emptyHint: page.wide && page.controller.hasSearchText ? L10n.historyNoMatchHint
                           : page.controller.filter === 2 ? L10n.historyNoIncompleteHint
                           : page.controller.filter === 1 ? L10n.historyNoSuccessHint
                           : L10n.historyNoHistoryHint
                emptyIcon: page.wide && page.controller.hasSearchText ? "search_off"
                           : page.controller.filter === 2 ? "error_outline"
                           : page.controller.filter === 1 ? "check_circle"
                           : "history"
                onRetry: page.controller.requestReload()
            }
            Item {
                Layout.preferredHeight: AppTheme.spacing(1)
            }
        }

        section.property: "dayLabel"
        section.criteria: ViewSection.FullString
        section.delegate: HistoryDayHeader {
            width: ListView.view ? ListView.view.width - (page.wide ? 14 : 0) : 0
        }

        delegate: HistoryItem {
            width: ListView.view ? ListView.view.width - (page.wide ? 14 : 0) : 0
            compact: page.compact
        }

        footer: Item {
            width: 1
            height: AppTheme.spacing(4)
        }
    }
    // qmllint enable unqualified
}
