// A download of the dataset laid out as the program's dataset tree, without
// copying a frame.
//
// The dataset is downloaded as SOURCE/DAY/DAY_drive_NNNN_sync/... with the
// day's calibration files (calib_cam_to_cam.txt, calib_velo_to_cam.txt,
// calib_imu_to_velo.txt) in SOURCE/DAY; the program reads
// ROOT/<category>/DAY_drive_NNNN with ROOT/<category>/DAY_calib beside it. An
// import makes ROOT/<category>/DAY_drive_NNNN a symbolic link to the drive's
// folder and ROOT/<category>/DAY_calib a directory of links to the day's
// calibration files (those present), every link with an absolute target.
//
// Everything is checked before anything is made: an entry of ROOT that
// already exists and is not what the import would make stops the import with
// nothing changed, while one that is (a second run) is left as it is. A
// failure while linking removes what this import made.
#ifndef SORVEL_DATASETIMPORT_H
#define SORVEL_DATASETIMPORT_H

#include <map>
#include <string>
#include <vector>

class DatasetImport {
public:
    // The categories of the dataset tree, as the dialog lists them.
    static const std::vector<std::string>& categories();
    static bool isCategory(const std::string& name);

    // The category of every drive without one of its own in `categoryOf`
    // (empty: such a drive is skipped).
    std::string category;
    // Categories of single drives, by their name in the tree ("DAY_drive_NNNN").
    std::map<std::string, std::string> categoryOf;

    // Reads `file`, lines "drive,category" (the drive as the download or the
    // tree names it; blank lines, lines starting with '#' and a first line
    // "drive,category" are passed over), into `categoryOf`. False with one
    // line in *problem naming the file, the line and what is wrong.
    bool readCategories(const std::string& file, std::string* problem);

    // Lays out the drives of `source` below `root` (made when missing), one
    // line on standard output per drive or calibration directory linked, one
    // naming every entry skipped or refused with the reason (standard
    // error), and a closing count. Returns 0 when every drive is in place, 1
    // when something was skipped or refused, 2 when `source` or `root` cannot
    // be used at all (not a directory, no day folder, `root` inside `source`).
    int run(const std::string& source, const std::string& root) const;

    // The download `dir` is: `dir` itself when it holds day folders of
    // drives, its parent when it is such a day folder; empty when it is
    // neither.
    static std::string downloadOf(const std::string& dir);

    // The command line that imports `source` into the category, its path
    // quoted for a shell where it needs it.
    static std::string importCommand(const std::string& source, const std::string& category);

    // "DAY_drive_NNNN" of a drive's name in the download ("DAY_drive_NNNN_sync")
    // or in the tree; empty when `name` is neither.
    static std::string treeName(const std::string& name);
};

#endif  // SORVEL_DATASETIMPORT_H
