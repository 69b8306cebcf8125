/*
 * Turns the arguments of two commands into a finished run and an exit status: the batch run that
 * stores frames and the evaluation that measures them. Both go through one parser, which fills a
 * CommandLine and answers -1 to go on or a status to stop with. The run is then checked, signal
 * handlers are put in place, and the run reports back through a progress callback. That callback
 * is also where a stop asked for by a signal is noticed and passed on as a cancel. The program
 * name and the stop flag are globals, and the name has to be set before a command starts, since
 * every message carries it.
 */
#include "pipeline/BatchCommand.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pipeline/AccuracyRun.h"
#include "pipeline/BatchRun.h"
#include "stereo/MatcherPreset.h"
#include "util/NumberText.h"

namespace {

// A signal handler may portably write only a volatile sig_atomic_t or a lock-free atomic, so the
// request is kept here and read later by the progress callbacks.
volatile std::sig_atomic_t g_stopRequested = 0;

// Sets the flag and nothing else: printing or locking inside a handler could deadlock or corrupt
// what the interrupted thread was doing. The message and the cancel follow in the progress
// callback, on an ordinary thread. C linkage matches what std::signal is given.
extern "C" void requestStop(int) { g_stopRequested = 1; }

const char* const kUsage =
    "Usage: sorvel-batch [options] DATASET_ROOT\n"
    "Turns the stereo frames of a dataset into stored clouds, crops, normals and\n"
    "curvatures (the dialog's \"Start\"), without a display.\n"
    "\n"
    "Scope (default: sequence):\n"
    "  --scope sequence|scene|all  one recording, every recording of a category,\n"
    "                              or every recording below DATASET_ROOT\n"
    "  --category NAME             campus, city, person, residential or road\n"
    "  --recording NAME            the recording of --scope sequence\n"
    "\n"
    "Spreading the work:\n"
    "  --jobs N                    frames at once (default: one per core given:\n"
    "                              SLURM_CPUS_PER_TASK, else the CPUs the process may\n"
    "                              use); each frame gets an equal share of the cores\n"
    "  --resume                    keep the frames an earlier run stored completely\n"
    "                              (every file readable to its end); compute the rest\n"
    "  --compact                   store compressed files: binary_compressed PCD\n"
    "                              clouds, crops, normals and curvatures, and the range\n"
    "                              image as N.yml.gz (about a third of the bytes)\n"
    "  --shard I/N                 take share I (0 to N-1) of the frames; the shards'\n"
    "                              logs are joined by --merge-shards N afterwards\n"
    "  --merge-shards N            join the logs of N finished shards and stop\n"
    "\n"
    "Cameras:\n"
    "  --colour                    the colour pair (image_02/image_03, P_rect_02 and\n"
    "                              P_rect_03 or the raw K_02 ... T_03): clouds in the\n"
    "                              left colour camera's frame with the image's colours,\n"
    "                              stored in pcdStereo_colour/ and img25_colour/, logs\n"
    "                              named *_colour.*; a grey run's files are kept, and\n"
    "                              a recording without the colour pair is skipped\n"
    "\n"
    "Matcher (dialog defaults in brackets):\n"
    "  --bm                        block matcher instead of semi-global matching\n"
    "  --num-disparities N [5]     in units of 16      --block-size N [3; --bm 5]\n"
    "  --prefilter-size N [5]      --prefilter-cap N [64; --bm 31]\n"
    "  --min-disparity N [5]\n"
    "  --texture-threshold N [100] --uniqueness N [0]          --speckle-window N [164]\n"
    "  --speckle-range N [1]       --disp12-max-diff N [0]     --p1 N [0]  --p2 N [128]\n"
    "  --preset dataset            settings for the dataset's rectified rig: semi-global,\n"
    "                              disparities from 0 to cover 3 m on the rig of the\n"
    "                              scope's first frame; matcher options given win\n"
    "\n"
    "Camera pose (it places the camera model; the stored files follow it only with\n"
    "--level; each frame's pose is listed in stereoToCloud_poses.log):\n"
    "  --pitch DEG [4.7]  --roll DEG [0]  --yaw DEG [0]  --z M [1.65] (camera height)\n"
    "  --x M [0]  --y M [0]        offsets added to the levelled cloud (with --level)\n"
    "  --auto-pose                 find pitch and roll on the ground of each frame\n"
    "                              (height 1.65 m) instead of the options above\n"
    "  --level                     store the crop, its normals and curvatures levelled\n"
    "                              with the frame's pose (ground at z = 0); without it\n"
    "                              they are stored in the camera's frame\n"
    "\n"
    "  --verbose                   also print each step's details (or SORVEL_VERBOSE=1)\n"
    "\n"
    "Exit status: 0 every frame stored, 1 failed or unstored frames, 2 bad arguments.\n";

// The command speaking: "sorvel-batch" or "sorvel-eval".
const char* g_program = "sorvel-batch";

// Returns the status for bad arguments, so that a caller can print and leave in one return
// statement. Use refuse instead when the arguments are well formed but the run cannot go ahead, as
// it does not point to --help.
int usageError(const std::string& message)
{
    std::fprintf(stderr, "%s: %s (see --help)\n", g_program, message.c_str());
    return 2;
}

// A run that cannot go ahead: one line, the given exit status.
int refuse(int status, const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", g_program, message.c_str());
    return status;
}

// The block matcher's defaults where the dialog's (made for semi-global
// matching) are outside what it takes: an odd window from 5, a pre-filter
// cap up to 63.
constexpr int kBlockMatcherWindow = 5;
constexpr int kBlockMatcherCap = 31;

// Whole-number options lie within a million either way.
constexpr int kMostWholeOption = 1000000;
// Number options may be infinite, never NaN.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// "I/N" with 0 <= I < N.
bool parseShard(const std::string& text, int* index, int* count)
{
    const size_t slash = text.find('/');
    // Everything after the first slash has to parse as the count. The parser's wide bounds let
    // negative numbers and zero through, and the last line of the test turns them down: "2/4"
    // passes, "4/4" fails because shares count from 0, and "0/0" fails on the count. On a false
    // result *index and *count may already have been written, so they are not to be used then.
    if (slash == std::string::npos) return false;
    return parseInteger(text.substr(0, slash), -kMostWholeOption, kMostWholeOption, index) &&
           parseInteger(text.substr(slash + 1), -kMostWholeOption, kMostWholeOption, count) &&
           *count >= 1 && *index >= 0 && *index < *count;
}

std::string timeText(double seconds)
{
    // A negative time stands for one not known yet.
    if (seconds < 0) return "--:--";
    // Rounding comes before the split into fields, so 59.6 s becomes 60 and prints as 01:00 rather
    // than as 60 in the seconds field. From an hour on the hours lead without padding: 3725 s
    // gives 1:02:05.
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%02ld:%02ld", s / 60, s % 60);
    return text;
}

// Progress on stderr: a bar redrawn in place on a terminal, otherwise one
// line per finished frame.
class ProgressReport {
public:
    // `failed` names the frames that did not come through ("failed", "skipped").
    explicit ProgressReport(const char* failed = "failed") : m_terminal(isatty(STDERR_FILENO) == 1), m_failed(failed) {}

