// The viewer's library announces on standard error, in colour, each of its
// own calls that it has deprecated: nothing the user can act on, and standard
// error is where this program says what went wrong.
#ifndef SORVEL_LIBRARYWARNINGS_H
#define SORVEL_LIBRARYWARNINGS_H

// From now on the viewer library's deprecation notices are dropped; its other
// warnings and errors still reach standard error, one plain line each (no
// colour codes). The 3-D viewer calls it before it opens; calling it again
// changes nothing.
void keepLibraryDeprecationsOffStderr();

#endif  // SORVEL_LIBRARYWARNINGS_H
