// sorvel-label: labels a stored elevation map with the grid CRF and stores
// the result where the dialog's "Read" of the CRF panel finds it.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

#include "CRFLabelling.h"
#include "CpuTime.h"
#include "NumberText.h"
#include "Stereo.h"

namespace {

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
    "  --iterations T     message iterations (30)\n";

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
    std::string dir = (value != nullptr && *value != '\0') ? value : fallback;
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
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string stem = name.substr(0, name.size() - suffix.size());
    const size_t first = stem.find('_');
    const size_t last = stem.rfind('_');
    if (first == std::string::npos || last == first || stem.size() - last - 1 != 10)
        return false;
    const std::string digits = stem.substr(last + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || !parseInteger(digits, INT_MIN, INT_MAX, frame))
        return false;
    *category = stem.substr(0, first);
    *recording = stem.substr(first + 1, last - first - 1);
    return true;
}

struct Arguments {
    CRFLabelling::t_Params params;
    std::string mapFile;
    std::string category;
    std::string recording;
    int frame = -1;
    std::string mapDir = directoryFromEnvironment("SORVEL_DEM_DIR", DEFAULT_DEM_DIR);
    std::string crfDir = directoryFromEnvironment("SORVEL_CRF_DIR", DEFAULT_CRF_DIR);
    bool help = false;
};

// Fills *args from the command line; false with a message on the first fault.
bool parseArguments(int argc, char** argv, Arguments* args)
{
    bool frameGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            args->help = true;
            return true;
        }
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
        if (!ok) {
            fail("%s takes a number, not '%s'", option.c_str(), value);
            return false;
        }
    }

    if (!args->mapFile.empty()) {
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
    if (!isNamePart(args->category) || !isNamePart(args->recording)) {
        fail("category '%s' and recording '%s' must be plain names without '/'", args->category.c_str(),
             args->recording.c_str());
        return false;
    }
    if (args->mapFile.empty()) {
        char frameText[16];
        std::snprintf(frameText, sizeof frameText, "%010d", args->frame);
        args->mapFile = args->mapDir + "/" + args->category + "_" + args->recording + "_" + frameText + ".bin";
    }
    const std::string problem = CRFLabelling(args->params).problem();
    if (!problem.empty()) {
        fail("%s", problem.c_str());
        return false;
    }
    return true;
}

std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Labels the map and stores the result and its log line; 0, or 1 after a line
// that says why not.
int labelAndStore(const Arguments& args)
{
    if (access(args.crfDir.c_str(), W_OK | X_OK) != 0) {
        fail("cannot write into the labelling directory %s: %s", args.crfDir.c_str(), std::strerror(errno));
        return 1;
    }

    cv::Mat map;
    if (Stereo::readDemFromBinFile(args.mapFile, &map) != 0) {
        fail("cannot read the map %s", args.mapFile.c_str());
        return 1;
    }

    const CRFLabelling labelling(args.params);
    const auto started = std::chrono::steady_clock::now();
    auto lastShown = started;
    bool shown = false;
    const auto progress = [&](int done, int total) {
        const auto now = std::chrono::steady_clock::now();
        if (now - started < QUIET_TIME || (shown && now - lastShown < QUIET_TIME && done < total))
            return;
        std::fprintf(stderr, "%s: iteration %d of %d\n", PROGRAM, done, total);
        lastShown = now;
        shown = true;
    };
    CpuTime watch;
    watch.start();
    cv::Mat result;
    std::string why;
    if (labelling.label(map, &result, &why, progress) != 0) {
        fail("cannot label %s: %s", args.mapFile.c_str(), why.c_str());
        return 1;
    }
    watch.stop();

    const std::string resultFile =
        args.crfDir + "/" + labelling.resultName(args.category, args.recording, args.frame);
    if (Stereo::saveDemToBinFile(result, resultFile) != 0) {
        fail("cannot write the result %s", resultFile.c_str());
        return 1;
    }
    const std::string logFile = args.crfDir + "/" + CRFLabelling::logName(args.category, args.recording, args.frame);
    const std::string line = utcNow() + " " + labelling.logLine(args.mapFile, resultFile, watch.getText());
    FILE* log = std::fopen(logFile.c_str(), "a");
    bool logged = log != nullptr;
    if (log != nullptr) {
        logged = std::fprintf(log, "%s\n", line.c_str()) >= 0;
        logged = std::fclose(log) == 0 && logged;
    }
    if (!logged) {
        fail("the result %s is written, but the log %s is not", resultFile.c_str(), logFile.c_str());
        return 1;
    }
    std::printf("Labelled %s (%d x %d cells, %d labels, %d iterations) = %s\n%s\n", args.mapFile.c_str(), map.rows,
                map.cols, labelling.labelCount(), args.params.iterations, watch.getText().c_str(),
                resultFile.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Arguments args;
    if (!parseArguments(argc, argv, &args))
        return 2;
    if (args.help) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    try {
        return labelAndStore(args);
    } catch (const std::bad_alloc&) {
        fail("ran out of memory on %s", args.mapFile.c_str());
    } catch (const std::exception& e) {
        fail("failed on %s: %s", args.mapFile.c_str(), e.what());
    }
    return 1;
}
