import QtQuick
import Wendro.L10n
import Wendro.Shell

// Stands in for the page until it is built.
PlaceholderPage {
    currentRoute: AppRoutes.name(AppRoutes.History)
    title: L10n.shellNavTransferHistory
    icon: "history"
    mobilePadding: ({ left: 16, top: 18, right: 16, bottom: 30 })
}
