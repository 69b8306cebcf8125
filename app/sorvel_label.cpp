// sorvel-label: labels a stored elevation map with the grid CRF and stores
// the result where the dialog's "Read" of the CRF panel finds it.
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "terrain/CRFLabelling.h"
#include "util/NumberText.h"
#include "util/Say.h"
#include "stereo/Stereo.h"

namespace {

// Turns a command line into one labelling run on one stored elevation map. parseArguments fills an
// Arguments from the options, then from the map's file name where options are silent, and checks
// the labelling parameters before a map is opened. labelAndStore then checks the result directory,
// reads the map and lets CRFLabelling label and store it, with progress on standard error and the
// summary on standard output. main turns the outcome into the exit status: 0 for success or help,
// 1 for failed work, 2 for bad arguments.
const char* const PROGRAM = "sorvel-label";
const char* const DEFAULT_DEM_DIR = "/media/DOVAZ/Videos/DEM";
const char* const DEFAULT_CRF_DIR = "/media/DOVAZ/Videos/CRF";
// A run shows its progress once it has taken longer than this.
const std::chrono::seconds QUIET_TIME(1);

const char* const USAGE =
    "usage: sorvel-label [options] MAP.bin\n"
    "       sorvel-label [options] --category C --recording R --frame N\n"
    "Labels a stored elevation map and writes\n"
    "  CRF_DIR/C_R_NNNNNNNNNN_pPPP_lLLL_tTT.bin  (p prior truncation, l data truncation, t iterations)\n"
    "and appends a line to CRF_DIR/C_R_NNNNNNNNNN.log. A MAP.bin named C_R_NNNNNNNNNN.bin gives\n"
    "C, R and N; the options below override them.\n"
    "  --category C --recording R --frame N   the frame; without MAP.bin the map is\n"
    "                                         MAP_DIR/C_R_NNNNNNNNNN.bin\n"
    "  --map-dir DIR      stored maps (default $SORVEL_DEM_DIR or /media/DOVAZ/Videos/DEM)\n"
    "  --crf-dir DIR      labelling results (default $SORVEL_CRF_DIR or /media/DOVAZ/Videos/CRF)\n"
    "  --min H --max H --res H   label range and resolution in metres (-0.5 0.5 0.01: 100 labels)\n"
    "  --prior P          smoothness truncation in label steps (20)\n"
    "  --like L           data-cost truncation in label steps (20)\n"
    "  --slope S          smoothness cost per label step (2)\n"
    "  --neighbors 4|8    neighbourhood of a cell (8)\n"
    "  --iterations T     message iterations (30)\n"
    "  --verbose          also print each step's details (or SORVEL_VERBOSE=1)\n";

// Declared apart from its definition to carry the attribute, which lets the compiler check each
// call's arguments against its format.
void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::fprintf(stderr, "%s: ", PROGRAM);
    std::vfprintf(stderr, fmt, args);
    std::fputc('\n', stderr);
    va_end(args);
}