    void show(const BatchRun::Progress& p)
    {
        if (m_terminal) {
            const int width = 30;
            // Whole-number division rounds the bar down, so it is full only when every frame is
            // done: 7 of 20 frames fill 7 * 30 / 20 = 10 of the 30 places. A total of 0 shows a
            // full bar and avoids dividing by zero. done must not exceed total, or width - filled
            // turns negative and the string of dots gets an enormous length.
            const int filled = p.total > 0 ? p.done * width / p.total : width;
            // The carriage return goes back to the start of the line and no newline follows, so
            // the next call draws over this one. The temporary strings behind the c_str() calls
            // live until the whole call has ended.
            std::fprintf(stderr, "\r[%s%s] %d/%d frames, %s left%s", std::string(filled, '#').c_str(),
                         std::string(width - filled, '.').c_str(), p.done, p.total,
                         timeText(p.secondsLeft).c_str(), p.failed ? (", " + std::to_string(p.failed) + " " + m_failed).c_str() : "");
            std::fflush(stderr);
            m_needsNewline = true;
        } else if (p.done != m_lastDone || p.total == 0) {
            // Without a terminal, a call that brings no newly finished frame prints nothing, which
            // keeps a log file to one line per change. With a total of 0 the count can never
            // change, so every call prints.
            std::fprintf(stderr, "%s: %d/%d frames done, %d %s, %s left%s%s\n", g_program, p.done, p.total,
                         p.failed, m_failed, timeText(p.secondsLeft).c_str(), p.current.empty() ? "" : ", at ",
                         p.current.c_str());
            m_lastDone = p.done;
        }
    }

