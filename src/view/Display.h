// The display library: the image windows and the 3-D viewer.  The processing
// library only asks for a picture or a cloud to be shown; a program that
// shows them (the dialog) links this library and installs it once, first
// thing.  The batch and the labelling command do not, and link no window
// system at all.
#ifndef SORVEL_VIEW_DISPLAY_H
#define SORVEL_VIEW_DISPLAY_H

// From now on showImageWindow opens image windows and cloud stores start
// their 3-D viewer.  Calling it again changes nothing.
void installDisplay();

#endif  // SORVEL_VIEW_DISPLAY_H
