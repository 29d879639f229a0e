import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.Permissions

// The policy link and the contact address (selectable text, not a link).
ShellCard {
    id: card
    // The page's controller, kept by the privacy binding while the route is on the stack.
    required property PermissionsController controller

    implicitHeight: column.implicitHeight + 2 * padding

    ColumnLayout {
        id: column
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: AppTheme.spacing(3.5)

        ColumnLayout {
            spacing: AppTheme.spacing(0.75)
            Layout.fillWidth: true
            TitleText {
                Layout.fillWidth: true
                text: L10n.privacyContactTitle
                wrapMode: Text.Wrap
            }
            BodyText {
                Layout.fillWidth: true
                text: L10n.privacyContactSubtitle
                font.pixelSize: AppTheme.textBodySmall
                wrapMode: Text.Wrap
            }
        }
        ShellButton {
            objectName: "privacyOpenPolicy"
            kind: "outlined"
            iconName: "open_in_new"
            text: L10n.privacyOpenPolicy
            onClicked: if (card.controller) card.controller.openPrivacyPolicy()
        }
        TextEdit {
            objectName: "contactEmail"
            Layout.fillWidth: true
            text: card.controller ? card.controller.contactEmail : ""
            readOnly: true
            selectByMouse: true
            selectByKeyboard: true
            color: AppTheme.textOnSurface
            selectionColor: AppTheme.primaryContainer
            selectedTextColor: AppTheme.textOnPrimaryContainer
            font.pixelSize: AppTheme.textBody
            font.weight: Font.DemiBold
            wrapMode: TextEdit.Wrap
        }
    }
}
