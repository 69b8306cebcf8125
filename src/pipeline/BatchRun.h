#ifndef SORVEL_BATCHRUN_H
#define SORVEL_BATCHRUN_H

#include <atomic>
#include <functional>
#include <string>
#include <vector>

class Stereo;
namespace cv {
class Mat;
}

// The batch stereo-to-cloud run: every left frame below a scan root becomes a
// stored cloud, its box crop, and the crop's normals and principal
// curvatures, with one line per frame in the run log of the scan root and one
// in its curvature log.
//
// The dialog and the sorvel-batch command both drive this class. Frames are
// processed on several threads at once, each with a stereo rig and a cloud
// store of its own; the files written and both logs are the same, byte for
// byte apart from the elapsed seconds, whatever the number of threads or
// shards. A run can be cancelled from any thread: the frames under way are
// finished, no further frame is started.
class BatchRun {
public:
    enum class Scope {
        CurrentScene,     // every recording of a category
        CurrentSequence,  // one recording
        AllScenes,        // every recording below the dataset root
    };

    // Matcher and pose settings, as the dialog's controls hold them.
    struct Settings {
        bool sgm = true;
        int nDisp = 5;  // in units of 16 disparities
        int sadWind = 3;
        int preFiltSize = 5;
        int preFiltCap = 64;
        int minDisp = 5;
        int textureTh = 100;
        int uniqueness = 0;
        int speckleWind = 164;
        int speckleRange = 1;
        int disp12MaxDiff = 0;
        int p1 = 0;
        int p2 = 128;
        bool threeWay = false;  // the semi-global matcher's 3-way mode (the dataset preset's)
        double pitch = 4.7;  // degrees
        double roll = 0.0;
        double yaw = 0.0;
        double transX = 0.0;
        double transY = 0.0;
        double transZ = 1.65;  // camera height, metres
        // true: the pose is the angles and offsets above; false: found on the
        // ground of each frame (the pose in force is kept on a frame without
        // one). Either way it places the camera model; the stored files change
        // with it only when `level` is set.
        bool manual = true;
        // Store the crop, its normals and its curvatures levelled with the
        // frame's pose (ground at z = 0, x ahead, y left); the frame's cloud
        // stays in the camera's frame. Without it the files are those of the
        // camera's frame, whatever the pose.
        bool level = false;

        // Why the matcher or the pose cannot take these values (the value, its
        // option and the range allowed); empty when they can.
        std::string problem() const;
    };

    struct Progress {
        int done = 0;   // frames finished (stored or reported as failed)
        int total = 0;  // frames of this run (of this shard)
        int failed = 0;
        int skipped = 0;  // stored by an earlier run (resume)
        std::string current;       // left image of the frame last started
        double secondsLeft = -1;   // estimate; negative while unknown
    };

    // Run logs of the scan root.
    static const char* const RUN_LOG;        // "stereoToCloud.log"
    static const char* const CURVATURE_LOG;  // "principalCurvatures.log"
    // One line per frame, in walk order, with the pose each frame was stored
    // with: frame number, "levelled" or "camera", pitch, roll and yaw in
    // degrees, camera height in metres, where the pose came from ("manual",
    // "ground" or "kept"), and the frame's cloud.
    static const char* const POSE_LOG;       // "stereoToCloud_poses.log"
    // The run in numbers: a line of the settings, the column names, one row
    // per frame in the run log's order (recording, frame, status, wall-clock
    // seconds, crop points, the pose it was stored with, bytes written) and
    // a closing line; lines starting with "#" are comments.
    static const char* const SUMMARY;        // "stereoToCloud_summary.csv"

    BatchRun() = default;
    BatchRun(const BatchRun&) = delete;
    BatchRun& operator=(const BatchRun&) = delete;

    // The directory a scope scans: root/category, root/category/recording,
    // or root itself. Empty, with a message in *error, when the scope lacks
    // a category or recording.
    static std::string scanRoot(Scope scope, const std::string& datasetRoot,
                                const std::string& category, const std::string& recording,
                                std::string* error);

    Settings settings;
    Scope scope = Scope::CurrentScene;  // CurrentSequence: the root is itself a recording
    // Frames at once; 0 for one per core given (SLURM_CPUS_PER_TASK, or the
    // CPUs of the process's affinity). Frames at once times the threads of
    // each never exceeds the cores given.
    int jobs = 0;
    int shardIndex = 0;  // this run takes every shardCount-th frame, ordered by path below the root
    int shardCount = 1;
    // Keep the frames whose files an earlier run stored completely (each
    // readable to its end) instead of computing them again.
    bool resume = false;
    // Store clouds, crops, normals and curvatures as compressed binary PCD
    // files and the range image as compressed YAML ("N.yml.gz").
    bool compact = false;
    // Match the colour pair (image_02/image_03) instead of the grey one. Its
    // files go to "pcdStereo_colour" and "img25_colour" and its logs are
    // named by logName, so that a grey run's files are never overwritten; a
    // recording without the colour pair is named and skipped.
    bool colour = false;
    // Called on the run's own thread after each frame and once at the start.
    std::function<void(const Progress&)> onProgress;
    // Called on a frame's worker thread before its work, with its left image;
    // an exception it throws fails that frame like any other (for tests).
    std::function<void(const std::string& left)> beforeFrame;