    ~ProgressReport()
    {
        // Leaves the bar's line, so that whatever is printed next starts on a fresh one. As a
        // destructor it also runs when an exception leaves the command, before guarded prints its
        // message.
        if (m_needsNewline) std::fprintf(stderr, "\n");
    }

private:
    bool m_terminal;
    const char* m_failed;
    bool m_needsNewline = false;
    // No real count equals -1, so the first report, with 0 frames done, is printed as well.
    int m_lastDone = -1;
};

// What a command line asks for: the run's settings and scope, and the
// options given.
struct CommandLine {
    // The parser's option tables hold pointers into this run and its settings. An evaluation uses
    // it as a carrier too, and copies what it needs into its own run.
    BatchRun run;
    std::string root, category, recording, scanRoot, preset;
    int mergeShards = 0;
    // Names of the options typed, since a value alone does not tell a default from the same number
    // given on purpose. The block matcher's defaults, the preset and the options an evaluation
    // refuses all depend on it.
    std::set<std::string> given;
};

// The dataset preset for the rig of the first frame of the scope; -1 when
// the command can go on (a scope without frames is left to the run's checks),
// otherwise the exit status after a line.
int applyPreset(const std::string& scanRoot, BatchRun* run)
{
    // The run's scope and camera pair must be set by now: the scope belongs to the choice of
    // frames, and run->colour decides which pair's rig is read below.
    const std::vector<BatchRun::FrameRef> frames = run->frames(scanRoot);
    if (frames.empty()) return -1;
    double focal = 0, baseline = 0;
    const BatchRun::FrameRef& first = frames.front();
    if (first.recording.empty()) return -1;
    // An empty text means that focal and baseline were filled in. Without them no disparity range
    // can be worked out, so the command stops here rather than going on with the defaults.
    if (const std::string why = rigOfFrame(first.recording, first.left, run->colour, &focal, &baseline); !why.empty())
        return refuse(2, "--preset dataset needs the rig of the first frame: " + why);
    // Writes over settings the command line may have set. parseCommandLine saves the given ones
    // before this call and puts them back after it.
    applyDatasetPreset(focal, baseline, &run->settings);
    std::fprintf(stderr, "%s: %s\n", g_program, presetDescription(focal, baseline, run->settings).c_str());
    return -1;
}

// Parses the options both commands share. Returns -1 when the command can go
// on, otherwise the exit status (usage shown, or a line on stderr).
int parseCommandLine(int argc, const char* const* argv, const char* usage, CommandLine* line)
{
    BatchRun& run = line->run;
    BatchRun::Settings& s = run.settings;
    std::string& root = line->root;
    std::string& category = line->category;
    std::string& recording = line->recording;
    std::set<std::string>& given = line->given;
    std::string scope = "sequence";

    // Each option leads to the variable it fills, so a new whole-number option needs only an entry
    // here and its usage text. The preset step walks this table again to find which values to
    // keep.
    const std::map<std::string, int*> intOptions = {
        {"--num-disparities", &s.nDisp}, {"--block-size", &s.sadWind}, {"--prefilter-size", &s.preFiltSize},
        {"--prefilter-cap", &s.preFiltCap}, {"--min-disparity", &s.minDisp},
        {"--texture-threshold", &s.textureTh}, {"--uniqueness", &s.uniqueness},
        {"--speckle-window", &s.speckleWind}, {"--speckle-range", &s.speckleRange},
        {"--disp12-max-diff", &s.disp12MaxDiff}, {"--p1", &s.p1}, {"--p2", &s.p2}, {"--jobs", &run.jobs},
        {"--merge-shards", &line->mergeShards}};
    const std::map<std::string, double*> doubleOptions = {{"--pitch", &s.pitch}, {"--roll", &s.roll},
                                                          {"--yaw", &s.yaw},     {"--x", &s.transX},
                                                          {"--y", &s.transY},    {"--z", &s.transZ}};
    const std::map<std::string, std::string*> textOptions = {
        {"--scope", &scope}, {"--category", &category}, {"--recording", &recording}, {"--preset", &line->preset}};

    // Options without a value: each sets one flag.
    struct Switch {
        // The value to write is stored beside the flag because --bm and --auto-pose turn something
        // off, while the others turn something on.
        bool* flag;
        bool value;
    };
    const std::map<std::string, Switch> switches = {{"--bm", {&s.sgm, false}},
                                                    {"--auto-pose", {&s.manual, false}},
                                                    {"--level", {&s.level, true}},
                                                    {"--resume", {&run.resume, true}},
                                                    {"--compact", {&run.compact, true}},
                                                    {"--colour", {&run.colour, true}}};

    // Kept as text and parsed after the loop, because one option fills two numbers.
    std::string shard;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help wins over whatever follows it, even a faulty option, but an error in an earlier
        // argument has already ended the parse.
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (auto it = switches.find(arg); it != switches.end()) {
            *it->second.flag = it->second.value;
            given.insert(arg);
            continue;
        }
        const bool takesValue = intOptions.count(arg) || doubleOptions.count(arg) || textOptions.count(arg) ||
                                arg == "--shard";
        if (takesValue) {
            if (i + 1 >= argc) return usageError("option " + arg + " needs a value");
            // The next argument is taken as the value whatever it looks like, so "--roll -2" reads
            // as minus two degrees and not as an unknown option. An option given twice keeps its
            // last value.
            const char* value = argv[++i];
            given.insert(arg);
            if (auto it = intOptions.find(arg); it != intOptions.end()) {
                if (!parseInteger(value, -kMostWholeOption, kMostWholeOption, it->second)) return usageError("option " + arg + " needs a whole number, not '" + value + "'");
            } else if (auto dt = doubleOptions.find(arg); dt != doubleOptions.end()) {
                if (!parseReal(value, -kInfinity, kInfinity, dt->second)) return usageError("option " + arg + " needs a number, not '" + value + "'");
            } else if (arg == "--shard") {
                shard = value;
            } else {
                *textOptions.at(arg) = value;
            }
            continue;
        }
        // Options with a value have consumed it by now, so a leading dash here can only be a name
        // not in the tables. A lone "-" is let through as a root.
        if (arg.size() > 1 && arg[0] == '-') return usageError("unknown option " + arg);
        if (!root.empty()) return usageError("one dataset root only, not also '" + arg + "'");
        root = arg;
    }

