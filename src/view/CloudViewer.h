// The 3-D viewer's window and thread, for the cloud store's scene.
#ifndef SORVEL_VIEW_CLOUDVIEWER_H
#define SORVEL_VIEW_CLOUDVIEWER_H

// Gives every cloud store of the program its viewer thread (see
// PclPointCloud::setViewerLoop).
void installCloudViewer();

#endif  // SORVEL_VIEW_CLOUDVIEWER_H
