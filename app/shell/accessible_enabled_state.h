#pragma once

// Controls drawn disabled are reported disabled to assistive technology, and dialogs are named.
// Qt Quick's accessible side of an item does not carry the item's enabled state, and a dialog
// gets its title only when a reader was already active as it was made; so every item's
// interface is wrapped once: the wrapper answers as Qt Quick's own does, adds "disabled" while
// the item is (announcing each change), and names a dialog by its title.
namespace wendro::shell {

// Installs the wrapping factory in front of Qt Quick's; call once a Qt Quick window exists
// (Qt Quick installs its own then). Calling it again moves it back to the front.
void installAccessibleEnabledState();

} // namespace wendro::shell
