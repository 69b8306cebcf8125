// The Python module "sorvel": the rig, a frame's disparity, cloud and pose,
// and PCD files, through the same library code as the dialog and the batch.
// Every result is a numpy array or a dict; every failure an exception with
// the line the library said.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pcl/io/pcd_io.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "io/AtomicFile.h"
#include "pipeline/BatchRun.h"
#include "stereo/MatcherPreset.h"
#include "io/PcdFile.h"
#include "util/Say.h"
#include "stereo/Stereo.h"
#include "io/PclPointCloudFiles.h"

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- failures

// A failure of a call, raised in Python as the exception of its kind.
struct Failure {
    enum class Kind { Missing, Value, Runtime } kind;
    // Empty means that nothing failed. Callers start with an empty reason, fill it in while
    // Python's lock is released, and test it once they hold the lock again.
    std::string reason;
};

// Needs the GIL, because it sets the interpreter's error state. Code that runs with the GIL
// released therefore returns or stores a Failure, and its caller raises it afterwards.
[[noreturn]] void raise(const Failure& failure)
{
    PyObject* type = failure.kind == Failure::Kind::Missing ? PyExc_FileNotFoundError
                     : failure.kind == Failure::Kind::Value ? PyExc_ValueError
                                                            : PyExc_RuntimeError;
    PyErr_SetString(type, failure.reason.c_str());
    // The exception object picks up the error set just above, and pybind11 hands it back to Python
    // when the bound function is left.
    throw py::error_already_set();
}

// What the library says on the calling thread while one lives: the reason of
// a failure is the first line it said on standard error, or else the last
// one on standard output.
thread_local std::vector<std::pair<FILE*, std::string>>* t_heard = nullptr;

// Collects by pointing the thread's t_heard at its own list, which is why it cannot be copied.
// Keep one per thread at a time: the destructor clears the pointer and does not bring back an
// earlier one.
class Listening {
public:
    Listening() { t_heard = &m_heard; }
    ~Listening() { t_heard = nullptr; }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

    // With "reading" on standard output, then "no such file" and "giving up" on standard error,
    // the result is "no such file". The fallback is used when nothing was said, or when the chosen
    // text is nothing but spaces and line ends.
    std::string reason(const std::string& otherwise) const
    {
        std::string said;
        for (const auto& [stream, text] : m_heard) {
            if (stream == stderr) {
                said = text;
                break;
            }
            said = text;
        }
        while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
        return said.empty() ? otherwise : said;
    }

private:
    std::vector<std::pair<FILE*, std::string>> m_heard;
};

// The listener that the module registers at import. It appends to the list of the thread it runs
// on, so a line said on a thread without a Listening is dropped here.
void hear(FILE* stream, const std::string& text)
{
    if (t_heard) t_heard->emplace_back(stream, text);
}