std::string directoryFromEnvironment(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    // A variable set to nothing counts as unset, so the fallback is used.
    std::string dir = (value != nullptr && *value != '\0') ? value : fallback;
    // Trailing slashes go because the map path is joined with its own "/": "/data//" becomes
    // "/data". The size test keeps the root "/" from becoming empty.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// A category or recording goes into a file name: it must name nothing else.
bool isNamePart(const std::string& text)
{
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "<category>_<recording>_<ten-digit frame>.bin": the category is the part
// before the first '_' (category names have none), the recording the rest.
bool frameFromMapName(const std::string& path, std::string* category, std::string* recording, int* frame)
{
    const std::string name = baseName(path);
    const std::string suffix = ".bin";
    // The length is tested first: for a name shorter than the suffix the unsigned subtraction
    // would wrap and compare would throw.
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string stem = name.substr(0, name.size() - suffix.size());
    // For road_drive_0001_0000000012.bin the first '_' ends "road", the last one starts the ten
    // digits, and "drive_0001" between them is the recording. With a single '_' there is no
    // recording, so the name is refused.
    const size_t first = stem.find('_');
    const size_t last = stem.rfind('_');
    if (first == std::string::npos || last == first || stem.size() - last - 1 != 10)
        return false;
    const std::string digits = stem.substr(last + 1);
    // The digit test keeps out signs and spaces. Ten digits can reach 9999999999, beyond an int,
    // hence the range given to parseInteger.
    if (digits.find_first_not_of("0123456789") != std::string::npos || !parseInteger(digits, INT_MIN, INT_MAX, frame))
        return false;
    *category = stem.substr(0, first);
    *recording = stem.substr(first + 1, last - first - 1);
    return true;
}

// The directories are taken from the environment when the object is made, so --map-dir and
// --crf-dir simply overwrite them.
struct Arguments {
    CRFLabelling::t_Params params;
    std::string mapFile;
    std::string category;
    std::string recording;
    // Negative means that no frame is known yet; parseArguments refuses to finish with such a
    // value.
    int frame = -1;
    std::string mapDir = directoryFromEnvironment("SORVEL_DEM_DIR", DEFAULT_DEM_DIR);
    std::string crfDir = directoryFromEnvironment("SORVEL_CRF_DIR", DEFAULT_CRF_DIR);
    bool help = false;
};

// Fills *args from the command line; false with a message on the first fault.
bool parseArguments(int argc, char** argv, Arguments* args)
{
    // Tells a --frame on the command line from the initial -1: "--frame -5" is refused below, not
    // replaced by the frame in the file name.
    bool frameGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            args->help = true;
            return true;
        }
        // Anything without two leading dashes is the map file, even a word with a single dash.
        if (option.compare(0, 2, "--") != 0) {
            if (!args->mapFile.empty()) {
                fail("one map at a time: '%s' and '%s'", args->mapFile.c_str(), option.c_str());
                return false;
            }
            args->mapFile = option;
            continue;
        }
        if (i + 1 >= argc) {
            fail("%s needs a value", option.c_str());
            return false;
        }
        // The next word is taken even when it starts with a dash, which negative heights need, as
        // in "--min -0.5".
        const char* value = argv[++i];
        CRFLabelling::t_Params& p = args->params;
        bool ok = true;
        if (option == "--category")
            args->category = value;
        else if (option == "--recording")
            args->recording = value;
        else if (option == "--frame")
            ok = frameGiven = parseInteger(value, INT_MIN, INT_MAX, &args->frame);
        else if (option == "--map-dir")
            args->mapDir = value;
        else if (option == "--crf-dir")
            args->crfDir = value;
        else if (option == "--min")
            ok = parseAnyReal(value, &p.minHeight);
        else if (option == "--max")
            ok = parseAnyReal(value, &p.maxHeight);
        else if (option == "--res")
            ok = parseAnyReal(value, &p.resolution);
        else if (option == "--prior")
            ok = parseInteger(value, INT_MIN, INT_MAX, &p.priorSatVal);
        else if (option == "--like")
            ok = parseInteger(value, INT_MIN, INT_MAX, &p.likeSatVal);
        else if (option == "--slope")
            ok = parseInteger(value, INT_MIN, INT_MAX, &p.scale);
        else if (option == "--neighbors")
            ok = parseInteger(value, INT_MIN, INT_MAX, &p.neighbors);
        else if (option == "--iterations")
            ok = parseInteger(value, INT_MIN, INT_MAX, &p.iterations);
        else {
            fail("unknown option %s (see --help)", option.c_str());
            return false;
        }
        // Only the numeric options can clear ok; the text options take their value as it is.
        if (!ok) {
            fail("%s takes a number, not '%s'", option.c_str(), value);
            return false;
        }
    }

    if (!args->mapFile.empty()) {
        // Locals receive the parts of the name, so that only the gaps the options left are filled.
        // A name of another form is no error in itself: the three options can still supply
        // everything.
        std::string category, recording;
        int frame = -1;
        if (frameFromMapName(args->mapFile, &category, &recording, &frame)) {
            if (args->category.empty())
                args->category = category;
            if (args->recording.empty())
                args->recording = recording;
            if (!frameGiven)
                args->frame = frame;
        }
    }
    if (args->category.empty() || args->recording.empty() || args->frame < 0) {
        if (args->mapFile.empty())
            fail("give a map file, or --category, --recording and --frame (see --help)");
        else
            fail("%s is not named category_recording_frame.bin: give --category, --recording and --frame",
                 args->mapFile.c_str());
        return false;
    }
    // Checked after options and file name are merged, so the rule holds for parts from either
    // source.
    if (!isNamePart(args->category) || !isNamePart(args->recording)) {
        fail("category '%s' and recording '%s' must be plain names without '/'", args->category.c_str(),
             args->recording.c_str());
        return false;
    }
    if (args->mapFile.empty()) {
        char frameText[16];
        // Ten digits with leading zeros, the form frameFromMapName reads: frame 12 gives
        // "0000000012". The frame is not negative here and an int has at most ten digits, so 16
        // characters are enough.
        std::snprintf(frameText, sizeof frameText, "%010d", args->frame);
        args->mapFile = args->mapDir + "/" + args->category + "_" + args->recording + "_" + frameText + ".bin";
    }
    // The parameters are judged together once all options are read, since their order on the
    // command line is free.
    const std::string problem = CRFLabelling(args->params).problem();
    if (!problem.empty()) {
        // Passed as an argument, not as the format, so that a percent sign in the text is printed
        // as it stands.
        fail("%s", problem.c_str());
        return false;
    }
    return true;
}