    if (root.empty()) return usageError("no dataset root given");
    if (given.count("--preset") && line->preset != "dataset")
        return usageError("--preset is dataset, not '" + line->preset + "'");
    if (given.count("--preset") && given.count("--bm")) return usageError("--preset dataset is for semi-global matching, not --bm");
    if (!s.sgm) {
        // The defaults are swapped before s.problem() looks at them, since the semi-global ones
        // would be refused for a block matcher. A number that was typed stays: "--bm --block-size
        // 9" keeps the window of 9 and only moves the cap to 31.
        if (!given.count("--block-size")) s.sadWind = kBlockMatcherWindow;
        if (!given.count("--prefilter-cap")) s.preFiltCap = kBlockMatcherCap;
    }
    // Judges the settings before the preset is applied. They are judged again after it, as the
    // preset changes them.
    if (const std::string problem = s.problem(); !problem.empty()) return usageError(problem);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (run.jobs < 0) return usageError("--jobs needs 1 or more (0 for one per core)");
    if (!shard.empty() && !parseShard(shard, &run.shardIndex, &run.shardCount))
        return usageError("--shard needs I/N with 0 <= I < N, not '" + shard + "'");

    if (scope == "sequence")
        run.scope = BatchRun::Scope::CurrentSequence;
    else if (scope == "scene")
        run.scope = BatchRun::Scope::CurrentScene;
    else if (scope == "all")
        run.scope = BatchRun::Scope::AllScenes;
    else
        return usageError("--scope is sequence, scene or all, not '" + scope + "'");

    // The reason is not asked for (nullptr): an empty result is turned into a message below that
    // names the options needed.
    line->scanRoot = BatchRun::scanRoot(run.scope, root, category, recording, nullptr);
    const std::string& scanRoot = line->scanRoot;
    if (scanRoot.empty())
        return usageError(run.scope == BatchRun::Scope::CurrentScene ? "--scope scene needs --category"
                                                                      : "--scope sequence needs --category and --recording");
    // Each name has to be a single step below its parent. A slash or ".." would make the path
    // point to another level than the one the scope stands for, and the checks of the levels below
    // would describe the wrong directory.
    for (const std::string* name : {&category, &recording})
        if (name->find('/') != std::string::npos || *name == "..") return usageError("'" + *name + "' is not a directory name");
    // Looked at only when the option was given, because the default of 0 means that no merge was
    // asked for.
    if (given.count("--merge-shards") && line->mergeShards < 1) return usageError("--merge-shards needs 1 or more");

