pragma Singleton
import QtQuick
import Wendro.L10n

// The shown forms of platforms, trust states and group names, in the current language.
QtObject {
    // "android", "ios", "macos", "windows", "linux" or empty for an unknown platform.
    function platformLabel(platform: string): string {
        switch (platform) {
        case "android": return "Android";
        case "ios": return "iPhone / iPad";
        case "macos": return "macOS";
        case "windows": return "Windows";
        case "linux": return "Linux";
        }
        return L10n.deviceGroupsPlatformUnknown;
    }

    function platformIcon(platform: string): string {
        switch (platform) {
        case "android": return "android";
        case "ios": return "smartphone";
        case "macos": return "laptop";
        case "windows": return "desktop_windows";
        case "linux": return "computer";
        }
        return "devices";
    }

    // "known", "sameNameNew" or "newDevice".
    function trustLabel(trust: string): string {
        switch (trust) {
        case "known": return L10n.deviceGroupsTrustKnown;
        case "sameNameNew": return L10n.deviceGroupsTrustSameName;
        }
        return L10n.deviceGroupsTrustNew;
    }

    // The default group is always shown by its fixed name, whatever it was renamed to.
    function groupName(name: string, isDefault: bool): string {
        return isDefault ? L10n.deviceGroupsDefaultGroupName : name;
    }
}
