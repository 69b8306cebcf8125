// sorvel-import: a download of the dataset laid out as the program's dataset
// tree, by links.
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "io/DatasetImport.h"
#include "util/Say.h"

namespace {

// Reads the import's command line, checks it, and only then hands SOURCE and ROOT to a
// DatasetImport. The loop in main gathers the paths and the two ways of giving a category; the
// checks after it want exactly two paths and exactly one of those ways. Bad arguments leave
// through usageError before run is called; otherwise the result of run becomes the exit status.
const char* const kUsage =
    "Usage: sorvel-import SOURCE ROOT --category NAME\n"
    "       sorvel-import SOURCE ROOT --categories FILE\n"
    "Lays a download of the dataset out as the program's dataset tree without\n"
    "copying a frame. The download is SOURCE/DAY/DAY_drive_NNNN_sync/... with the\n"
    "day's calib_cam_to_cam.txt, calib_velo_to_cam.txt and calib_imu_to_velo.txt in\n"
    "SOURCE/DAY; the tree gets\n"
    "  ROOT/NAME/DAY_drive_NNNN    a link to SOURCE/DAY/DAY_drive_NNNN_sync\n"
    "  ROOT/NAME/DAY_calib/        links to the day's calibration files (those present;\n"
    "                              calib_cam_to_cam.txt is needed)\n"
    "\n"
    "  --category NAME     every drive goes into category NAME: campus, city,\n"
    "                      person, residential or road\n"
    "  --categories FILE   each drive goes into its own category: FILE holds lines\n"
    "                      \"drive,category\" (e.g. 2011_09_26_drive_0001,road)\n"
    "\n"
    "Nothing is changed when an entry of ROOT is in the way (each is named); what\n"
    "an earlier import made is left as it is, so running it again is harmless.\n"
    "Results the batch stores for a drive go into its folder of the download,\n"
    "through the link.\n"
    "\n"
    "  --verbose           also print each step's details (or SORVEL_VERBOSE=1)\n"
    "\n"
    "Exit status: 0 every drive in place, 1 something skipped or in the way (each\n"
    "named on standard error), 2 bad arguments.\n";

// Returns the status for bad arguments, so that a caller can report and leave main in one
// statement.
int usageError(const std::string& message)
{
    std::fprintf(stderr, "sorvel-import: %s (see --help)\n", message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_NUMERIC, "C");
    // Must come before the loop, which has no case for --verbose and would refuse it as an unknown
    // option.
    takeVerboseOption(&argc, argv);
    std::vector<std::string> paths;
    std::string category, categoriesFile;
    // Kept apart from the texts so that an empty value still counts as given: --category "" is
    // refused by isCategory, not reported as a missing option.
    bool categoryGiven = false, categoriesGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--category" || arg == "--categories") {
            // The next word is the value whatever it looks like, so "--category --help" asks for a
            // category named --help.
            if (i + 1 >= argc) return usageError("option " + arg + " needs a value");
            (arg == "--category" ? category : categoriesFile) = argv[++i];
            (arg == "--category" ? categoryGiven : categoriesGiven) = true;
            continue;
        }
        // A lone "-" has size 1 and is taken as a path.
        if (arg.size() > 1 && arg[0] == '-') return usageError("unknown option " + arg);
        paths.push_back(arg);
    }
    if (paths.size() < 2) return usageError("give the download SOURCE and the dataset ROOT");
    if (paths.size() > 2) return usageError("one SOURCE and one ROOT only, not also '" + paths[2] + "'");
    // Equal flags mean that neither option was given or that both were.
    if (categoryGiven == categoriesGiven) return usageError("give --category NAME or --categories FILE");

    DatasetImport import;
    if (categoryGiven) {
        if (!DatasetImport::isCategory(category))
            return usageError("'" + category + "' is no category (campus, city, person, residential or road)");
        import.category = category;
    } else if (std::string problem; !import.readCategories(categoriesFile, &problem)) {
        return usageError(problem);
    }
    return import.run(paths[0], paths[1]);
}