    // The directories of the scope, outermost first, each checked with its reason.
    std::vector<std::pair<const char*, std::string>> levels = {{"the dataset root", root}};
    // A scene checks the root and then root/category, and a sequence adds the recording. Going
    // from the outside in, the message names the first level that is wrong instead of a deep path
    // whose parent is missing.
    if (run.scope != BatchRun::Scope::AllScenes) levels.push_back({"the category", root + "/" + category});
    if (run.scope == BatchRun::Scope::CurrentSequence) levels.push_back({"the recording", scanRoot});
    for (const auto& [what, path] : levels) {
        const std::string why = BatchRun::directoryProblem(path);
        if (!why.empty()) return refuse(2, std::string(what) + " " + path + " " + why);
    }
    if (given.count("--preset")) {
        // Copies of the values, not pointers: the table points into the very settings the preset
        // is about to write over. With "--preset dataset --num-disparities 8", the 8 is saved
        // here, replaced by the preset's number, and put back afterwards.
        std::vector<std::pair<std::string, int>> kept;
        for (const auto& [option, value] : intOptions)
            if (given.count(option)) kept.emplace_back(option, *value);
        if (const int status = applyPreset(scanRoot, &line->run); status >= 0) return status;
        for (const auto& [option, value] : kept) *intOptions.at(option) = value;
        // The mix of preset values and typed ones has not been checked as a whole yet; each part
        // may be fine alone and still not fit the other.
        if (const std::string problem = s.problem(); !problem.empty()) return usageError(problem);
    }

    return -1;
}

int runBatch(int argc, const char* const* argv)
{
    CommandLine line;
    if (const int status = parseCommandLine(argc, argv, kUsage, &line); status >= 0) return status;
    BatchRun& run = line.run;
    const std::string& scanRoot = line.scanRoot;
    std::string problem;
    // Joining logs computes no frames, so it leaves before the run's checks and before the signal
    // handlers are set.
    if (line.given.count("--merge-shards"))
        return BatchRun::mergeShardLogs(scanRoot, line.mergeShards, &problem, run.colour) == 0 ? 0
                                                                                             : refuse(1, problem);

    if (const int checked = run.check(scanRoot, &problem); checked != 0) return refuse(checked, problem);

    // Set only now, so that an interrupt during parsing or checking still ends the process at
    // once. From here on it asks for an orderly stop instead.
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    ProgressReport report;
    // Captures run and report by reference; both outlive run.run, which is where the callback is
    // used.
    run.onProgress = [&](const BatchRun::Progress& progress) {
        // A signal takes effect at the next progress report, not at the moment it arrives. Asking
        // run.cancelled() keeps the message to a single line, however many reports follow while
        // the last frames finish.
        if (g_stopRequested && !run.cancelled()) {
            std::fprintf(stderr, "\n%s: stopping after the frames under way\n", g_program);
            run.cancel();
        }
        report.show(progress);
    };
    const int result = run.run(scanRoot);
    // With the default handling back, an interrupt after the run ends the process directly, as
    // nothing reads the flag any more.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    // Folds every other result into 1, which keeps 2 for bad arguments.
    return result == 0 ? 0 : 1;
}

