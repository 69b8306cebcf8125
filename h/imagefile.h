#ifndef SORVEL_IMAGEFILE_H
#define SORVEL_IMAGEFILE_H

#include <string>

// Why an image file that the image library did not read cannot be read, in a
// few words for a message: the system's reason when it cannot be opened,
// "it is a directory", "it is empty", or that the image library does not know
// or cannot decode its content.
std::string imageFileProblem(const std::string& path);

#endif  // SORVEL_IMAGEFILE_H