bool exists(const std::string& path)
{
    // With an error code the query does not throw on a path it cannot examine, for instance behind
    // a directory without access; such a path counts as absent.
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// ---------------------------------------------------------------- arrays

// An array over memory that `owner` keeps alive, without a copy.
template <typename Owner>
py::array viewOf(std::shared_ptr<Owner> owner, const py::dtype& type, const void* data,
                 std::vector<py::ssize_t> shape, std::vector<py::ssize_t> strides)
{
    // The capsule owns a heap copy of the shared pointer. When the last array that refers to the
    // capsule goes, its destructor deletes that copy and so gives up one share of the owner.
    auto* keep = new std::shared_ptr<Owner>(std::move(owner));
    py::capsule base(keep, [](void* p) { delete static_cast<std::shared_ptr<Owner>*>(p); });
    // Passing a base is what prevents the copy: without one, pybind11 would duplicate the data
    // into memory of the array's own.
    return py::array(type, std::move(shape), std::move(strides), data, base);
}

// Takes the numpy type from the pointer, so the two cannot disagree. Strides are in bytes, not
// elements, and may be negative.
template <typename T, typename Owner>
py::array viewOf(std::shared_ptr<Owner> owner, const T* data, std::vector<py::ssize_t> shape,
                 std::vector<py::ssize_t> strides)
{
    return viewOf(std::move(owner), py::dtype::of<T>(), data, std::move(shape), std::move(strides));
}

py::array matrixOf(const cv::Mat& m)
{
    cv::Mat doubles;
    // Converting into an empty matrix allocates new memory even when the input already holds
    // doubles. The array is thus independent of the input, and camera() relies on that when it
    // wraps a local record.
    m.convertTo(doubles, CV_64F);
    auto owner = std::make_shared<cv::Mat>(doubles);
    return viewOf(owner, owner->ptr<double>(), {owner->rows, owner->cols},
                  {static_cast<py::ssize_t>(owner->step[0]), static_cast<py::ssize_t>(sizeof(double))});
}

// ---------------------------------------------------------------- settings

// The matcher and pose settings a frame takes as keyword arguments: the
// batch's settings, named in Python's fashion.
using SettingField = std::variant<bool BatchRun::Settings::*, int BatchRun::Settings::*,
                                  double BatchRun::Settings::*>;

struct SettingName {
    const char* name;    // the keyword
    SettingField field;
    const char* option;  // the batch command's option, which the settings' problems name
};

const std::vector<SettingName>& settingFields()
{
    using S = BatchRun::Settings;
    // Built once and never changed, so settingsAsked may hold pointers into it. Its order is also
    // the order of the names in the unknown-setting message and of the entries in settingsDict.
    static const std::vector<SettingName> fields = {
        {"sgm", &S::sgm, ""},
        {"n_disp", &S::nDisp, "--num-disparities"},
        {"sad_wind", &S::sadWind, "--block-size"},
        {"pre_filt_size", &S::preFiltSize, "--prefilter-size"},
        {"pre_filt_cap", &S::preFiltCap, "--prefilter-cap"},
        {"min_disp", &S::minDisp, "--min-disparity"},
        {"texture_th", &S::textureTh, "--texture-threshold"},
        {"uniqueness", &S::uniqueness, "--uniqueness"},
        {"speckle_wind", &S::speckleWind, "--speckle-window"},
        {"speckle_range", &S::speckleRange, "--speckle-range"},
        {"disp12_max_diff", &S::disp12MaxDiff, ""},
        {"p1", &S::p1, "--p1"},
        {"p2", &S::p2, "--p2"},
        {"three_way", &S::threeWay, ""},
        {"pitch", &S::pitch, "--pitch"},
        {"roll", &S::roll, "--roll"},
        {"yaw", &S::yaw, "--yaw"},
        {"trans_x", &S::transX, "--x"},
        {"trans_y", &S::transY, "--y"},
        {"trans_z", &S::transZ, "--z"},
    };
    return fields;
}

// Why the settings cannot be used, naming each by its keyword.
std::string settingsProblem(const BatchRun::Settings& s)
{
    // An empty text passes through unchanged. Otherwise "(--num-disparities)" becomes "(n_disp)";
    // searching with the parentheses included matches a whole option and not the beginning of a
    // longer one.
    std::string problem = s.problem();
    for (const SettingName& setting : settingFields()) {
        // Settings with an empty option have nothing to search for.
        if (!*setting.option) continue;
        const std::string option = std::string("(") + setting.option + ")";
        const std::size_t at = problem.find(option);
        if (at != std::string::npos) problem.replace(at, option.size(), std::string("(") + setting.name + ")");
    }
    return problem;
}

using SettingValue = std::variant<bool, long long, double>;

// The keyword arguments, checked for their names and types while Python's
// objects may be read; applied later, after a preset.
std::vector<std::pair<SettingField, SettingValue>> settingsAsked(const py::kwargs& kwargs)
{
    std::vector<std::pair<SettingField, SettingValue>> asked;
    for (const auto& item : kwargs) {
        const std::string name = py::str(item.first);
        const py::handle value = item.second;
        const SettingField* field = nullptr;
        for (const SettingName& known : settingFields())
            if (name == known.name) field = &known.field;
        if (!field) {
            std::string names;
            for (const SettingName& known : settingFields())
                names += std::string(names.empty() ? "" : ", ") + known.name;
            raise({Failure::Kind::Value, "unknown setting '" + name + "' (the settings are " + names + ")"});
        }
        // Python's bool is a subclass of int, so it has to be told apart first. Otherwise
        // n_disp=True would be taken as 1.
        const bool isBool = py::isinstance<py::bool_>(value);
        const bool isInt = !isBool && py::isinstance<py::int_>(value);
        const bool isFloat = py::isinstance<py::float_>(value);
        if (std::holds_alternative<bool BatchRun::Settings::*>(*field)) {
            if (!isBool) raise({Failure::Kind::Value, "the setting '" + name + "' takes True or False"});
            asked.emplace_back(*field, value.cast<bool>());
        } else if (std::holds_alternative<int BatchRun::Settings::*>(*field)) {
            if (!isInt) raise({Failure::Kind::Value, "the setting '" + name + "' takes a whole number"});
            const py::int_ whole = py::reinterpret_borrow<py::int_>(value);
            // Compared as Python integers, which have no size limit, so a value such as 2**40 gets
            // this message before any conversion to a C++ type is tried.
            if (whole < py::int_(INT32_MIN) || whole > py::int_(INT32_MAX))
                raise({Failure::Kind::Value, "the setting '" + name + "' is out of range"});
            asked.emplace_back(*field, value.cast<long long>());
        } else {
            // Whole numbers are accepted here too: pitch=2 is stored as 2.0.
            if (!isInt && !isFloat) raise({Failure::Kind::Value, "the setting '" + name + "' takes a number"});
            const double number = value.cast<double>();
            // NaN and the infinities are Python floats as well, so the type test above lets them
            // through.
            if (!std::isfinite(number))
                raise({Failure::Kind::Value, "the setting '" + name + "' takes a finite number"});
            asked.emplace_back(*field, number);
        }
    }
    return asked;
}

// Uses plain C++ values alone, so it can run with the GIL released. Settings that were not asked
// for keep what the defaults or the preset gave them.
void applySettings(const std::vector<std::pair<SettingField, SettingValue>>& asked, BatchRun::Settings* s)
{
    for (const auto& [field, value] : asked) {
        // The kind of field decides which value is read. settingsAsked stores a bool for a bool
        // field, a long long already within int's range for an int field and a double for a double
        // field, so std::get finds the type it expects.
        if (auto* b = std::get_if<bool BatchRun::Settings::*>(&field))
            s->**b = std::get<bool>(value);
        else if (auto* i = std::get_if<int BatchRun::Settings::*>(&field))
            s->**i = static_cast<int>(std::get<long long>(value));
        else
            s->**std::get_if<double BatchRun::Settings::*>(&field) =
                std::holds_alternative<double>(value) ? std::get<double>(value)
                                                      : static_cast<double>(std::get<long long>(value));
    }
}

py::dict settingsDict(const BatchRun::Settings& s)
{
    py::dict d;
    // The keys are the keywords that compute takes and the values keep their types, so a frame's
    // settings can be passed back to compute as keyword arguments.
    for (const SettingName& setting : settingFields())
        std::visit([&](auto member) { d[setting.name] = s.*member; }, setting.field);
    return d;
}

// ---------------------------------------------------------------- the rig

struct FramePixels {
    cv::Mat disparity;  // CV_32F, NaN where nothing was matched
    std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> cloud;
    BatchRun::FramePose pose;
    BatchRun::Settings settings;
};

class Frame {
public:
    // Creates Python objects, so the GIL must be held. The cloud must hold rows * cols points in
    // row order, one per disparity pixel, because the strides below are computed from the
    // disparity's size.
    explicit Frame(FramePixels pixels)
    {
        const int rows = pixels.disparity.rows, cols = pixels.disparity.cols;
        // A new matrix header over the same counted pixels: the array's owner keeps them alive
        // without copying them.
        auto disparity = std::make_shared<cv::Mat>(pixels.disparity);
        m_disparity = viewOf(disparity, disparity->ptr<float>(), {rows, cols},
                             {static_cast<py::ssize_t>(disparity->step[0]), sizeof(float)});
        // Both arrays look into the one cloud: a point is 32 bytes, x y z at
        // its start, its colour's bytes b g r a further on.
        const auto point = static_cast<py::ssize_t>(sizeof(pcl::PointXYZRGB));
        // With 384 columns a row of points takes 384 * 32 = 12288 bytes, so the point of row 1,
        // column 2 starts at byte 12288 + 64 = 12352.
        const pcl::PointXYZRGB* first = pixels.cloud->points.data();
        m_points = viewOf(pixels.cloud, &first->x, {rows, cols, 3}, {cols * point, point, sizeof(float)});
        // Starts at the red byte and steps backwards: the bytes lie as b g r a, so offsets 0, -1
        // and -2 from r give red, green and blue without a copy.
        m_colours = viewOf(pixels.cloud, &first->r, {rows, cols, 3}, {cols * point, point, -1});
        m_pose["pitch_deg"] = pixels.pose.pitchDeg;
        m_pose["roll_deg"] = pixels.pose.rollDeg;
        m_pose["yaw_deg"] = pixels.pose.yawDeg;
        m_pose["height_m"] = pixels.pose.heightM;
        m_pose["source"] = pixels.pose.source;
        m_settings = settingsDict(pixels.settings);
    }

    py::array m_disparity, m_points, m_colours;
    py::dict m_pose, m_settings;
};

// Wraps one Stereo whose state changes as frames are computed, so the methods that read the rig in
// force take m_busy. Work on a frame runs with the GIL released, while Python objects are read
// before that and made after it.
class Rig {
public:
    Rig(std::string calibration, bool colour) : m_calibration(std::move(calibration))
    {
        Failure failure{Failure::Kind::Runtime, ""};
        {
            // No lock on m_busy is needed here, since no other thread can reach the object before
            // its constructor returns.
            py::gil_scoped_release released;
            Listening listening;
            // Chosen before the calibration is read, because the pair decides which cameras the
            // rig is for.
            m_stereo.setColourPair(colour);
            // A file that exists but yields no rig becomes a ValueError, an absent one a
            // FileNotFoundError. The fallback text keeps the reason from being empty, which would
            // pass for success.
            if (m_stereo.initSorvelStereo(m_calibration, "", "", "") != 0)
                failure = {exists(m_calibration) ? Failure::Kind::Value : Failure::Kind::Missing,
                           listening.reason(m_calibration + ": no rig in it")};
        }
        // Raised after the inner block because that block's end takes the GIL back.
        if (!failure.reason.empty()) raise(failure);
    }

    Frame compute(const std::string& left, const std::string& right, bool autoPose, const py::object& preset,
                  const py::kwargs& kwargs)
    {
        bool datasetPreset = false;
        if (!preset.is_none()) {
            // The type is tested first, so the cast to a string happens for strings alone; the
            // message turns any other object into text with Python's str.
            if (!py::isinstance<py::str>(preset) || preset.cast<std::string>() != "dataset")
                raise({Failure::Kind::Value,
                       "unknown preset '" + std::string(py::str(preset)) + "' (the one preset is 'dataset')"});
            datasetPreset = true;
        }
        // Read before the GIL is released, because the arguments are Python objects. A wrong
        // keyword or type therefore fails before an image is opened.
        const auto asked = settingsAsked(kwargs);
        FramePixels pixels;
        Failure failure{Failure::Kind::Runtime, ""};
        {
            // The order of these declarations matters. They are undone in reverse, so m_busy is
            // unlocked before the GIL is taken back. The other way round, this thread could wait
            // for the GIL while a property getter holds it and waits for m_busy, and neither would
            // go on.
            py::gil_scoped_release released;
            std::lock_guard<std::mutex> one(m_busy);
            Listening listening;
            failure = computeFrame(left, right, autoPose, datasetPreset, asked, listening, &pixels);
        }
        if (!failure.reason.empty()) raise(failure);
        // Built with the GIL held again, as the arrays and dicts are Python objects.
        return Frame(std::move(pixels));
    }

    double focal()
    {
        std::lock_guard<std::mutex> one(m_busy);
        // The camera matrix is stored row by row, so element 0 is the focal length fx.
        return m_stereo.getModelCamera().matrix[0];
    }
    double baseline()
    {
        std::lock_guard<std::mutex> one(m_busy);
        return m_stereo.getBaseline();
    }
    py::array q()
    {
        std::lock_guard<std::mutex> one(m_busy);
        // matrixOf copies, so an array handed out earlier does not change when a later frame
        // changes the rig in force.
        return matrixOf(m_stereo.getQ());
    }
    py::dict camera()
    {
        std::lock_guard<std::mutex> one(m_busy);
        const Stereo::t_Camera c = m_stereo.getModelCamera();
        py::dict d;
        // The size of the frames the rig in force is for: the camera record
        // of a dataset file read as calibrated leaves its own size unset.
        d["width"] = m_stereo.getFrameWidth();
        d["height"] = m_stereo.getFrameHeight();
        // The cv::Mat constructor wants a pointer to non-const data, hence the cast. The matrix is
        // just read, and matrixOf copies it before the local record goes out of scope.
        d["matrix"] = matrixOf(cv::Mat(3, 3, CV_64F, const_cast<double*>(c.matrix)));
        // ravel turns the 1 x 5 matrix into a plain array of five values.
        d["distortion"] = matrixOf(cv::Mat(1, 5, CV_64F, const_cast<double*>(c.distortion))).attr("ravel")();
        return d;
    }
    std::string frames()
    {
        std::lock_guard<std::mutex> one(m_busy);
        switch (m_stereo.getRigFrames()) {
            case Stereo::RigFrames::Rectified: return "rectified";
            case Stereo::RigFrames::Raw: return "raw";
            default: return "as calibrated";
        }
    }
    // Needs no lock: the pair is set in the constructor, and no other method of this class changes
    // it.
    bool colour() const { return m_stereo.colourPair(); }
    const std::string& calibration() const { return m_calibration; }

private:
    // Call with m_busy held and the GIL released, and touch no Python object in here. An empty
    // reason in the result means success, and *out is filled only once the match and the cloud
    // have succeeded.
    Failure computeFrame(const std::string& left, const std::string& right, bool autoPose, bool datasetPreset,
                         const std::vector<std::pair<SettingField, SettingValue>>& asked,
                         const Listening& listening, FramePixels* out)
    {
        // Looked up once at the start to tell a missing image from one that cannot be used. When
        // an image is absent the preset is skipped, so that the failed match below reports it as
        // missing.
        const bool present = exists(left) && exists(right);
        BatchRun::Settings s;
        s.manual = !autoPose;
        if (datasetPreset && present) {
            double focal = 0, baseline = 0;
            // The preset depends on the rig for this very image, so focal length and baseline are
            // found for the left file before the preset is applied.
            const std::string why = rigOfFrame(m_stereo, m_calibration, left, &focal, &baseline);
            if (!why.empty()) return {Failure::Kind::Value, why};
            applyDatasetPreset(focal, baseline, &s);
        }
        // Comes after the preset, which would otherwise overwrite the caller's keywords.
        applySettings(asked, &s);
        // Checked once defaults, preset and keywords are combined, since these are the values the
        // matcher gets. A bad setting is thus reported ahead of a missing image.
        const std::string problem = settingsProblem(s);
        if (!problem.empty()) return {Failure::Kind::Value, problem};

        cv::Mat disparity;
        if (!BatchRun::match(m_stereo, s, left, right, &disparity))
            return {present ? Failure::Kind::Value : Failure::Kind::Missing, listening.reason("no disparity")};
        // Takes no disparity argument: it works on what the match left in m_stereo, so it has to
        // follow on the same object with no other frame in between. That is one reason for holding
        // m_busy throughout.
        if (m_stereo.compute3dSorvel("", "", false, s.pitch, s.roll, s.yaw, s.transX, s.transY, s.transZ,
                                     s.manual) != 0)
            return {Failure::Kind::Runtime, listening.reason("no cloud")};
        // A new cloud for every frame, because the arrays of earlier frames look straight into
        // theirs and would change if it were reused.
        out->cloud = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
        m_stereo.getReprojectedCloud(out->cloud);
        // Read after the cloud step, which is the one that is given the pose settings and the
        // manual flag.
        out->pose = BatchRun::framePose(m_stereo, s);
        out->settings = s;
        // The matcher marks what it could not match one below the search's start.
        const float unmatched = static_cast<float>(s.minDisp - 1);
        // With min_disp 0 the mark is -1, with min_disp -16 it is -17; whole numbers of this size
        // are exact in a float, so the comparison is too. The marks are replaced in place, hence
        // after the cloud has been computed.
        disparity.setTo(std::numeric_limits<float>::quiet_NaN(), disparity == unmatched);
        out->disparity = disparity;
        return {Failure::Kind::Runtime, ""};
    }

    const std::string m_calibration;
    Stereo m_stereo;
    std::mutex m_busy;  // one frame at a time on a rig
};

// ---------------------------------------------------------------- PCD files

// The numpy type of a PCD field.
py::dtype dtypeOf(const pcl::PCLPointField& field)
{
    switch (field.datatype) {
        case pcl::PCLPointField::INT8: return py::dtype::of<std::int8_t>();
        case pcl::PCLPointField::UINT8: return py::dtype::of<std::uint8_t>();
        case pcl::PCLPointField::INT16: return py::dtype::of<std::int16_t>();
        case pcl::PCLPointField::UINT16: return py::dtype::of<std::uint16_t>();
        case pcl::PCLPointField::INT32: return py::dtype::of<std::int32_t>();
        case pcl::PCLPointField::UINT32: return py::dtype::of<std::uint32_t>();
        case pcl::PCLPointField::FLOAT64: return py::dtype::of<double>();
        default: return py::dtype::of<float>();
    }
}

// PCD files often declare such a field as a float whose bits are the packed colour. Read as a
// number it would mean nothing, so the name decides and not the declared type.
bool isColour(const std::string& name) { return name == "rgb" || name == "rgba"; }

py::dict readPcd(const std::string& path)
{
    // Shared by the returned columns, which are views into its data: the parsed cloud is freed
    // when the last of them goes, and keeping a single column keeps the whole cloud.
    auto parsed = std::make_shared<pcdfile::Parsed>();
    Failure failure{Failure::Kind::Runtime, ""};
    {
        py::gil_scoped_release released;
        std::string content, why;
        // A file that cannot be read is sorted by whether it exists; one that was read but does
        // not parse is a ValueError.
        if (!pcdfile::readRegularFile(path, pcd_files::kMaxPcdFileBytes, &content, &why))
            failure = {exists(path) ? Failure::Kind::Value : Failure::Kind::Missing, path + ": " + why};
        else if (!pcdfile::parse(content.data(), content.size(), parsed.get(), &why))
            failure = {Failure::Kind::Value, path + ": " + why};
    }
    if (!failure.reason.empty()) raise(failure);
    const pcl::PCLPointCloud2& cloud = parsed->cloud;
    // Widened before multiplying: a 65536 by 65536 cloud would wrap to 0 in 32 bits.
    const auto points = static_cast<py::ssize_t>(cloud.width) * cloud.height;
    py::dict columns;
    for (const pcl::PCLPointField& field : cloud.fields) {
        // PCD files use this name for padding, which carries no values.
        if (field.name == "_") continue;
        // A packed colour is four bytes b g r a, whatever type the file gives it.
        const py::dtype type = isColour(field.name) ? py::dtype::of<std::uint32_t>() : dtypeOf(field);
        // With 16-byte points and x, y, z, rgb at offsets 0, 4, 8 and 12, the column y starts at
        // byte 4 and steps 16 bytes from point to point.
        const std::uint8_t* at = cloud.data.data() + field.offset;
        std::vector<py::ssize_t> shape{points}, strides{static_cast<py::ssize_t>(cloud.point_step)};
        // A field of 33 floats becomes an N x 33 array: one point's size between rows, 4 bytes
        // between values.
        if (field.count > 1) {
            shape.push_back(field.count);
            strides.push_back(type.itemsize());
        }
        columns[py::str(field.name)] = viewOf(parsed, type, at, std::move(shape), std::move(strides));
    }
    return columns;
}

// The PCD field of a numpy column's type; false for a type PCD has none for.
bool fieldTypeOf(const py::dtype& type, std::uint8_t* datatype)
{
    // Matching by kind and size accepts any numpy type of the same layout, whatever its name.
    // 64-bit integers and 16-bit floats have no entry and are refused, not silently converted.
    const char kind = type.kind();
    const auto size = type.itemsize();
    struct Known {
        char kind;
        py::ssize_t size;
        std::uint8_t datatype;
    };
    static const Known known[] = {
        {'i', 1, pcl::PCLPointField::INT8},    {'u', 1, pcl::PCLPointField::UINT8},
        {'i', 2, pcl::PCLPointField::INT16},   {'u', 2, pcl::PCLPointField::UINT16},
        {'i', 4, pcl::PCLPointField::INT32},   {'u', 4, pcl::PCLPointField::UINT32},
        {'f', 4, pcl::PCLPointField::FLOAT32}, {'f', 8, pcl::PCLPointField::FLOAT64},
    };
    for (const Known& k : known)
        if (k.kind == kind && k.size == size) {
            *datatype = k.datatype;
            return true;
        }
    return false;
}

// Checks the columns and interleaves them into one cloud with the GIL held, then writes that cloud
// with the GIL released. Nothing reaches the disk until every column has been accepted.
void writePcd(const std::string& path, const py::dict& columns, bool binary, bool compressed)
{
    if (columns.empty()) raise({Failure::Kind::Value, path + ": no columns to write"});
    auto cloud = std::make_shared<pcl::PCLPointCloud2>();
    std::vector<py::array> arrays;
    // -1 stands for no column seen yet, since 0 is a length a column can really have.
    py::ssize_t points = -1;
    for (const auto& item : columns) {
        const std::string name = py::str(item.first);
        // The header separates field names by spaces and its entries by line ends, so a name
        // containing either would be read back as something else.
        if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos)
            raise({Failure::Kind::Value, "the column name '" + name + "' cannot stand in a PCD header"});
        // Gives a C-contiguous array, copying a sliced or transposed one, or a null object when
        // the value cannot be converted. The byte copy below depends on that contiguity.
        py::array column = py::array::ensure(item.second, py::array::c_style);
        if (!column || column.ndim() < 1 || column.ndim() > 2)
            raise({Failure::Kind::Value, "the column '" + name + "' is not a 1-D or 2-D array"});
        if (points >= 0 && column.shape(0) != points)
            raise({Failure::Kind::Value, formatted("the column '%s' has %zd values, the others %zd", name.c_str(),
                                                   column.shape(0), points)});
        points = column.shape(0);
        pcl::PCLPointField field;
        field.name = name;
        field.count = column.ndim() == 2 ? static_cast<std::uint32_t>(column.shape(1)) : 1;
        if (!fieldTypeOf(column.dtype(), &field.datatype))
            raise({Failure::Kind::Value, "the column '" + name + "' has a type PCD files do not hold: " +
                                             std::string(py::str(column.dtype()))});
        if (field.count < 1) raise({Failure::Kind::Value, "the column '" + name + "' has no values per point"});
        // The offset is the sum of the sizes before it: float32 x and y, an N x 3 float32 column
        // and a uint32 rgb lie at 0, 4, 8 and 20, and a point takes 24 bytes without padding.
        field.offset = cloud->point_step;
        cloud->point_step += field.count * static_cast<std::uint32_t>(column.dtype().itemsize());
        cloud->fields.push_back(field);
        // Holds on to arrays that ensure may have newly made; without this they would be freed
        // before their data is copied.
        arrays.push_back(column);
    }
    // Also keeps the division by points below from dividing by zero.
    if (points == 0) raise({Failure::Kind::Value, path + ": no points to write"});
    cloud->width = static_cast<std::uint32_t>(points);
    // A height of 1 marks the cloud as a plain list of points, with no image-like rows.
    cloud->height = 1;
    cloud->row_step = cloud->point_step * cloud->width;
    cloud->data.resize(static_cast<std::size_t>(cloud->row_step));
    for (std::size_t f = 0; f < arrays.size(); ++f) {
        // The bytes of one point in this column: an array of 1000 x 3 float32 has 12000 bytes, so
        // 12 per point.
        const std::size_t bytes = arrays[f].nbytes() / static_cast<std::size_t>(points);
        const auto* from = static_cast<const std::uint8_t*>(arrays[f].data());
        std::uint8_t* to = cloud->data.data() + cloud->fields[f].offset;
        // The source advances by the column's own width and the target by a whole point, which
        // turns separate columns into interleaved points.
        for (py::ssize_t i = 0; i < points; ++i) std::memcpy(to + i * cloud->point_step, from + i * bytes, bytes);
    }
    // Only floating-point columns can hold NaN or an infinity, so the others are not examined. One
    // such value is enough to mark the cloud as not dense.
    bool finite = true;
    for (std::size_t f = 0; f < arrays.size(); ++f)
        if (arrays[f].dtype().kind() == 'f')
            finite = finite && py::bool_(py::module_::import("numpy").attr("isfinite")(arrays[f]).attr("all")());
    cloud->is_dense = finite;

    Failure failure{Failure::Kind::Runtime, ""};
    {
        // From here on the cloud and the path are plain C++ data; the numpy arrays are not used
        // again.
        py::gil_scoped_release released;
        pcl::PCDWriter writer;
        const Eigen::Vector4f origin = Eigen::Vector4f::Zero();
        const Eigen::Quaternionf orientation = Eigen::Quaternionf::Identity();
        std::string why;
        bool written;
        // The compressed form wins: compressed=True writes it even when binary is False.
        if (binary || compressed) {
            std::ostringstream bytes;
            if (compressed) {
                writer.writeBinaryCompressed(bytes, *cloud, origin, orientation);
            } else {
                // The generated header stops before its DATA line, so that line is added here,
                // with the raw points directly after it.
                bytes << writer.generateHeaderBinary(*cloud, origin, orientation) << "DATA binary\n";
                bytes.write(reinterpret_cast<const char*>(cloud->data.data()),
                            static_cast<std::streamsize>(cloud->data.size()));
            }
            written = writeFileAtomically(path, bytes.str(), &why);
        } else {
            // The ASCII writer wants a file name and not a stream, so it writes to the path the
            // helper passes in and reports success as a bool.
            written = writeFileAtomically(
                path, [&](const std::string& fresh) { return writer.writeASCII(fresh, *cloud, origin, orientation, 8) == 0; },
                &why, ".pcd");
        }
        if (!written) {
            // A bare name such as "out.pcd" has an empty parent, and the current directory is
            // tested in its place. An absent directory gives FileNotFoundError, any other failed
            // write RuntimeError.
            const std::string dir = std::filesystem::path(path).parent_path().string();
            failure = {exists(dir.empty() ? "." : dir) ? Failure::Kind::Runtime : Failure::Kind::Missing,
                       "Error Writing File: " + path + ": " + why};
        }
    }
    if (!failure.reason.empty()) raise(failure);
}

}  // namespace