const char* const kEvalUsage =
    "Usage: sorvel-eval [options] DATASET_ROOT\n"
    "Measures how right the stereo chain is on the frames of a dataset: each frame\n"
    "is matched and reprojected as sorvel-batch does it (nothing is stored) and\n"
    "compared with its laser scan (velodyne_points/data/N.bin, through the day's\n"
    "calib_velo_to_cam.txt and calib_cam_to_cam.txt), and with ground_truth.yml\n"
    "where the recording has one. Written to the scan root:\n"
    "  accuracy_frames.csv        one row per frame: depth at the laser's pixels\n"
    "                             (outliers: disparity off by more than 3 px and 5 %),\n"
    "                             ground pose of the chain, the laser and the truth,\n"
    "                             elevation map against the laser's; with a truth\n"
    "                             file also every pixel's depth, the laser's own\n"
    "                             depth, road, pavement and boxes against the truth\n"
    "  accuracy_by_distance.csv   each frame's depth errors in 10-m bands\n"
    "  accuracy_summary.csv       per recording and for the run\n"
    "and three plots of the measured frames:\n"
    "  accuracy_error_by_distance.png  mean depth error per 10-m band of the laser's\n"
    "                             depth, with the pixels each band rests on, and the\n"
    "                             quadratic growth fitted to it\n"
    "  accuracy_pose_series.png   pitch, roll and height of the ground per frame: the\n"
    "                             levelling's, the laser's and the truth's, each\n"
    "                             recording marked off from the next\n"
    "  accuracy_error_map.png     relative depth error over the frame (8-px cells,\n"
    "                             0 to 10 %), pooled over the frames of one size\n"
    "The closing line gives the run's figures and where the files went.\n"
    "\n"
    "Scope, matcher and pose options are those of sorvel-batch (see sorvel-batch\n"
    "--help): --scope, --category, --recording, --jobs, --bm and the matcher's\n"
    "numbers, --preset dataset, --pitch, --roll, --yaw, --z, --auto-pose, --colour\n"
    "(the colour pair, measured through P_rect_02; its tables and plots are named\n"
    "accuracy_*_colour.*).\n"
    "\n"
    "  --verbose                  also print each step's details (or SORVEL_VERBOSE=1)\n"
    "\n"
    "Exit status: 0 every frame measured, 1 frames skipped (each named on standard\n"
    "output with the reason), 2 bad arguments.\n";

// The plots of sorvel-eval, drawn by the program (the library has no
// drawing of its own).
std::function<bool(const std::string&, const AccuracyPlotData&, std::string*, std::vector<std::string>*)> g_drawPlots;

int runEval(int argc, const char* const* argv)
{
    CommandLine line;
    if (const int status = parseCommandLine(argc, argv, kEvalUsage, &line); status >= 0) return status;
    // The shared parser accepts these, so they are refused here by name rather than silently
    // ignored. A malformed value among them has already been reported by the parser.
    for (const char* option : {"--resume", "--compact", "--shard", "--merge-shards", "--level"})
        if (line.given.count(option)) return usageError(std::string(option) + " does not apply to sorvel-eval");
    AccuracyRun run;
    // Only these four carry over; the rest of the parsed BatchRun is not used for an evaluation.
    run.settings = line.run.settings;
    run.scope = line.run.scope;
    run.jobs = line.run.jobs;
    run.colour = line.run.colour;
    std::string problem;
    if (const int checked = run.check(line.scanRoot, &problem); checked != 0) return refuse(checked, problem);

    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    ProgressReport report("skipped");
    // AccuracyRun offers cancel() but no way to ask whether it was called, so the callback
    // remembers for itself that the stop was announced.
    bool stopping = false;
    run.onProgress = [&](const BatchRun::Progress& progress) {
        if (g_stopRequested && !stopping) {
            std::fprintf(stderr, "\n%s: stopping after the frames under way\n", g_program);
            run.cancel();
            stopping = true;
        }
        report.show(progress);
    };
    // Has to be in place before run.run, which calls it once the tables are written.
    run.drawPlots = g_drawPlots;
    const int result = run.run(line.scanRoot);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    // A run that could not start returns -1, which would reach the shell as 255; it becomes 1 like
    // skipped frames.
    return result == 0 ? 0 : 1;
}

// No library exception ends a command without a word.
int guarded(int (*command)(int, const char* const*), int argc, const char* const* argv)
{
    try {
        // Both commands share this signature so that one wrapper serves them. By the time a
        // handler below runs, the command's locals are gone, the progress bar's line among them.
        return command(argc, argv);
    } catch (const std::exception& error) {
        return refuse(1, std::string("stopped: ") + error.what());
    } catch (...) {
        return refuse(1, "stopped by an unknown error");
    }
}

}  // namespace

int runSorvelBatch(int argc, const char* const* argv)
{
    g_program = "sorvel-batch";
    return guarded(runBatch, argc, argv);
}

int runSorvelEval(int argc, const char* const* argv,
                  const std::function<bool(const std::string&, const AccuracyPlotData&, std::string*,
                                           std::vector<std::string>*)>& drawPlots)
{
    g_program = "sorvel-eval";
    // Handed over through a global because guarded calls its command with the arguments alone and
    // has no room for a further parameter.
    g_drawPlots = drawPlots;
    return guarded(runEval, argc, argv);
}