    // Why `path` cannot be scanned ("does not exist", "is not a directory",
    // "cannot be read: <reason>"); empty when it can.
    static std::string directoryProblem(const std::string& path);

    // The checks a run makes before it writes anything: the settings, the
    // scan root (a readable directory), that it holds frames, and that the
    // disparity search fits the first frame. Returns 0 when the run can go
    // ahead; 2 with the reason in *problem for values or a root the run
    // cannot take; 1 with the reason when the scope holds no frame.
    int check(const std::string& root, std::string* problem) const;

    // Runs over `root`. Returns 0 when every frame was stored, 1 when some
    // frames failed or the run was cancelled, -1 when the run could not start
    // (no such directory, run log not writable); every problem is reported
    // on standard output. Without sharding the logs are written as the frames
    // finish; a shard writes its lines to partial logs beside them, which
    // mergeShardLogs joins once every shard has finished.
    int run(const std::string& root);

    // The run's last line ("Batch: 8 frames, 8 stored, 0 failed"), once run
    // has returned.
    const std::string& closingLine() const { return m_closingLine; }

    void cancel() { m_cancel = true; }
    bool cancelled() const { return m_cancel; }

    // Joins the partial logs of `shardCount` shards under `root` into the run
    // log (rewritten) and the curvature log (appended), in walk order, and
    // removes them. Returns 0, or -1 with a message when a part is missing or
    // unreadable (nothing is then written or removed). The reason is said on
    // standard output, or given in *problem when that is set.
    static int mergeShardLogs(const std::string& root, int shardCount, std::string* problem = nullptr,
                              bool colour = false);
    // The name of a run's log (or other file of the scan root) for the pair:
    // the name itself for the grey pair, "_colour" before its extension for
    // the colour pair ("stereoToCloud_colour.log").
    static std::string logName(const std::string& log, bool colour);

    // The frames a run over `root` takes, in walk order: each left image and
    // the directory of its recording (empty when it lies in none). The walk
    // follows links to directories (a tree laid out by sorvel-import, a
    // camera directory linked from elsewhere) and names its paths through
    // them; a link back to a directory above it is said on standard output
    // and not followed.
    struct FrameRef {
        std::string left;
        std::string recording;
    };
    // With sayUnpairedRecordings, the recordings a colour run leaves out are
    // named in a line each.
    std::vector<FrameRef> frames(const std::string& root, bool sayUnpairedRecordings = false) const;
    // A recording's calibration: the day's "calib/calib_cam_to_cam.txt" beside it.
    static std::string calibrationFile(const std::string& recording);
    // Matches a frame's pair with the settings' matcher; false when no
    // disparity came out (the matcher said why). Given `disparity`, it gets
    // the frame's disparity in pixels (CV_32F, its own copy; the settings'
    // minDisp - 1 where nothing was matched).
    static bool match(Stereo& stereo, const Settings& settings, const std::string& left, const std::string& right,
                      cv::Mat* disparity = nullptr);

    // The pose a frame's cloud was reprojected with (compute3dSorvel with
    // the settings' pose): angles in degrees, the camera height in metres,
    // and where it came from: "manual", "ground" or "kept" (the plane in
    // front was no ground).
    struct FramePose {
        double pitchDeg = 0, rollDeg = 0, yawDeg = 0, heightM = 0;
        const char* source = "manual";
    };
    static FramePose framePose(const Stereo& stereo, const Settings& settings);

    // Cores this process is given: SLURM_CPUS_PER_TASK in a scheduler's
    // job, otherwise the CPUs its affinity allows.
    static int coresGiven();

    // Name of the partial log of one shard.
    static std::string shardLogName(const std::string& log, int shardIndex, int shardCount);

    // The files a run stores for a frame of the recording directory
    // `recording` (the same names with and without --compact).
    struct StoredFrame {
        std::string cloud, crop, normals, curvatures;
    };
    static StoredFrame storedFrame(const std::string& recording, int frame, bool colour = false);

private:
    std::atomic<bool> m_cancel{false};
    std::string m_closingLine;
};

#endif  // SORVEL_BATCHRUN_H
