import QtQuick
import Wendro.L10n
import Wendro.Shell

PlaceholderPage {
    currentRoute: "/history"
    title: L10n.shellNavTransferHistory
    icon: "history"
    mobilePadding: ({ left: 16, top: 18, right: 16, bottom: 30 })
}