// Labels the map and stores the result and its log line; 0, or 1 after a line
// that says why not.
int labelAndStore(const Arguments& args)
{
    // Comes before reading and labelling, so that an unusable result directory is reported before
    // time is spent on the map.
    const std::string dirProblem = CRFLabelling::resultDirProblem(args.crfDir);
    if (!dirProblem.empty()) {
        fail("%s", dirProblem.c_str());
        return 1;
    }

    cv::Mat map;
    std::string why;
    if (Stereo::readDemFromBinFile(args.mapFile, &map, &why) != 0) {
        fail("cannot read the map %s (%s)", args.mapFile.c_str(), why.c_str());
        return 1;
    }

    const CRFLabelling labelling(args.params);
    // A steady clock, so that setting the system time during a run cannot disturb the progress
    // intervals.
    const auto started = std::chrono::steady_clock::now();
    auto lastShown = started;
    bool shown = false;
    const auto progress = [&](int done, int total) {
        const auto now = std::chrono::steady_clock::now();
        // Lines come at least a second apart, except that the last iteration is shown in any run
        // past the first second. Calls at 0.4, 1.2, 1.9 and 2.3 seconds print at 1.2 and 2.3.
        if (now - started < QUIET_TIME || (shown && now - lastShown < QUIET_TIME && done < total))
            return true;
        std::fprintf(stderr, "%s: iteration %d of %d\n", PROGRAM, done, total);
        lastShown = now;
        shown = true;
        return true;
    };
    CRFLabelling::t_Stored stored;
    if (labelling.labelAndStore(map, args.mapFile, args.crfDir, args.category, args.recording, args.frame, &stored,
                                &why, progress) != 0) {
        fail("%s", why.c_str());
        return 1;
    }
    std::fputs(stored.summary.c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Must come before parseArguments, which would take the word after --verbose as its value and
    // then refuse the option.
    takeVerboseOption(&argc, argv);
    Arguments args;
    if (!parseArguments(argc, argv, &args))
        return 2;
    if (args.help) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    // bad_alloc is caught first because it derives from std::exception, whose handler would
    // otherwise take it. Both handlers fall through to status 1.
    try {
        return labelAndStore(args);
    } catch (const std::bad_alloc&) {
        fail("ran out of memory on %s", args.mapFile.c_str());
    } catch (const std::exception& e) {
        fail("failed on %s: %s", args.mapFile.c_str(), e.what());
    }
    return 1;
}