PYBIND11_MODULE(sorvel, m)
{
    m.doc() = R"(sorvel: the stereo rig, a frame's disparity, cloud and pose, and PCD files, from Python.

The same library code as the dialog and sorvel-batch. Results are numpy arrays
and dicts; a failure raises FileNotFoundError (a missing file), ValueError (a
bad setting or file) or RuntimeError, with the line the program gives for it.
Long calls release the GIL.

    rig = sorvel.Rig("2024_05_17_calib/calib_cam_to_cam.txt")
    frame = rig.compute(left_png, right_png, preset="dataset")
    frame.points       # H x W x 3 float32, metres, NaN where unmatched
)";
    quietLibraryConsoles();
    // Without this registration no Listening would receive a line, and failures would carry just
    // their fallback texts. It is done at import, before Python can create a Rig.
    setSayListener(hear);

    // Has no constructor for Python, so frames come from Rig.compute alone. Registered ahead of
    // Rig so that the signature pybind11 generates for compute can name this type.
    py::class_<Frame>(m, "Frame", R"(One matched and reprojected frame (made by Rig.compute).

The arrays share the frame's memory; they stay valid as long as any of them
or the frame is alive.)")
        .def_readonly("disparity", &Frame::m_disparity,
                      "H x W float32: the disparity in pixels of each pixel of the left image, NaN where nothing "
                      "was matched.")
        .def_readonly("points", &Frame::m_points,
                      "H x W x 3 float32: the pixel's point of the cloud in metres, in the cloud's axes (x ahead, "
                      "y left, z up, seen from the camera; not levelled), NaN where nothing was matched.")
        .def_readonly("colours", &Frame::m_colours,
                      "H x W x 3 uint8: the left image's colour (red, green, blue) of each point; grey for the "
                      "grey pair.")
        .def_readonly("pose", &Frame::m_pose,
                      "dict: pitch_deg, roll_deg, yaw_deg (degrees), height_m (camera height, metres) and source "
                      "('manual' for a given pose, 'ground' when found on the frame's ground, 'kept' when the "
                      "plane in front was no ground and the pose in force was kept).")
        .def_readonly("settings", &Frame::m_settings,
                      "dict: the matcher and pose settings the frame was computed with (after the preset).");

    py::class_<Rig>(m, "Rig", R"(A stereo rig: a recording day's calibration, as the batch reads it.

Rig(calib_path, colour=False)
    calib_path  the day's calib_cam_to_cam.txt
    colour      the colour pair (cameras 02/03, frames image_02/image_03)
                instead of the grey one (00/01)

Raises FileNotFoundError when the file does not exist, ValueError when it
holds no usable rig. One frame is computed at a time on a rig; use a rig per
thread to match frames side by side.)")
        .def(py::init<std::string, bool>(), py::arg("calib_path"), py::arg("colour") = false)
        .def("compute", &Rig::compute, py::arg("left_png"), py::arg("right_png"),
             py::arg("auto_pose") = true, py::arg("preset") = py::none(),
             R"(Matches a frame's pair and reprojects it: a Frame.

compute(left_png, right_png, auto_pose=True, preset=None, **matcher_settings)
    auto_pose   find the camera pose on the frame's ground (the pose in force
                is kept when the plane in front is no ground); False: the
                pose of the settings pitch, roll, yaw (degrees) and trans_z
                (camera height, metres)
    preset      None, or "dataset": the semi-global matcher's settings for
                the dataset's rectified rig, its range from this rig's focal
                length and baseline; keyword settings then change it further
    matcher_settings
        sgm (True: semi-global matcher, False: block matcher), n_disp
        (disparities in units of 16), sad_wind, pre_filt_size, pre_filt_cap,
        min_disp, texture_th, uniqueness, speckle_wind, speckle_range,
        disp12_max_diff, p1, p2, three_way, pitch, roll, yaw, trans_x,
        trans_y, trans_z; the defaults are the dialog's.

