// Thread: UI thread only.
// Accessibility for the painted controls that Qt does not know: the progress bar and the
// transparent label. The bitmap buttons are push buttons to Qt already.
#pragma once

// Registers the factory; runs once per process, however often it is called. Call it at start-up,
// before a screen reader can ask for a control.
void InstallSkinAccessibleFactory();