Raises FileNotFoundError for a missing image, ValueError for an unknown
setting, a value out of its range or an image the rig cannot take.)")
        .def_property_readonly("focal_px", &Rig::focal,
                               "Focal length in pixels of the camera the cloud belongs to (the rig in force: "
                               "after a frame, the one for that frame's size).")
        .def_property_readonly("baseline_m", &Rig::baseline, "Baseline of the rig in force, metres.")
        .def_property_readonly("q", &Rig::q, "4 x 4 float64: the disparity-to-depth matrix of the rig in force.")
        .def_property_readonly("camera", &Rig::camera,
                               "dict: the camera model the cloud belongs to: width, height (pixels), matrix "
                               "(3 x 3: fx 0 cx / 0 fy cy / 0 0 1) and distortion (k1 k2 p1 p2 k3).")
        .def_property_readonly("frames", &Rig::frames,
                               "Which frames the rig in force takes: 'rectified', 'raw' (rectified before "
                               "matching) or 'as calibrated'.")
        .def_property_readonly("colour", &Rig::colour, "Whether this is the colour pair.")
        .def_property_readonly("calibration", &Rig::calibration, "The calibration file.");

    m.def("read_pcd", &readPcd, py::arg("path"), R"(Reads a PCD file (ascii, binary or binary_compressed).

Returns a dict of its columns by field name ("x", "y", "z", "rgb",
"normal_x", ...), each a numpy array of the field's type with one value per
point (N values, or N x COUNT for a field of several). A packed colour (rgb,
rgba) is uint32 0xAARRGGBB. The whole file is checked before anything is
kept: FileNotFoundError when it does not exist, ValueError when it is no
well-formed PCD file.)");
    m.def("write_pcd", &writePcd, py::arg("path"), py::arg("columns"), py::arg("binary") = true,
          py::arg("compressed") = false, R"(Writes columns as a PCD file, replacing it whole or not at all.

write_pcd(path, columns, binary=True, compressed=False)
    columns     dict of field name to a numpy array of N values (or N x COUNT),
                all of one N; int8 to int32, uint8 to uint32, float32 or float64
    binary      binary data (False: ascii)
    compressed  the compressed binary form (binary_compressed)

Raises ValueError for columns a PCD file cannot hold, FileNotFoundError when
the directory does not exist, RuntimeError when the file cannot be written.)");
}
